// The workspace window on the fake desktop: when it may first be shown, the start-up fallback,
// showing, restoring and toggling it, its launch profile and the pin.
#include "src/windows/workspace_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "src/appearance/window_chrome.h"
#include "src/settings/settings_document.h"
#include "src/telemetry/recording_client.h"
#include "src/telemetry/startup_steps.h"
#include "tests/src/windows/windows_harness.h"

namespace kestro::windows {
namespace {

using namespace std::chrono_literals;
using testing::WindowsHarness;
using framework::fake::FakeWindow;

// A whole settings document: the defaults with `change` applied.
std::string settings_text(const std::function<void(settings::SettingsState&)>& change) {
  settings::SettingsState document;
  change(document);
  return json::write_pretty(json::to_value(document));
}

// Only entries from index `before` on count. The list is reached through a free function and not
// through a harness, so a caller takes its size first and leaves out whatever was recorded
// earlier.
bool step_taken_since(std::size_t before, std::string_view step) {
  const auto steps = telemetry::startup_steps_taken();
  for (std::size_t i = before; i < steps.size(); ++i) {
    if (steps[i] == step) return true;
  }
  return false;
}

TEST(WorkspacePresentation, TheFirstRenderOfTheWorkspaceShowsItOnceAndStartsTheWarmUp) {
  WindowsHarness shell;
  const WindowsContext context = shell.windows();
  // The list may already hold entries when the test starts, so this size is the index of the first
  // step the presentation below adds.
  const std::size_t steps_before = telemetry::startup_steps_taken().size();

  // The result answers two questions: ok() says whether the window could be presented, and the
  // bool inside says whether this was the first presentation.
  auto first = present_workspace_window(context, "main");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(*first);
  EXPECT_TRUE(shell.window("main").visible);
  EXPECT_TRUE(shell.window("main").focused);
  EXPECT_EQ(shell.window("main").shadow_refreshes, 1);
  // at() throws when no step was added, so a missing step fails the test instead of reading past
  // the end.
  EXPECT_EQ(telemetry::startup_steps_taken().at(steps_before), "workspace_presented");
  EXPECT_TRUE(shell.warm_up_scheduled());
  EXPECT_TRUE(context.workspace->text_recognition_warm_up.load());

  // A reload presents again: false, and the hidden window stays hidden.
  ASSERT_TRUE(shell.app().get_window("main")->hide().ok());
  auto again = present_workspace_window(context, "main");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_FALSE(shell.window("main").visible);
}

TEST(WorkspacePresentation, OnlyTheWorkspacePresentsOrRevealsItself) {
  WindowsHarness shell;
  const WindowsContext context = shell.windows();
  // A refused caller must not use up the first presentation: `presented` stays false and nothing
  // is shown, and the later call from "main" still answers true.
  auto from_settings = present_workspace_window(context, "settings");
  ASSERT_FALSE(from_settings.ok());
  EXPECT_EQ(from_settings.error(), kOnlyWorkspacePresents);
  EXPECT_FALSE(context.workspace->presented.load());
  EXPECT_FALSE(shell.window("main").visible);
  auto from_main = present_workspace_window(context, "main");
  ASSERT_TRUE(from_main.ok());
  EXPECT_TRUE(*from_main);

  // Revealing has the same rule as presenting, the label must be "main", but it reports a refusal
  // with an error text of its own.
  EXPECT_TRUE(reveal_workspace_window("main").ok());
  const Status from_about = reveal_workspace_window("about");
  ASSERT_FALSE(from_about.ok());
  EXPECT_EQ(from_about.error(), kOnlyWorkspaceReveals);
}

TEST(WorkspacePresentation, AWarmUpStartedByTheFallbackIsNotStartedAgain) {
  WindowsHarness shell;
  const WindowsContext context = shell.windows();
  // Setting the flag by hand puts the state where a warm-up has already begun. The presentation
  // must still succeed and only leave out the scheduling.
  context.workspace->text_recognition_warm_up = true;
  ASSERT_TRUE(present_workspace_window(context, "main").ok());
  EXPECT_FALSE(shell.warm_up_scheduled());
}

// The warm-up port is called by the first presentation only, whether the fallback claimed the
// window before it or tries after it, and never by a reload's presentation.
TEST(WorkspacePresentation, OnlyTheFirstPresentationCallsTheWarmUpPortOnce) {
  {
    WindowsHarness shell;
    const WindowsContext context = shell.windows();
    ASSERT_TRUE(present_workspace_window(context, "main").ok());
    EXPECT_EQ(shell.text_recognition_warm_ups(), 1);
    ASSERT_TRUE(present_workspace_window(context, "main").ok());
    // The page has presented by now, so this fallback has nothing to show. The pump runs whatever
    // it may have posted before the count is read again.
    workspace_fallback(context);
    testing::pump();
    EXPECT_EQ(shell.text_recognition_warm_ups(), 1);
  }
  {
    WindowsHarness shell;
    const WindowsContext context = shell.windows();
    workspace_fallback(context);
    // The fallback's show may not have happened when workspace_fallback() returns, so the test
    // waits for the window to become visible before it goes on.
    ASSERT_TRUE(testing::eventually([&] { return shell.window("main").visible; }));
    workspace_fallback(context);
    testing::pump();
    EXPECT_EQ(shell.text_recognition_warm_ups(), 0) << "the fallback shows the window without the warm-up";
    // The window is already visible, yet the answer is true: a show by the fallback does not count
    // as the first presentation, so the warm-up is still owed and is called here.
    auto late = present_workspace_window(context, "main");
    ASSERT_TRUE(late.ok());
    EXPECT_TRUE(*late);
    ASSERT_TRUE(present_workspace_window(context, "main").ok());
    EXPECT_EQ(shell.text_recognition_warm_ups(), 1);
  }
}

TEST(WorkspacePresentation, BeforeTheFirstRenderEveryRequestSucceedsAndShowsNothing) {
  WindowsHarness shell;
  shell.listen("workspace-restored");
  const WindowsContext context = shell.windows();
  // The requests share one harness and run in order, so the check after each would also notice a
  // window that an earlier request had left visible.
  const std::vector<std::pair<const char*, std::function<Status()>>> requests = {
      {"toggle", [&] { return toggle_workspace_window(context); }},
      {"show", [&] { return show_workspace_window(context); }},
      {"dock", [&] { return restore_workspace_window(context, "dock"); }},
      {"second launch", [&] { return restore_workspace_window(context, "second_launch"); }},
  };
  for (const auto& [name, request] : requests) {
    // Success here means that the request was accepted, not that anything was shown. An error
    // would turn a normal early click on the dock into a reported failure.
    EXPECT_TRUE(request().ok()) << name;
    EXPECT_FALSE(shell.window("main").visible) << name;
  }
  // Pages listen for this event to learn that the workspace came back into sight, which has not
  // happened to a window that was never shown.
  EXPECT_TRUE(shell.events("workspace-restored").empty());
}

// The fallback 12 s after setup, driven on the harness's timers.
TEST(WorkspaceFallback, ShowsTheWorkspaceUnlessThePageShowedItFirst) {
  struct Case {
    const char* name;
    // What the page did before the fallback.
    std::function<void(WindowsHarness&, const WindowsContext&)> page;
    // Whether the fallback itself must show the window. In the second case the page has shown and
    // hidden it again, so a visible window at the end could only come from the fallback.
    bool fallback_shows;
  };
  const Case cases[] = {
      {"the page never rendered", [](WindowsHarness&, const WindowsContext&) {}, true},
      {"the page presented the workspace",
       [](WindowsHarness& shell, const WindowsContext& context) {
         // A failed ASSERT inside this lambda leaves the lambda only, and the checks of the case
         // after it still run.
         ASSERT_TRUE(present_workspace_window(context, "main").ok());
         ASSERT_TRUE(shell.window("main").hide().ok());  // whatever hides it later is not undone
       },
       false},
      {"the first presentation could not show it",
       [](WindowsHarness& shell, const WindowsContext& context) {
         // The injected failure makes the presentation end in an error and is then cleared, so
         // that the fallback's own show can succeed. A failed show must not count as presented, or
         // the fallback would stand down and leave no window at all.
         shell.window("main").failures["show"] = "no display";
         EXPECT_FALSE(present_workspace_window(context, "main").ok());
         shell.window("main").failures.clear();
       },
       true},
  };
  for (const Case& c : cases) {
    WindowsHarness shell;
    // The theme is written before anything is shown, so the backdrop check below can tell a window
    // themed from the file by its dark fill.
    shell.write_settings(settings_text([](settings::SettingsState& d) { d.application.theme = "dark"; }));
    const WindowsContext context = shell.windows();
    ASSERT_TRUE(schedule_workspace_fallback(context, 12s, shell.component().fallbacks()).ok());
    c.page(shell, context);
    // Taken after the page has acted, so that steps recorded by its presentation are not mistaken
    // for the fallback's.
    const std::size_t steps_before = telemetry::startup_steps_taken().size();

    // Stops at 11,999 ms and pumps, which proves that the fallback does not come early. The 1 ms
    // added next reaches exactly 12 s.
    shell.timers().advance(12s - 1ms);
    testing::pump();
    EXPECT_FALSE(shell.window("main").visible) << c.name;
    shell.timers().advance(1ms);
    if (c.fallback_shows) {
      EXPECT_TRUE(testing::eventually([&] { return shell.window("main").visible; })) << c.name;
      EXPECT_TRUE(step_taken_since(steps_before, kWorkspaceShowFallbackStep)) << c.name;
      // Themed from settings.json before it was shown.
      ASSERT_TRUE(shell.window("main").backdrop.has_value()) << c.name;
      EXPECT_EQ(shell.window("main").backdrop->fill, app::window_chrome::kDarkBackdrop) << c.name;
    } else {
      // A show that must not happen gives nothing to wait for. The test waits until no fallback is
      // running, then pumps what one may have posted, and only then does a hidden window mean
      // anything.
      EXPECT_TRUE(testing::eventually([&] { return shell.component().fallbacks().running() == 0; }));
      testing::pump();
      EXPECT_FALSE(shell.window("main").visible) << c.name;
      EXPECT_FALSE(step_taken_since(steps_before, kWorkspaceShowFallbackStep)) << c.name;
    }
  }
}

TEST(WorkspaceFallback, ALatePresentationStillTakesTheFirstPresentationPath) {
  WindowsHarness shell;
  const WindowsContext context = shell.windows();
  // The fallback alone shows the window and leaves the warm-up unscheduled. The late presentation
  // has to answer true and schedule it, as it would have done without the fallback.
  workspace_fallback(context);
  ASSERT_TRUE(testing::eventually([&] { return shell.window("main").visible; }));
  EXPECT_FALSE(shell.warm_up_scheduled());
  auto late = present_workspace_window(context, "main");
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(*late);
  EXPECT_TRUE(shell.warm_up_scheduled());
}

TEST(WorkspaceRestore, TellsThePagesOnlyWhenTheWorkspaceWasOutOfSight) {
  struct Case {
    const char* name;
    bool visible;
    bool minimized;
    // True for a window that was hidden or minimized. One already in sight is only focused, and
    // the pages hear nothing.
    bool restored_event;
  };
  const Case cases[] = {
      {"shown", true, false, false},
      {"minimized", true, true, true},
      {"hidden", false, false, true},
  };
  for (const Case& c : cases) {
    WindowsHarness shell;
    const WindowsContext context = shell.windows();
    // Without this the restore would succeed and show nothing, as any request does before the
    // first presentation.
    context.workspace->presented = true;
    shell.listen("workspace-restored");
    FakeWindow& main = shell.window("main");
    main.visible = c.visible;
    main.minimized = c.minimized;
    ASSERT_TRUE(restore_workspace_window(context, "tray").ok()) << c.name;
    EXPECT_TRUE(main.visible && !main.minimized && main.focused) << c.name;
    const auto events = shell.events("workspace-restored");
    // The payload is the source handed to the restore, here "tray", and it is sent exactly once.
    EXPECT_EQ(events, c.restored_event ? std::vector<json::Value>{"tray"} : std::vector<json::Value>{}) << c.name;
  }
}

TEST(WorkspaceToggle, HidesAnExposedWorkspaceAndShowsAnyOther) {
  WindowsHarness shell;
  const WindowsContext context = shell.windows();
  context.workspace->presented = true;
  FakeWindow& main = shell.window("main");
  // The window starts hidden, so the first toggle shows it and the second, finding it exposed,
  // hides it.
  ASSERT_TRUE(toggle_workspace_window(context).ok());
  EXPECT_TRUE(main.visible);
  ASSERT_TRUE(toggle_workspace_window(context).ok());
  EXPECT_FALSE(main.visible);
  // Shown but wholly covered by other windows: not exposed, so the toggle brings it forward.
  main.visible = true;
  // `visible` alone must not decide the toggle. A window that is shown but covered counts as out
  // of reach, so it is brought forward with focus instead of being hidden.
  main.covered = true;
  main.focused = false;
  ASSERT_TRUE(toggle_workspace_window(context).ok());
  EXPECT_TRUE(main.visible && main.focused);
}

TEST(WorkspaceToggle, WithoutTheMainWindowTheShowsFail) {
  WindowsHarness shell;
  const WindowsContext context = shell.windows();
  context.workspace->presented = true;
  // The window is destroyed with `presented` already true. Otherwise the requests would end in the
  // early success given before the first presentation and never look for the window.
  ASSERT_TRUE(shell.app().get_window("main")->destroy().ok());
  EXPECT_FALSE(main_window_is_exposed(shell.host()));
  EXPECT_EQ(toggle_workspace_window(context).error(), kNoWorkspaceWindow);
  EXPECT_EQ(restore_workspace_window(context, "dock").error(), kNoWorkspaceWindow);
}

// ---- the launch profile

settings::WorkspaceProfile profile_of(double width, double height, std::optional<double> x = std::nullopt,
                                      std::optional<double> y = std::nullopt, bool pinned = false) {
  // Whatever is not given here, such as `focus`, keeps its default. The two coordinates are
  // separate optionals so that a case can leave out just one of them.
  settings::WorkspaceProfile profile;
  profile.pinned = pinned;
  profile.position_x = x;
  profile.position_y = y;
  profile.width = width;
  profile.height = height;
  return profile;
}

TEST(WorkspaceProfile, PresentsTheSavedSizeCentredOnTheWorkAreaAndTheSavedPositionWhenItIsOnAScreen) {
  using framework::Monitor;
  // The last two pairs are the work area. On `laptop` it starts at y 38 and is 944 high, so it
  // ends at the screen's bottom edge, 982.
  const Monitor laptop{{0, 0}, {1512, 982}, {0, 38}, {1512, 944}, 1};
  const Monitor small{{0, 0}, {1440, 900}, {0, 25}, {1440, 875}, 1};
  struct Case {
    const char* name;
    Monitor screen;
    settings::WorkspaceProfile profile;
    framework::PhysicalPosition position;
    framework::PhysicalSize size;
  };
  // The centre is taken in the work area, not the screen: x is (1512 - 1168) / 2 = 172 and y is 38
  // + (944 - 660) / 2 = 180. Sizes are first held between 600 x 400 and the work area, so 500 x
  // 300 becomes 600 x 400 at (456, 310). A size that is not a number ends at the minimum, and a
  // position that is incomplete or off screen falls back to the centre.
  const Case cases[] = {
      {"the default size", laptop, profile_of(1168, 660), {172, 180}, {1168, 660}},
      {"below the minimum", laptop, profile_of(500, 300), {456, 310}, {600, 400}},
      {"larger than the work area", small, profile_of(5000, 3000), {0, 25}, {1440, 875}},
      {"not a number", laptop, profile_of(std::nan(""), std::nan("")), {456, 310}, {600, 400}},
      {"a position on the screen", laptop, profile_of(1168, 660, 40, 50), {40, 50}, {1168, 660}},
      {"a position on no screen", laptop, profile_of(1168, 660, 4000, 200), {172, 180}, {1168, 660}},
      {"half a position", laptop, profile_of(1168, 660, 40, std::nullopt), {172, 180}, {1168, 660}},
  };
  for (const Case& c : cases) {
    WindowsHarness shell;
    FakeWindow& main = shell.window("main");
    main.screens = {c.screen};
    // Starts as false so that the check below shows the profile turning it on. Being focusable is
    // not being focused: the window takes focus only when the profile asks for it.
    main.focusable = false;
    ASSERT_TRUE(apply_workspace_window_profile(shell.windows(), *shell.app().get_window("main"), c.profile).ok())
        << c.name;
    EXPECT_EQ(main.position, c.position) << c.name;
    EXPECT_EQ(main.size, c.size) << c.name;
    EXPECT_EQ(main.min_size->width, 600) << c.name;
    EXPECT_EQ(main.min_size->height, 400) << c.name;
    EXPECT_TRUE(main.focusable) << c.name;
    EXPECT_FALSE(main.focused) << c.name;
  }
}

TEST(WorkspaceProfile, AppliesThePinAfterTheChromeAndLeavesAFullScreenFrameAlone) {
  WindowsHarness shell;
  shell.write_settings(settings_text([](settings::SettingsState& d) { d.application.theme = "light"; }));
  FakeWindow& main = shell.window("main");
  // The profile asks for (40, 50) and 800 x 500, but a full-screen window must keep its frame of
  // (7, 9) and 2000 x 1200. The pin, the colours and the focus are still applied.
  main.fullscreen = true;
  main.position = {7, 9};
  main.size = {2000, 1200};
  auto profile = profile_of(800, 500, 40, 50, /*pinned=*/true);
  profile.focus = true;
  ASSERT_TRUE(apply_workspace_window_profile(shell.windows(), *shell.app().get_window("main"), profile).ok());
  EXPECT_TRUE(main.keep_above);
  EXPECT_EQ(main.backdrop, (framework::Backdrop{true, app::window_chrome::kLightBackdrop, 16}));
  EXPECT_EQ(main.background, app::window_chrome::kClearBackdrop);
  EXPECT_EQ(main.position, (framework::PhysicalPosition{7, 9}));
  EXPECT_EQ(main.size, (framework::PhysicalSize{2000, 1200}));
  EXPECT_TRUE(main.focused);

  auto& settings_window = shell.open("settings");
  // The same profile, pinned, is refused for any window but the main one, and it must be refused
  // before the pin is applied.
  const Status other = apply_workspace_window_profile(shell.windows(), *shell.app().get_window("settings"), profile);
  EXPECT_EQ(other.error(), kGeometryBelongsToMain);
  EXPECT_FALSE(settings_window.keep_above);
}

TEST(WindowChrome, TheSettingsWindowIsKeptAboveTheWorkspaceAndOrderedFrontWithoutFocus) {
  WindowsHarness shell;
  FakeWindow& settings_window = shell.open("settings");
  auto main = shell.app().get_window("main");
  auto settings = shell.app().get_window("settings");
  // The first window becomes the parent of the second, so the order of the arguments decides which
  // one stays above.
  ASSERT_TRUE(app::window_chrome::keep_above(*main, *settings).ok());
  EXPECT_EQ(settings_window.parent, "main");
  ASSERT_TRUE(app::window_chrome::order_front_without_focus(*settings).ok());
  EXPECT_TRUE(settings_window.visible);
  EXPECT_FALSE(settings_window.focused);
}

// ---- the pin

// The desktop of the harness, whose events cannot be sent.
class SilentDesktop final : public host::Desktop {
 public:
  explicit SilentDesktop(host::Desktop& real) : real_(real) {}
  // Both ways of sending fail with the same text, which the last pin case looks for in the
  // telemetry report. Everything else goes on to the real desktop.
  Status emit(std::string_view, const json::Value&) override { return Err("the event loop is gone"); }
  Status emit_to(std::string_view, std::string_view, const json::Value&) override { return Err("the event loop is gone"); }
  Status post_to_main(std::function<void()> task) override { return real_.post_to_main(std::move(task)); }
  void exit(int code) override { real_.exit(code); }
  void restart(std::optional<std::string> executable) override { real_.restart(std::move(executable)); }
  std::shared_ptr<framework::Window> window(std::string_view label) override { return real_.window(label); }
  std::vector<std::shared_ptr<framework::Window>> windows() override { return real_.windows(); }
  Result<std::shared_ptr<framework::Window>> create_window(const framework::WindowConfig& config) override {
    return real_.create_window(config);
  }
  framework::Theme theme() override { return real_.theme(); }
  void set_theme(std::optional<framework::Theme> theme) override { real_.set_theme(theme); }

