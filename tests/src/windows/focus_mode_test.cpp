// Focus Mode on the fake desktop: entering and leaving with the frame handed back, the rollback of
// a failed switch, the caller check, the surface and the fade.
#include "src/windows/focus_mode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/appearance/window_chrome.h"
#include "src/telemetry/recording_client.h"
#include "src/windows/workspace_window.h"
#include "tests/src/windows/windows_harness.h"

namespace kestro::windows::focus_mode {
namespace {

using testing::WindowsHarness;
using framework::fake::FakeWindow;
using framework::PhysicalPosition;
using framework::PhysicalSize;
using settings::WindowGeometry;

// Each test starts from the workspace window "main" at 1168x660, placed at (100, 100), with Focus
// Mode off. The members depend on their order: the recording client is installed before the shell
// is built, and main_ and context_ refer into shell_, so they have to come after it.
class FocusMode : public ::testing::Test {
 protected:
  void SetUp() override {
    main_.position = {100, 100};
    main_.size = {1168, 660};
  }
  // On success the result holds the frame the window had before the switch, not the one it was
  // given. The caller defaults to "main", the window that is allowed to ask.
  Result<WindowGeometry> switch_to(bool active, WindowGeometry geometry, bool blur = false,
                                   std::string_view caller = "main") {
    return set_workspace_focus_mode(context_, caller, active, geometry, blur);
  }
  settings::FocusModeState& state() { return shell_.focus_mode(); }
  // Waits for the background save of the frame being left.
  settings::SettingsState saved(std::uint64_t revision) {
    // The save runs apart from the switch, so the caller must read the revision before switching.
    // A number taken afterwards might already count the save, and this wait would then run out. A
    // function that returns a value cannot use ASSERT_TRUE, so a failed wait is recorded and the
    // read goes on.
    EXPECT_TRUE(testing::eventually([&] { return shell_.store().revision() > revision; }));
    auto read = shell_.store().read();
    return read.ok() && read->has_value() ? **read : settings::SettingsState{};
  }

