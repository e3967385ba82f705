// The workspace page's first-render handshake and the toggle, on the fake desktop.
#include "src/windows/workspace_window.h"

#include <gtest/gtest.h>

#include <string>

#include "src/telemetry/startup_steps.h"
#include "tests/src/shell/shell_harness.h"

namespace kestro::windows {
namespace {

using app::testing::ShellHarness;

TEST(WorkspacePresentation, TheFirstRenderOfTheWorkspaceShowsItOnceAndStartsTheWarmUp) {
  ShellHarness shell;
  const WindowsContext context = shell.shell().windows();
  const std::size_t steps_before = telemetry::startup_steps_taken().size();

  auto first = present_workspace_window(context, "main");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(*first);
  EXPECT_TRUE(shell.window("main").visible);
  EXPECT_EQ(telemetry::startup_steps_taken().at(steps_before), "workspace_presented");
  EXPECT_TRUE(shell.shell().ocr_warmup->scheduled());
  EXPECT_TRUE(context.workspace->text_recognition_warm_up.load());

  // A reload presents again: false, and the hidden window stays hidden.
  ASSERT_TRUE(shell.app().get_window("main")->hide().ok());
  auto again = present_workspace_window(context, "main");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_FALSE(shell.window("main").visible);
}

TEST(WorkspacePresentation, OnlyTheWorkspacePresentsOrRevealsItself) {
  ShellHarness shell;
  const WindowsContext context = shell.shell().windows();
  auto from_settings = present_workspace_window(context, "settings");
  ASSERT_FALSE(from_settings.ok());
  EXPECT_EQ(from_settings.error(), kOnlyWorkspacePresents);
  EXPECT_FALSE(context.workspace->presented.load());
  EXPECT_FALSE(shell.window("main").visible);
  auto from_main = present_workspace_window(context, "main");
  ASSERT_TRUE(from_main.ok());
  EXPECT_TRUE(*from_main);

  EXPECT_TRUE(reveal_workspace_window("main").ok());
  const Status from_about = reveal_workspace_window("about");
  ASSERT_FALSE(from_about.ok());
  EXPECT_EQ(from_about.error(), kOnlyWorkspaceReveals);
}

TEST(WorkspacePresentation, AWarmUpStartedByTheFallbackIsNotStartedAgain) {
  ShellHarness shell;
  const WindowsContext context = shell.shell().windows();
  context.workspace->text_recognition_warm_up = true;
  ASSERT_TRUE(present_workspace_window(context, "main").ok());
  EXPECT_FALSE(shell.shell().ocr_warmup->scheduled());
}

TEST(WorkspaceToggle, HidesAShownWorkspaceAndShowsAHiddenOne) {
  ShellHarness shell;
  const WindowsContext context = shell.shell().windows();
  ASSERT_TRUE(toggle_workspace_window(context).ok());
  EXPECT_TRUE(shell.window("main").visible);
  ASSERT_TRUE(toggle_workspace_window(context).ok());
  EXPECT_FALSE(shell.window("main").visible);
}

}  // namespace
}  // namespace kestro::windows
