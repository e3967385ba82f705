/*
 * Calls the shell's handlers for run events, window events, page loads and second launches
 * directly on a test shell, without real windows. The fixture's hooks append their names to one
 * list, so a test can compare both which steps ran and in what order. Failures that a handler has
 * no caller to return to are read back from the recording client as `native_callback` events.
 * Startup steps are kept outside the fixture, so tests look only at those added after a count they
 * took first.
 */
#include "src/shell/event_handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/settings/settings_document.h"
#include "src/shell/setup.h"
#include "src/telemetry/startup_steps.h"
#include "src/telemetry/recording_client.h"
#include "src/appearance/window_chrome.h"
#include "tests/src/shell/shell_harness.h"

namespace kestro::app {
namespace {

using namespace std::chrono_literals;
using testing::ShellHarness;
using Strings = std::vector<std::string>;

class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks_.restore_taskbar_icon = [this](framework::App&) {
      calls_.push_back("restore_taskbar_icon");
      return Status{};
    };
    // Returns `geometry_`, so a test can make the save fail by setting it before the event.
    hooks_.save_geometry_before_exit = [this](framework::App&) {
      calls_.push_back("save_geometry");
      return geometry_;
    };
    hooks_.stop_shell = [this](framework::App&) { calls_.push_back("stop_shell"); };
    hooks_.end_reporting_session = [this] { calls_.push_back("end_reporting_session"); };
    hooks_.flush_reports = [this] {
      calls_.push_back("flush");
      return true;
    };
    hooks_.dismiss_crash_reporter = [this] { calls_.push_back("dismiss_crash_reporter"); };
    hooks_.settings_destroyed = [this](framework::App&) { calls_.push_back("settings_destroyed"); };
  }

  Strings logged() const {
    Strings messages;
    for (const auto& event : client_->events_for("native_callback")) messages.push_back(event.message);
    return messages;
  }

  // For events whose outcome is not needed. A test that asks afterwards whether the event was
  // prevented builds its own, since this one is gone on return.
  void run_event(framework::RunEventKind kind) {
    framework::RunEvent event(kind);
    on_run_event(shell_.app(), event, hooks_);
  }

  std::shared_ptr<telemetry::RecordingClient> client_ = std::make_shared<telemetry::RecordingClient>();
  // Declared after the client it installs and before the shell. Members are destroyed in reverse
  // order, so the shell goes first, while its reports can still reach the client.
  telemetry::ClientGuard installed_{client_};
  ShellHarness shell_;
  EventHooks hooks_;
  Strings calls_;
  // Success unless a test sets an error.
  Status geometry_;
};

// Exit comes as two events: the request saves the frame, and the exit itself does the rest. The
// save fails here on purpose, to show that the failure is logged but neither prevents the exit nor
// skips a later step.
TEST_F(Handlers, ExitSavesTheFrameWhenRequestedThenStopsTheShellEndsTheSessionFlushesAndDismissesTheReporter) {
  geometry_ = Err("invalid Kestro settings");
  framework::RunEvent requested(framework::RunEventKind::kExitRequested, 0);
  on_run_event(shell_.app(), requested, hooks_);
  EXPECT_FALSE(requested.exit_prevented());
  run_event(framework::RunEventKind::kExit);
  EXPECT_EQ(calls_, (Strings{"save_geometry", "stop_shell", "end_reporting_session", "flush", "dismiss_crash_reporter"}));
  EXPECT_EQ(logged(), Strings{"Could not save window geometry before exit: invalid Kestro settings"});
}

TEST_F(Handlers, TheRealFlushAsksForAtMostTwoSeconds) {
  // Hooks left at their defaults, not the fixture's recorders, so the flush reaches the installed
  // client, which records the time limit it was given.
  EventHooks real;
  EXPECT_TRUE(real.flush_reports());
  EXPECT_EQ(client_->flush_requests(), std::vector<std::chrono::milliseconds>{2000ms});
}

