// The application menu's items: what choosing them does. (The menu as the shell installs it, with
// Ctrl+, in any window, is tested with the shell: tests/src/shell/app_menu_installation_test.cpp.)
#include "src/windows/app_menu.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/telemetry/recording_client.h"
#include "src/windows/settings_aside.h"
#include "tests/src/windows/windows_harness.h"

namespace kestro::windows {
namespace {

using testing::WindowsHarness;

// The application menu's items chosen in the running application, with window "main".
class AppMenuTest : public ::testing::Test {};

// Ids the handler does not know must create no window, so the list still holds only the harness's
// "main". Choosing About twice adds a single "about", because the second choice finds the window
// already there.
TEST_F(AppMenuTest, AboutOpensTheAboutViewAndOtherIdsAreLeftAlone) {
  WindowsHarness shell;
  const auto windows = shell.windows();
  on_app_menu_event(windows, "kestro-menu-bar-quit");
  on_app_menu_event(windows, "something-else");
  EXPECT_EQ(shell.desktop().created, std::vector<std::string>{"main"});

  on_app_menu_event(windows, std::string(kAppMenuAboutItem));
  on_app_menu_event(windows, std::string(kAppMenuAboutItem));
  EXPECT_EQ(shell.desktop().created, (std::vector<std::string>{"main", "about"}));
  EXPECT_EQ(shell.desktop().window("about")->config.url, "index.html?view=about&customTitlebar=1");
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
    // A client and a desktop for each case keep the count of exactly one event true for both.
    auto client = std::make_shared<telemetry::RecordingClient>();
    telemetry::ClientGuard installed(client);
    WindowsHarness shell;
    // Makes the fake desktop refuse this one window, so the item's command fails after it has been
    // chosen.
    shell.desktop().refused = {std::string(c.window)};

    ::testing::internal::CaptureStderr();
    on_app_menu_event(shell.windows(), std::string(c.item));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto events = client->events_for(telemetry::kLogErrorOperation);
    ASSERT_EQ(events.size(), 1u) << c.item;
    // The toolkit's error follows the sentence with nothing added between them, so the sentence
    // constant must bring its own separator.
    EXPECT_EQ(events[0].message, std::string(c.sentence) + "TOOLKIT_REFUSED: no window " + std::string(c.window));
    // The same failure also goes to stderr, which is captured only around the call.
    EXPECT_NE(err.find(c.sentence), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace kestro::windows
