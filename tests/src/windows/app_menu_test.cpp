// The application menu: its items per the signed-in flag, what choosing them does, and Ctrl+,
// in any window opening Settings.
#include "src/windows/app_menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/addons/global_shortcut.h"
#include "framework/app_menu.h"
#include "src/shell/shell.h"
#include "src/telemetry/recording_client.h"
#include "tests/framework/fake_window_backend.h"

namespace kestro::windows {
namespace {

using framework::fake::FakeDesktop;

// The application with the menu and handler wired as start-up wires them, and window "main".
class AppMenuTest : public ::testing::Test {
 protected:
  void TearDown() override {
    app_.reset();
    framework::fake::pump();
  }

  framework::App& build(std::set<std::string, std::less<>> refused = {}) {
    framework::AppConfig config;
    config.identifier = "app.kestro.test";
    desktop_->refused = std::move(refused);
    auto built = framework::AppBuilder(config)
                     .backend(framework::fake::make_fake_backend(desktop_))
                     .menu([this](framework::App&) { return build_app_menu(*workspace_); })
                     .on_menu_event([this](framework::App&, const std::string& id) { on_app_menu_event(*host_, id); })
                     .build();
    EXPECT_TRUE(built.ok()) << built.error();
    app_ = *built;
    host_->attach(app_);
    framework::WindowConfig main;
    main.label = "main";
    main.visible = false;
    EXPECT_TRUE(app_->create_window(main).ok());
    return *app_;
  }

  bool press_ctrl_comma(const std::string& label) {
    auto key = framework::global_shortcut::parse_accelerator("Ctrl+,");
    return desktop_->window(label)->press_key(framework::KeyPress{key->modifiers, key->keysym});
  }

  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  std::shared_ptr<WorkspaceState> workspace_ = std::make_shared<WorkspaceState>();
  std::shared_ptr<app::AppDesktop> host_ = std::make_shared<app::AppDesktop>();
  std::shared_ptr<framework::App> app_;
};

TEST_F(AppMenuTest, SettingsIsOfferedOnlyWhileSignedIn) {
  framework::App& app = build();
  EXPECT_EQ(framework::tray::describe(*app.menu()), std::vector<std::string>{"About Kestro"});
  EXPECT_EQ(app.menu()->find(kAppMenuAboutItem)->accelerator(), std::nullopt);
  // Signed out, Ctrl+, reaches the page.
  EXPECT_FALSE(press_ctrl_comma("main"));

  workspace_->menu_authenticated = true;
  auto signed_in = build_app_menu(*workspace_);
  ASSERT_TRUE(signed_in.ok());
  EXPECT_EQ(framework::tray::describe(**signed_in), (std::vector<std::string>{"About Kestro", "Settings…"}));
  const auto settings = (*signed_in)->find(kAppMenuSettingsItem);
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->accelerator(), "CmdOrCtrl+,");
  EXPECT_TRUE(settings->enabled());
  EXPECT_TRUE((*signed_in)->find(kAppMenuAboutItem)->enabled());
}

TEST_F(AppMenuTest, CtrlCommaInAnyWindowPresentsTheOneSettingsWindow) {
  workspace_->menu_authenticated = true;
  framework::App& app = build();
  EXPECT_TRUE(press_ctrl_comma("main"));
  auto* settings = desktop_->window("settings");
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->config.url, "index.html?view=settings");
  EXPECT_TRUE(settings->visible);

  // From the Settings window itself, once hidden: brought back, not created again.
  ASSERT_TRUE(app.get_window("settings")->hide().ok());
  settings->focused = false;
  EXPECT_TRUE(press_ctrl_comma("settings"));
  EXPECT_TRUE(settings->visible);
  EXPECT_TRUE(settings->focused);
  EXPECT_EQ(std::count(desktop_->created.begin(), desktop_->created.end(), "settings"), 1);
}

TEST_F(AppMenuTest, AboutOpensTheAboutViewAndOtherIdsAreLeftAlone) {
  build();
  on_app_menu_event(*host_, "kestro-menu-bar-quit");
  on_app_menu_event(*host_, "something-else");
  EXPECT_EQ(desktop_->created, std::vector<std::string>{"main"});

  on_app_menu_event(*host_, std::string(kAppMenuAboutItem));
  on_app_menu_event(*host_, std::string(kAppMenuAboutItem));
  EXPECT_EQ(desktop_->created, (std::vector<std::string>{"main", "about"}));
  EXPECT_EQ(desktop_->window("about")->config.url, "index.html?view=about");
}

TEST_F(AppMenuTest, FailuresAreLoggedWithTheirSentence) {
  struct Case {
    std::string_view item;
    std::string_view window;
    std::string_view sentence;
  };
  const Case cases[] = {
      {kAppMenuSettingsItem, kSettingsWindow, kCouldNotOpenSettingsFromAppMenu},
      {kAppMenuAboutItem, kAboutWindow, kCouldNotOpenAboutFromAppMenu},
  };
  for (const Case& c : cases) {
    auto client = std::make_shared<telemetry::RecordingClient>();
    telemetry::ClientGuard installed(client);
    build({std::string(c.window)});

    ::testing::internal::CaptureStderr();
    on_app_menu_event(*host_, std::string(c.item));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto events = client->events_for(telemetry::kLogErrorOperation);
    ASSERT_EQ(events.size(), 1u) << c.item;
    EXPECT_EQ(events[0].message, std::string(c.sentence) + "TOOLKIT_REFUSED: no window " + std::string(c.window));
    EXPECT_NE(err.find(c.sentence), std::string::npos) << err;
    app_.reset();
    framework::fake::pump();
  }
}

}  // namespace
}  // namespace kestro::windows