  std::shared_ptr<telemetry::RecordingClient> client_ = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard installed_{client_};
  WindowsHarness shell_;
  // A reference into the harness, through which tests set the window's state and read what the
  // code did to it.
  FakeWindow& main_ = shell_.window("main");
  WindowsContext context_ = shell_.windows();
};

TEST_F(FocusMode, EnteringWithoutAPositionKeepsTheCentreAndLeavingGivesTheFocusFrameBack) {
  EXPECT_FALSE(get_workspace_focus_mode(context_));
  // Taken before the switch, so that saved() below waits for the save this switch starts.
  const std::uint64_t revision = shell_.store().revision();
  auto left = switch_to(true, {560, 440, std::nullopt, std::nullopt}, /*blur=*/true);
  ASSERT_TRUE(left.ok()) << left.error();
  // The answer is the workspace frame, which the page needs in order to ask for it again when
  // leaving.
  EXPECT_EQ(*left, (WindowGeometry{1168, 660, 100, 100}));
  EXPECT_EQ(main_.size, (PhysicalSize{560, 440}));
  // The centre stays where it was: x is 100 + (1168 - 560) / 2 = 404 and y is 100 + (660 - 440) /
  // 2 = 210.
  EXPECT_EQ(main_.position, (PhysicalPosition{404, 210}));
  // The minimum size belongs to the mode: 400x300 here, and a width of 600 once the workspace is
  // back. Without the lower limit a small Focus Mode frame could not be held.
  EXPECT_EQ(main_.min_size->width, 400);
  EXPECT_EQ(main_.min_size->height, 300);
  EXPECT_EQ(main_.backdrop, (framework::Backdrop{true, app::window_chrome::kFocusMaterial, 16}));
  EXPECT_TRUE(get_workspace_focus_mode(context_));
  EXPECT_TRUE(state().blur());
  // The workspace frame was saved in the background.
  const auto layout = saved(revision).workspace_layout;
  EXPECT_EQ(layout.workspace_width, 1168);
  EXPECT_EQ(layout.workspace_position_x, 100);
  EXPECT_FALSE(layout.workspace_maximized);

  // This time a position is given, so nothing is centred. The frame answered is the Focus Mode one
  // at (404, 210), as worked out on entering.
  auto back = switch_to(false, {1168, 660, 100, 100});
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, (WindowGeometry{560, 440, 404, 210}));
  EXPECT_EQ(main_.size, (PhysicalSize{1168, 660}));
  EXPECT_EQ(main_.position, (PhysicalPosition{100, 100}));
  EXPECT_EQ(main_.min_size->width, 600);
  // Blur was false in this call, yet the backdrop shows: the flag does not hide the workspace's
  // own backdrop.
  EXPECT_TRUE(main_.backdrop->visible);
  EXPECT_FALSE(get_workspace_focus_mode(context_));
}

TEST_F(FocusMode, APositionOnNoScreenLeavesTheWindowCentredOnItsScreen) {
  ASSERT_TRUE(switch_to(true, {560, 440, 9000, 9000}).ok());
  EXPECT_EQ(main_.centre_requests, 1);
  // The fake screen's usable area is 1512x944 and starts at y = 38, so the window lands at x = 476
  // and y = 38 + 252 = 290. The position asked for is dropped, and the size is still applied.
  EXPECT_EQ(main_.position, (PhysicalPosition{(1512 - 560) / 2, 38 + (944 - 440) / 2}));
}

TEST_F(FocusMode, EnteringFromAMaximizedWorkspaceAnswersTheSavedFrameAndLeavingMaximizesAgain) {
  // The stored frame differs from the window's 1168x660 in each value, so the answer below shows
  // which of the two was used.
  settings::SettingsState stored;
  stored.workspace_layout.workspace_width = 1000;
  stored.workspace_layout.workspace_height = 700;
  stored.workspace_layout.workspace_position_x = 30;
  stored.workspace_layout.workspace_position_y = 40;
  shell_.write_settings(json::write_pretty(json::to_value(stored)));
  main_.maximized = true;
  // Read after the settings are written and before the switch, so the wait is for the switch's own
  // save.
  const std::uint64_t revision = shell_.store().revision();
  auto left = switch_to(true, {560, 440, std::nullopt, std::nullopt});
  ASSERT_TRUE(left.ok()) << left.error();
  // A maximized window's current size is not the frame to return to, so the last stored workspace
  // frame is answered instead.
  EXPECT_EQ(*left, (WindowGeometry{1000, 700, 30, 40}));
  EXPECT_FALSE(main_.maximized);
  EXPECT_TRUE(saved(revision).workspace_layout.workspace_maximized);

  // The geometry passed in cannot say "maximized". The flag stored on entering decides that the
  // window is maximized again.
  ASSERT_TRUE(switch_to(false, {1000, 700, 30, 40}).ok());
  EXPECT_TRUE(main_.maximized);
}

TEST_F(FocusMode, AFailedRemaximizeIsLoggedAndTheLeftFrameStillAnswered) {
  settings::SettingsState stored;
  stored.workspace_layout.workspace_maximized = true;
  shell_.write_settings(json::write_pretty(json::to_value(stored)));
  // Focus Mode is set up by hand here, with the flag and the window size, so that no earlier
  // switch writes to the store and the stored maximized flag stays as the test put it.
  state().set_active(true);
  main_.size = {560, 440};
  // The key names the window call that is to fail, and the value is the error text it answers
  // with.
  main_.failures["maximize"] = "maximize refused";
  auto left = switch_to(false, {1168, 660, std::nullopt, std::nullopt});
  // Maximizing again is the one step whose failure does not undo the switch: the frame left is
  // still answered and Focus Mode is off. The failure goes to the log, as a fixed sentence
  // followed by the window's own error.
  ASSERT_TRUE(left.ok()) << left.error();
  EXPECT_EQ(left->width, 560);
  EXPECT_FALSE(get_workspace_focus_mode(context_));
  const auto logged = client_->events_for("native_callback");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().message, std::string(kCouldNotRemaximize) + "maximize refused");
}

TEST_F(FocusMode, LeavingWhilePinnedKeepsTheWindowAbove) {
  // Only the flag is set, since leaving needs nothing else from an earlier entry.
  state().set_active(true);
  main_.keep_above = true;
  ASSERT_TRUE(switch_to(false, {1168, 660, std::nullopt, std::nullopt}).ok());
  EXPECT_TRUE(main_.keep_above);
  // The stored theme "system" follows the fake desktop, which is light.
  EXPECT_EQ(main_.backdrop->fill, app::window_chrome::kLightBackdrop);
}