TEST_F(Handlers, ReadyMarksItsStepAndRestoresTheIconUnlessLaunchedInStealth) {
  const std::size_t before = telemetry::startup_steps_taken().size();
  run_event(framework::RunEventKind::kReady);
  // `before` is the index of the first step added by this event; `at` throws if none was added.
  EXPECT_EQ(telemetry::startup_steps_taken().at(before), "ready");
  EXPECT_EQ(calls_, Strings{"restore_taskbar_icon"});

  shell_.shell().launch->launched_in_stealth = true;
  // Drops the icon call of the first launch, so that an empty list speaks for the stealth launch
  // alone.
  calls_.clear();
  run_event(framework::RunEventKind::kReady);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(Handlers, ClosingTheWorkspaceOrSettingsOnlyHidesThem) {
  auto& main = shell_.window("main");
  auto& settings_window = shell_.open("settings", true);
  auto& about = shell_.open("about", true);
  // Shown beforehand, so that finding it hidden later proves the handler did it.
  main.visible = true;
  for (auto* window : {&main, &settings_window}) {
    framework::WindowEvent close(framework::WindowEventKind::kCloseRequested);
    on_window_event(shell_.app(), *shell_.app().get_window(window->config.label), close, hooks_);
    EXPECT_TRUE(close.close_prevented()) << window->config.label;
    EXPECT_FALSE(window->visible) << window->config.label;
  }
  // The counter-case: a window of another label is neither kept from closing nor hidden by the
  // handler.
  framework::WindowEvent close(framework::WindowEventKind::kCloseRequested);
  on_window_event(shell_.app(), *shell_.app().get_window("about"), close, hooks_);
  EXPECT_FALSE(close.close_prevented());
  EXPECT_TRUE(about.visible);

  framework::WindowEvent destroyed(framework::WindowEventKind::kDestroyed);
  on_window_event(shell_.app(), *shell_.app().get_window("settings"), destroyed, hooks_);
  // Compares the full list, which also shows that none of the close requests above called a hook.
  EXPECT_EQ(calls_, Strings{"settings_destroyed"});
}

TEST_F(Handlers, ASystemThemeChangeIsFollowedOnlyWhileTheStoredThemeIsSystem) {
  auto& about = shell_.open("about");
  struct Case {
    std::optional<std::string> theme;  // none: no settings file
    std::optional<framework::Rgba> about_background;
  };
  // The order matters: the case without a settings file must come first, because the later cases
  // write one and nothing removes it.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {std::string("dark"), std::nullopt},
      {std::string("system"), kAboutDarkBackground},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so a backdrop found afterwards was set by this event and not by an
    // earlier one.
    about.backdrop.reset();
    if (c.theme) {
      settings::SettingsState stored;
      stored.application.theme = *c.theme;
      shell_.write_settings(json::write_pretty(json::to_value(stored)));
    }
    framework::WindowEvent changed(framework::WindowEventKind::kThemeChanged);
    changed.theme = framework::Theme::kDark;
    on_window_event(shell_.app(), *shell_.app().get_window("main"), changed, hooks_);
    const std::optional<framework::Rgba> panel =
        about.backdrop ? std::optional<framework::Rgba>(about.backdrop->fill) : std::nullopt;
    EXPECT_EQ(panel, c.about_background) << c.theme.value_or("(no file)");
  }
  EXPECT_EQ(shell_.window("main").backdrop->fill, app::window_chrome::kDarkBackdrop);
  // A missing settings file is an ordinary state, not a failure to report.
  EXPECT_TRUE(logged().empty());

  // Unfinished JSON, so loading fails. The handler reports it once, and the test checks only the
  // start of the message, since the parser's detail follows.
  shell_.write_settings("{");
  framework::WindowEvent changed(framework::WindowEventKind::kThemeChanged);
  on_window_event(shell_.app(), *shell_.app().get_window("main"), changed, hooks_);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0].rfind("Could not load Kestro theme settings: ", 0), 0u) << logged()[0];
}

TEST_F(Handlers, OnlyTheWorkspacePageMarksPageLoadSteps) {
  const std::size_t before = telemetry::startup_steps_taken().size();
  shell_.open("settings");
  // A finished load in another window, which must add no step; otherwise the list below would hold
  // three entries.
  on_page_load(*shell_.app().get_window("settings"), {"kapp://localhost/index.html", framework::PageLoadPhase::kFinished});
  on_page_load(*shell_.app().get_window("main"), {"kapp://localhost/index.html", framework::PageLoadPhase::kStarted});
  on_page_load(*shell_.app().get_window("main"), {"kapp://localhost/index.html", framework::PageLoadPhase::kFinished});
  const auto steps = telemetry::startup_steps_taken();
  EXPECT_EQ(Strings(steps.begin() + static_cast<std::ptrdiff_t>(before), steps.end()),
            (Strings{"workspace_page_load_started", "workspace_page_load_finished"}));
}

TEST_F(Handlers, ASecondLaunchRestoresTheWorkspaceOnTheMainThread) {
  shell_.shell().windows_component->workspace()->presented = true;  // the page has rendered: the workspace may be shown
  shell_.listen("workspace-restored");
  // Joined before anything is pumped: the handler must return without waiting for the main thread,
  // or this line would hang.
  std::thread([this] { on_second_launch(shell_.app(), EventHooks{}); }).join();
  EXPECT_FALSE(shell_.window("main").visible);  // posted, not done on the add-on's thread
  testing::pump();
  EXPECT_TRUE(shell_.window("main").visible);
  EXPECT_EQ(shell_.events("workspace-restored"), std::vector<json::Value>{"second_launch"});
}

TEST_F(Handlers, ASecondLaunchAfterTheLoopEndedIsLogged) {
  // Asking for the exit first makes `run` return with code 0 and leaves the loop closed. Posting
  // to it then fails, and the handler, which returns nothing to the test, logs the error.
  shell_.app().exit(0);
  ASSERT_EQ(shell_.app().run(), 0);
  on_second_launch(shell_.app(), hooks_);
  EXPECT_EQ(logged(), Strings{"Could not schedule restoring the workspace: EVENT_LOOP_CLOSED"});
}

}  // namespace
}  // namespace kestro::app
