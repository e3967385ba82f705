// What choosing an item of the menu-bar menu does, on the fake desktop.
#include "src/windows/menu_bar.h"

#include <gtest/gtest.h>

#include <string>

#include "src/telemetry/recording_client.h"
#include "src/windows/app_menu.h"
#include "tests/src/shell/shell_harness.h"

namespace kestro::windows {
namespace {

using app::testing::ShellHarness;

TEST(MenuBar, AboutPresentsTheOneAboutWindow) {
  ShellHarness shell;
  on_menu_bar_event(shell.shell().windows(), std::string(kAboutItem));
  // Presenting the window goes through queued work, so the queue has to run before the window is
  // looked up.
  app::testing::pump();
  auto* about = shell.desktop().window(kAboutWindow);
  ASSERT_NE(about, nullptr);
  EXPECT_TRUE(about->visible);

  // Chosen again while hidden: the same window comes back.
  ASSERT_TRUE(shell.app().get_window(kAboutWindow)->hide().ok());
  on_menu_bar_event(shell.shell().windows(), std::string(kAboutItem));
  app::testing::pump();
  EXPECT_TRUE(shell.desktop().window(kAboutWindow)->visible);
  // The workspace and the About window make two. A second About window would make three.
  EXPECT_EQ(shell.app().windows().size(), 2u);
}

TEST(MenuBar, AnAboutWindowThatCannotBeMadeIsLoggedWithItsSentence) {
  auto client = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard installed(client);
  ShellHarness shell;
  // The fake desktop refuses to create a window with this label.
  shell.desktop().refused = {std::string(kAboutWindow)};
  ::testing::internal::CaptureStderr();
  on_menu_bar_event(shell.shell().windows(), std::string(kAboutItem));
  (void)::testing::internal::GetCapturedStderr();
  // Nothing is pumped first: the failure has to be logged by the time the menu call returns.
  const auto logged = client->events_for(telemetry::kLogErrorOperation);
  ASSERT_EQ(logged.size(), 1u);
  // A search limited to position 0 tests for a prefix, so the reason that follows the sentence is
  // left open.
  EXPECT_EQ(logged[0].message.rfind(std::string(kCouldNotOpenAboutFromMenuBar), 0), 0u) << logged[0].message;
}

}  // namespace
}  // namespace kestro::windows