TEST_F(FocusMode, AFailedSwitchIsRolledBackAndTheFlagsKeepTheirValues) {
  struct Case {
    const char* name;
    bool from_focus_mode;
    const char* failing;
    std::string error;
    PhysicalSize size_after;
  };
  // In the first case the rollback enters Focus Mode again, which never asks for the keep-above
  // state, so only the first error is reported. In the second, set_size fails for the switch and
  // again for the rollback, so both errors are joined in one text. The size stays 1168x660 there
  // because no resize ever succeeds.
  const Case cases[] = {
      // Leaving fails where only leaving reads the keep-above state; entering again succeeds.
      {"rollback succeeds", true, "is_keep_above", "no state", {560, 440}},
      {"rollback fails too", false, "set_size", "no state; could not restore window: no state", {1168, 660}},
  };
  for (const Case& c : cases) {
    // Each case gets its own shell, so a scripted failure or a flag from one case cannot reach the
    // next. The fixture's shell is not used in this test.
    WindowsHarness shell;
    FakeWindow& main = shell.window("main");
    main.position = {100, 100};
    main.size = c.from_focus_mode ? PhysicalSize{560, 440} : PhysicalSize{1168, 660};
    const WindowsContext context = shell.windows();
    context.appearance.focus_mode->set_active(c.from_focus_mode);
    // The switch below asks for blur = false. Starting from true makes a flag that was overwritten
    // and not put back show up in the check after the call.
    context.appearance.focus_mode->set_blur(true);
    main.failures[c.failing] = "no state";
    const WindowGeometry target = c.from_focus_mode ? WindowGeometry{1168, 660, std::nullopt, std::nullopt}
                                                    : WindowGeometry{560, 440, std::nullopt, std::nullopt};
    auto switched = set_workspace_focus_mode(context, "main", !c.from_focus_mode, target, false);
    ASSERT_FALSE(switched.ok()) << c.name;
    EXPECT_EQ(switched.error(), c.error) << c.name;
    EXPECT_EQ(context.appearance.focus_mode->active(), c.from_focus_mode) << c.name;
    EXPECT_TRUE(context.appearance.focus_mode->blur()) << c.name;
    EXPECT_EQ(main.size, c.size_after) << c.name;
  }
}

TEST_F(FocusMode, RefusedRequestsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool active;
    WindowGeometry geometry;
    std::string error;
  };
  // The limits depend on the direction: a width of 500 would do for Focus Mode, whose minimum is
  // 400, but not for the workspace with its 600. A position needs both coordinates or neither, so
  // x = 10 alone is refused. A failed window query is passed on with its own text.
  const Case cases[] = {
      {"leaving with a frame below the workspace minimum", [] {}, false, {500, 300, std::nullopt, std::nullopt},
       "invalid Focus Mode window geometry"},
      {"entering with half a position", [] {}, true, {560, 440, 10, std::nullopt}, "invalid Focus Mode window geometry"},
      {"full screen", [this] { main_.fullscreen = true; }, true, {560, 440, std::nullopt, std::nullopt},
       std::string(kExitFullScreenFirst)},
      {"a failed query", [this] { main_.failures["is_maximized"] = "gone"; }, true,
       {560, 440, std::nullopt, std::nullopt}, "gone"},
  };
  for (const Case& c : cases) {
    // The cases share one window, so what the previous one arranged is cleared first.
    main_.fullscreen = false;
    main_.failures.clear();
    c.arrange();
    const std::uint64_t revision = shell_.store().revision();
    auto switched = switch_to(c.active, c.geometry);
    ASSERT_FALSE(switched.ok()) << c.name;
    EXPECT_EQ(switched.error(), c.error) << c.name;
    EXPECT_EQ(main_.size, (PhysicalSize{1168, 660})) << c.name;
    EXPECT_FALSE(main_.backdrop.has_value()) << c.name;
    EXPECT_FALSE(get_workspace_focus_mode(context_)) << c.name;
    // Work that is already queued gets its turn before the revisions are compared. Otherwise a
    // save begun by a refused request could arrive after the check and go unseen.
    testing::pump();
    EXPECT_EQ(shell_.store().revision(), revision) << c.name;
  }
}

TEST_F(FocusMode, AGeometryThatCannotBeReadFailsBeforeAnyWindowWork) {
  // Sent as a page would send it, because the arguments are read on the way to the command and a
  // direct call would skip that step.
  main_.send_ipc(FakeWindow::call("set_workspace_focus_mode",
                                  {{"active", true}, {"geometry", {{"width", 560.0}}}, {"blur", false}}));
  ASSERT_TRUE(testing::eventually([&] { return !main_.responses().empty(); }));
  EXPECT_EQ(main_.responses().back().status, 400);
  EXPECT_NE(main_.responses().back().body.find("height"), std::string::npos) << main_.responses().back().body;
  EXPECT_EQ(main_.size, (PhysicalSize{1168, 660}));
  EXPECT_FALSE(main_.backdrop.has_value());

  main_.send_ipc(FakeWindow::call("set_workspace_focus_mode",
                                  {{"active", true}, {"geometry", {{"width", 560.0}, {"height", 440.0}}}, {"blur", false}}));
  // Responses pile up on the window, so the second reply is there when the count reaches two.
  ASSERT_TRUE(testing::eventually([&] { return main_.responses().size() == 2; }));
  // The geometry may leave out its position, as here. The reply is the untouched 1168x660 frame at
  // (100, 100), which also shows that the refused call before it moved nothing.
  EXPECT_EQ(json::Value::parse(main_.responses().back().body),
            (json::Value{{"width", 1168.0}, {"height", 660.0}, {"positionX", 100.0}, {"positionY", 100.0}}));
}

