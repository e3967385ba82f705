// The application menu as the shell installs it at start-up: its items per the signed-in flag,
// and Ctrl+, in any window opening Settings.
#include "src/windows/app_menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "framework/addons/global_shortcut.h"
#include "framework/app_menu.h"
#include "src/telemetry/recording_client.h"
#include "src/windows/settings_aside.h"
#include "tests/src/shell/shell_harness.h"

namespace kestro::windows {
namespace {

using app::testing::ShellHarness;

// The application as start-up wires its menu, with window "main".
class AppMenuTest : public ::testing::Test {
 protected:
  bool press_ctrl_comma(ShellHarness& shell, const std::string& label) {
    auto key = framework::global_shortcut::parse_accelerator("Ctrl+,");
    return shell.desktop().window(label)->press_key(framework::KeyPress{key->modifiers, key->keysym});
  }

  // Rebuilds the application menu for the current signed-in flag, as an account report does.
  void signed_in(ShellHarness& shell, bool in) {
    shell.shell().windows_component->workspace()->menu_authenticated = in;
    ASSERT_TRUE(shell.app().set_menu(build_app_menu(*shell.shell().windows_component->workspace()).value()).ok());
  }
};

TEST_F(AppMenuTest, SettingsIsOfferedOnlyWhileSignedIn) {
  ShellHarness shell;
  EXPECT_EQ(framework::tray::describe(*shell.app().menu()), std::vector<std::string>{"About Kestro"});
  EXPECT_EQ(shell.app().menu()->find(kAppMenuAboutItem)->accelerator(), std::nullopt);
  // Signed out, Ctrl+, reaches the page.
  EXPECT_FALSE(press_ctrl_comma(shell, "main"));

  shell.shell().windows_component->workspace()->menu_authenticated = true;
  auto menu = build_app_menu(*shell.shell().windows_component->workspace());
  ASSERT_TRUE(menu.ok());
  EXPECT_EQ(framework::tray::describe(**menu), (std::vector<std::string>{"About Kestro", "Settings…"}));
  const auto settings = (*menu)->find(kAppMenuSettingsItem);
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->accelerator(), "CmdOrCtrl+,");
  EXPECT_TRUE(settings->enabled());
  EXPECT_TRUE((*menu)->find(kAppMenuAboutItem)->enabled());
}

TEST_F(AppMenuTest, CtrlCommaInAnyWindowPresentsTheOneSettingsWindow) {
  ShellHarness shell;
  signed_in(shell, true);
  EXPECT_TRUE(press_ctrl_comma(shell, "main"));
  auto* settings = shell.desktop().window("settings");
  ASSERT_NE(settings, nullptr);
  // The same window the page's command opens, created hidden until its page presents it.
  EXPECT_EQ(settings->config.url, "index.html?view=settings&customTitlebar=1&nativeGlass=1");

  // From the Settings window itself: brought forward, not created again.
  EXPECT_TRUE(press_ctrl_comma(shell, "settings"));
  EXPECT_EQ(std::count(shell.desktop().created.begin(), shell.desktop().created.end(), "settings"), 1);

  signed_in(shell, false);
  EXPECT_FALSE(press_ctrl_comma(shell, "main"));
}

}  // namespace
}  // namespace kestro::windows
