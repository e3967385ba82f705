// The Settings step-aside while the workspace shows the upgrade dialog: the record's phases and
// what the Settings window does at each step, on the fake desktop.
#include "src/windows/settings_aside.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/windows/auxiliary_windows.h"
#include "tests/src/windows/window_calls.h"

namespace kestro::windows {
namespace {

using testing::WindowsHarness;
using settings_aside::Phase;
using testing::call;

// How far Settings has got before the first step. Every case starts with open_settings_window from
// main: kLoading stops there, kShown adds the page's present_auxiliary_window, and kClosed
// presents it and then hides it, so the window still exists but is not visible.
enum class Before { kLoading, kShown, kClosed };
enum class Event { kAsideFromSettings, kAsideFromWorkspace, kFirstRender, kClose, kCloseWithoutRestore, kUserOpens, kSignOut };

// One event and the state expected right after it; phase, visible and focused are all compared
// before the next event runs.
struct Step {
  Event event;
  Phase phase;
  bool visible;
  bool focused;  // Settings took the focus in this step
};

// The steps run in order on one harness, so each starts from what the step before left behind.
struct Case {
  const char* name;
  Before before;
  std::vector<Step> steps;
};

// Sends the event as the page would, except sign-out, which calls reset directly. The two aside
// events differ only in the calling window, and that decides whether Settings gets the focus back.
// A failed ASSERT leaves this function alone: the caller still runs its own checks, and the pump
// at the end is skipped.
void run(WindowsHarness& shell, Event event) {
  switch (event) {
    case Event::kAsideFromSettings:
      ASSERT_EQ(call(shell, "settings", "open_pro_window", {{"owner", codec::Uuid::v4().to_string()}, {"reason", "upgrade"}}), nullptr);
      break;
    case Event::kAsideFromWorkspace:
      ASSERT_EQ(call(shell, "main", "open_pro_window", {{"owner", codec::Uuid::v4().to_string()}, {"reason", "upgrade"}}), nullptr);
      break;
    case Event::kFirstRender: ASSERT_EQ(call(shell, "settings", "present_auxiliary_window"), nullptr); break;
    case Event::kClose: ASSERT_EQ(call(shell, "main", "pro_dialog_closed", {{"restore", true}}), nullptr); break;
    case Event::kCloseWithoutRestore:
      ASSERT_EQ(call(shell, "main", "pro_dialog_closed", {{"restore", false}}), nullptr);
      break;
    case Event::kUserOpens: ASSERT_EQ(call(shell, "main", "open_settings_window"), nullptr); break;
    case Event::kSignOut: settings_aside::reset(shell.windows()); break;
  }
  framework::fake::pump();  // the task that shows Settings without the focus
}

TEST(SettingsAside, FollowsTheDialogThroughEachPhase) {
  using E = Event;
  using P = Phase;
  // In the two loading cases the order of the last two events decides which one shows Settings:
  // the close does if the page rendered during the dialog, and the first render does if the dialog
  // had already closed.
  const Case cases[] = {
      {"the dialog asked for from Settings brings it back with the focus",
       Before::kShown,
       {{E::kAsideFromSettings, P::kHiddenForDialog, false, false}, {E::kClose, P::kIdle, true, true}}},
      {"the dialog asked for from the workspace brings Settings back without the focus",
       Before::kShown,
       {{E::kAsideFromWorkspace, P::kHiddenForDialog, false, false}, {E::kClose, P::kIdle, true, false}}},
      {"a closed Settings stays closed",
       Before::kClosed,
       {{E::kAsideFromWorkspace, P::kIdle, false, false}, {E::kClose, P::kIdle, false, false}}},
      {"a page rendering during the dialog is shown when it closes",
       Before::kLoading,
       {{E::kAsideFromWorkspace, P::kDialogWhileLoading, false, false},
        {E::kFirstRender, P::kDialogWhileLoading, false, false},
        {E::kClose, P::kIdle, true, true}}},
      {"a page rendering after the dialog is shown at its first render",
       Before::kLoading,
       {{E::kAsideFromSettings, P::kDialogWhileLoading, false, false},
        {E::kClose, P::kIdle, false, false},
        {E::kFirstRender, P::kIdle, true, true}}},
      {"closing without restore leaves Settings hidden",
       Before::kShown,
       {{E::kAsideFromSettings, P::kHiddenForDialog, false, false}, {E::kCloseWithoutRestore, P::kIdle, false, false}}},
      {"opening Settings during the dialog shows it, and the close changes nothing",
       Before::kShown,
       {{E::kAsideFromWorkspace, P::kHiddenForDialog, false, false},
        {E::kUserOpens, P::kIdle, true, true},
        {E::kClose, P::kIdle, true, false}}},
      {"signing out during the dialog clears the record",
       Before::kShown,
       {{E::kAsideFromSettings, P::kHiddenForDialog, false, false},
        {E::kSignOut, P::kIdle, false, false},
        {E::kClose, P::kIdle, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case, so no phase or window state carries over from the case before.
    WindowsHarness shell;
    ASSERT_EQ(call(shell, "main", "open_settings_window"), nullptr);
    if (c.before != Before::kLoading) {
      ASSERT_EQ(call(shell, "settings", "present_auxiliary_window"), nullptr);
    }
    if (c.before == Before::kClosed) {
      ASSERT_TRUE(shell.window("settings").hide().ok());
    }
    // One reference is held through all the steps, so Settings has to remain the same window:
    // stepping aside hides it and does not recreate it.
    auto& settings = shell.window("settings");
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      // Cleared before each event so that the flag shows focus taken in this step. When the user
      // opens Settings during the dialog, that step expects true and the close after it expects
      // false, although nothing took the focus away.
      settings.focused = false;
      run(shell, step.event);
      EXPECT_EQ(settings_aside::current(shell.windows()).phase, step.phase);
      EXPECT_EQ(settings.visible, step.visible);
      EXPECT_EQ(settings.focused, step.focused);
    }
    EXPECT_TRUE(shell.window("main").visible) << "the dialog's workspace is on screen";
  }
}

}  // namespace
}  // namespace kestro::windows