 private:
  // Borrowed and not owned, so the harness must outlive this wrapper.
  host::Desktop& real_;
};

// Also false when the store cannot be read or holds nothing yet, so a case that never wrote a file
// compares as not pinned.
bool stored_pin(WindowsHarness& shell) {
  auto stored = shell.store().read();
  return stored.ok() && stored->has_value() && (*stored)->workspace_layout.workspace_pinned;
}

TEST(WorkspacePin, TheCommandFlipsTheWindowTheFileAndTheSnapshotTogether) {
  WindowsHarness shell;
  // As in the application: the runtime reaches the main loop.
  shell.runtime().set_main_executor(shell.app().main_executor());
  shell.listen("settings-changed");
  FakeWindow& main = shell.window("main");
  const std::uint64_t revision = shell.store().revision();
  for (const bool expected : {true, false}) {
    // The reply arrives later, so the count from before the call is what tells the new reply from
    // that of the previous round.
    const std::size_t replies = main.responses().size();
    main.send_ipc(FakeWindow::call("toggle_workspace_pin", json::Value::object()));
    ASSERT_TRUE(testing::eventually([&] { return main.responses().size() > replies; }));
    EXPECT_EQ(main.responses().back().status, 200);
    EXPECT_EQ(main.responses().back().body, expected ? "true" : "false");
    EXPECT_EQ(main.keep_above, expected);
    EXPECT_EQ(stored_pin(shell), expected);
    const auto changes = shell.events("settings-changed");
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back()["rezadovi"]["workspacePinned"], expected);
    // Each flip is written once: the first gives revision + 1 and the second revision + 2. A
    // second write for the same flip would show up here.
    EXPECT_EQ(changes.back()["revision"], revision + (expected ? 1 : 2));
  }
}

TEST(WorkspacePin, WindowAndFileNeverDisagreeWhenAStepFails) {
  // Installed for the whole test, so that the last case can read the report made when the event
  // could not be sent.
  std::shared_ptr<telemetry::RecordingClient> client = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard installed{client};
  struct Case {
    const char* name;
    std::function<void(WindowsHarness&)> arrange;
    bool silent_desktop;
    std::optional<std::string> error;  // nullopt: the new state, true
    // What the window and the file must hold afterwards. The two agree in each case, whichever
    // step failed.
    bool window_pinned;
    bool file_pinned;
  };
  const Case cases[] = {
      {"no main window", [](WindowsHarness& shell) { (void)shell.app().get_window("main")->destroy(); }, false,
       std::string(kNoWorkspaceWindow), false, false},
      {"keep-above refused", [](WindowsHarness& shell) { shell.window("main").failures["set_keep_above"] = "refused"; },
       false, std::string("refused"), false, false},
      // A stored document the store refuses to write back (a width below the workspace minimum).
      {"the file cannot be written",
       [](WindowsHarness& shell) {
         shell.write_settings(settings_text([](settings::SettingsState& d) { d.workspace_layout.workspace_width = 100; }));
       },
       false,
       std::string("invalid Kestro settings"), false, false},
      {"the event cannot be sent", [](WindowsHarness&) {}, true, std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    WindowsHarness shell;
    c.arrange(shell);
    WindowsContext context = shell.windows();
    // Only the desktop in the context is exchanged. The store and the window stay the harness's
    // own, so the pin itself can still succeed.
    if (c.silent_desktop) context.appearance.desktop = std::make_shared<SilentDesktop>(shell.host());
    const std::uint64_t revision = shell.store().revision();
    auto toggled = toggle_workspace_pin_now(context);
    if (c.error) {
      ASSERT_FALSE(toggled.ok()) << c.name;
      EXPECT_EQ(toggled.error(), *c.error) << c.name;
      // An unchanged revision shows that a failed toggle stored nothing, not even a write that was
      // later taken back.
      EXPECT_EQ(shell.store().revision(), revision) << c.name;
    } else {
      ASSERT_TRUE(toggled.ok()) << c.name << ": " << toggled.error();
      EXPECT_TRUE(*toggled) << c.name;
      // A lost announcement does not undo the pin: the call still answers true, and the failure
      // goes to telemetry under the "native_callback" name.
      EXPECT_EQ(client->events_for("native_callback").back().message,
                std::string(kCouldNotAnnouncePin) + "the event loop is gone");
    }
    // In the case that destroyed the window there is nothing to compare, and only the file is
    // checked.
    if (FakeWindow* main = shell.desktop().window("main")) {
      EXPECT_EQ(main->keep_above, c.window_pinned) << c.name;
    }
    EXPECT_EQ(stored_pin(shell), c.file_pinned) << c.name;
  }
}

}  // namespace
}  // namespace kestro::windows