TEST_F(FocusMode, OnlyTheWorkspaceMayAskExceptForTheState) {
  // The four commands return different result types, so those that carry a value are reduced to a
  // Status and one loop can check them all.
  const std::vector<std::pair<const char*, std::function<Status()>>> calls = {
      {"set_workspace_focus_mode",
       [&] {
         auto r = switch_to(true, {560, 440, std::nullopt, std::nullopt}, false, "settings");
         return r.ok() ? Status{} : Status(Err(r.error()));
       }},
      {"set_workspace_focus_appearance", [&] { return set_workspace_focus_appearance(context_, "settings", true); }},
      {"set_workspace_focus_theme", [&] { return set_workspace_focus_theme(context_, "settings", false); }},
      {"fade_workspace_window",
       [&] {
         auto r = fade_workspace_window(context_, "settings", false, 100);
         return r.ok() ? Status{} : Status(Err(r.error()));
       }},
  };
  for (const auto& [name, call] : calls) {
    const Status refused = call();
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_EQ(refused.error(), kFocusModeBelongsToMain) << name;
  }
  // Each refused call asked for a change that would be visible: the theme asked for light, the
  // fade for hidden, and the switch and the appearance for a new backdrop. The starting values
  // below show that none was applied.
  EXPECT_TRUE(state().dark());
  EXPECT_EQ(main_.alpha, 1);
  EXPECT_FALSE(main_.backdrop.has_value());

  // Through the router: any window may ask for the state.
  auto& settings_window = shell_.open("settings");
  settings_window.send_ipc(FakeWindow::call("get_workspace_focus_mode", json::Value::object()));
  ASSERT_TRUE(testing::eventually([&] { return !settings_window.responses().empty(); }));
  EXPECT_EQ(settings_window.responses().back().body, "false");
}

TEST_F(FocusMode, TheAppearanceFollowsOnlyInFocusModeAndTheThemeOnlyIsKept) {
  ASSERT_TRUE(set_workspace_focus_appearance(context_, "main", true).ok());
  // Outside Focus Mode the call succeeds but does nothing: the flag is not stored for later and no
  // backdrop is drawn.
  EXPECT_FALSE(state().blur());
  EXPECT_FALSE(main_.backdrop.has_value());

  state().set_active(true);
  ASSERT_TRUE(set_workspace_focus_appearance(context_, "main", true).ok());
  EXPECT_TRUE(state().blur());
  EXPECT_EQ(main_.backdrop->fill, app::window_chrome::kFocusMaterial);
  ASSERT_TRUE(set_workspace_focus_appearance(context_, "main", false).ok());
  // Turning blur off keeps a backdrop set on the window but marks it invisible.
  EXPECT_FALSE(main_.backdrop->visible);

  ASSERT_TRUE(set_workspace_focus_theme(context_, "main", false).ok());
  EXPECT_FALSE(state().dark());
}

TEST_F(FocusMode, FadesTakeAtMostASecondWithTheCurveOfTheirDirection) {
  struct Case {
    bool visible;
    std::uint32_t asked, taken;
    framework::Easing easing;
  };
  // The time asked for is capped at 1000 ms, so 5000 becomes 1000, while 150 and 0 pass unchanged.
  // The easing depends only on whether the window is fading in or out.
  const Case cases[] = {
      {false, 150, 150, app::window_chrome::kFadeOutEasing},
      {true, 5000, 1000, app::window_chrome::kFadeInEasing},
      {false, 0, 0, app::window_chrome::kFadeOutEasing},
  };
  for (const Case& c : cases) {
    auto faded = fade_workspace_window(context_, "main", c.visible, c.asked);
    ASSERT_TRUE(faded.ok());
    EXPECT_TRUE(*faded);
    ASSERT_TRUE(main_.last_fade.has_value());
    EXPECT_EQ(main_.last_fade->alpha, c.visible ? 1 : 0);
    EXPECT_EQ(main_.last_fade->duration_ms, c.taken);
    EXPECT_EQ(main_.last_fade->easing, c.easing);
  }
  main_.failures["fade"] = "no frame clock";
  auto failed = fade_workspace_window(context_, "main", true, 100);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no frame clock");
}

}  // namespace
}  // namespace kestro::windows::focus_mode
