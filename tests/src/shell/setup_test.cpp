/*
 * Runs the real setup_app on the fake desktop and checks what it leaves behind: marked start-up
 * steps, state objects, the settings file, dialogs, menus, window state and telemetry events. The
 * fixture swaps in a recording telemetry client and a watchdog that only counts. A test builds a
 * ShellHarness and puts files, arguments or listeners in place before setup runs, since setup
 * reads them during that one call. Timers move only when a test advances them, and effects that
 * arrive through the main loop or another thread need pump() or eventually() before they are
 * checked.
 */
#include "src/shell/setup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "src/capture_answers/ocr_warmup.h"
#include "src/cloud_actions/cloud_action_store.h"
#include "src/account/platform_store.h"
#include "src/settings/settings_document.h"
#include "src/shell/event_handlers.h"
#include "src/telemetry/startup_steps.h"
#include "src/telemetry/recording_client.h"
#include "src/voice/demo/demo_store.h"
#include "src/windows/menu_bar.h"
#include "src/windows/workspace_menus.h"
#include "src/windows/workspace_window.h"
#include "tests/src/shell/shell_harness.h"
#include "tests/support/eventually.h"
#include "tests/support/forked_child.h"

namespace kestro::app {
namespace {

using namespace std::chrono_literals;
using testing::ShellHarness;
using Steps = std::vector<std::string>;

// A stored document whose workspace layout is of an older version.
std::string old_layout(int version, double width, double height, bool sidebar_open, bool context_open) {
  // Starts from the current defaults and overrides only the fields a migration touches, so the
  // rest of the document stays readable. The positions are filled in so that a test can see them
  // dropped.
  json::Value document = json::to_value(settings::SettingsState{});
  auto& layout = document["rezadovi"];
  layout["workspaceLayoutVersion"] = version;
  layout["workspaceWidth"] = width;
  layout["workspaceHeight"] = height;
  layout["workspaceSidebarWidth"] = 240.0;
  layout["workspaceContextWidth"] = 288.0;
  layout["workspaceSidebarOpen"] = sidebar_open;
  layout["workspaceContextSidebarOpen"] = context_open;
  layout["workspacePositionX"] = 40.0;
  layout["workspacePositionY"] = 50.0;
  document["focusMode"]["positionX"] = 10.0;
  document["focusMode"]["positionY"] = 20.0;
  return json::write_pretty(document);
}

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process's hang watchdog is not started by these tests: it would outlive them.
    environment_.start_watchdog = [this](framework::App&) {
      // Counting and reporting success lets setup carry on as if a watchdog ran, while a test can
      // still see how often it was asked for.
      ++watchdogs_started_;
      return Status{};
    };
  }

  // Runs setup; returns the start-up steps it marked.
  Steps run_setup(ShellHarness& shell) {
    // The list of steps belongs to the process and keeps growing across tests, so only the tail
    // added after this point is this run's.
    const std::size_t before = telemetry::startup_steps_taken().size();
    const Status done = setup_app(shell.app(), environment_);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(done.ok()) << done.error();
    const Steps all = telemetry::startup_steps_taken();
    return Steps(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }

  std::shared_ptr<telemetry::RecordingClient> client_ = std::make_shared<telemetry::RecordingClient>();
  // Declared after client_, which it takes; members are destroyed in reverse, so the guard goes
  // while the client still exists.
  telemetry::ClientGuard installed_{client_};
  SetupEnvironment environment_;
  int watchdogs_started_ = 0;
};

TEST_F(Setup, AFreshLaunchTakesEveryStepInOrderAndRegistersItsStateObjects) {
  ShellHarness shell;
  // The whole list is compared, so an added, missing or moved step fails here.
  // setup_settings_write is absent although the defaults do get written: a fresh launch does not
  // mark that step.
  EXPECT_EQ(run_setup(shell), (Steps{"setup_watchdog", "setup_platform_store", "setup_platform_initialize",
                                     "setup_performance_telemetry", "setup_settings_load",
                                     "setup_application_settings", "setup_workspace_profile", "setup_tray",
                                     "setup_finished"}));
  EXPECT_EQ(watchdogs_started_, 1);
  EXPECT_NE(shell.app().try_state<platform::PlatformStore>(), nullptr);
  EXPECT_NE(shell.app().try_state<cloud_actions::CloudActionStore>(), nullptr);
  EXPECT_NE(shell.app().try_state<voice::DemoStore>(), nullptr);
  EXPECT_NE(shell.app().try_state<windows::WorkspaceMenus>(), nullptr);
  EXPECT_TRUE(shell.app().state<platform::PlatformStore>().has_startup_account());
  // No marker file was put in the data folder, in contrast to the leftover sign-out test below.
  EXPECT_FALSE(shell.app().state<platform::PlatformStore>().sign_out_pending());

  // The defaults were written; no dialog; the window got its profile but stays hidden.
  EXPECT_EQ(shell.settings_text(), json::write_pretty(json::to_value(settings::SettingsState{})));
  EXPECT_TRUE(shell.dialogs().messages().empty());
  EXPECT_EQ(shell.window("main").min_size->width, 600);
  // The workspace fallback would show the window, but its timer has not been advanced.
  EXPECT_FALSE(shell.window("main").visible);
}

TEST_F(Setup, TheFallbacksFireOnTheRuntimesTimersAfterTenAndTwelveSeconds) {
  ShellHarness shell;
  run_setup(shell);
  Shell& running = shell.shell();

  // Stops one millisecond short, at 9.999 s, to prove the warm-up is not early; the next
  // millisecond reaches 10 s.
  shell.timers().advance(10s - 1ms);
  EXPECT_FALSE(running.capture_answers_component->warmup()->scheduled());
  shell.timers().advance(1ms);
  // The advance may return before the fallback has done its work, so the check waits for it.
  EXPECT_TRUE(testing::eventually([&] { return running.capture_answers_component->warmup()->scheduled(); }));

  // The clock stands at 10 s, so this reaches 11.999 s and the next step 12 s.
  shell.timers().advance(2s - 1ms);
  // Runs whatever is queued for the main loop, so a window shown too early would be seen by the
  // next check.
  testing::pump();
  EXPECT_FALSE(shell.window("main").visible);
  shell.timers().advance(1ms);
  EXPECT_TRUE(testing::eventually([&] { return shell.window("main").visible; }));
}

TEST_F(Setup, TheMenuBarIconShowsTheShortMenuAndTheFullMenuShowsTheStoredState) {
  ShellHarness shell;
  settings::SettingsState stored;
  // Both values differ from what a plain launch shows, so the labels below can only come from the
  // stored document.
  stored.application.stealth_mode = true;
  stored.workspace_layout.workspace_pinned = true;
  shell.write_settings(json::write_pretty(json::to_value(stored)));
  run_setup(shell);

  auto icon = shell.tray().icon("kestro-menu-bar");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->options.tooltip, "Kestro");
  // The icon's menu stays short whatever is stored; pinning, focus mode, stealth and settings
  // appear only in the full menu.
  EXPECT_EQ(framework::tray::describe(*icon->menu()), (Steps{"Show Kestro", "---", "About Kestro", "Quit"}));
  const auto menus = shell.app().state<windows::WorkspaceMenus>().menus();
  // Labels name the action that a click will take: a pinned workspace offers Unpin and active
  // stealth offers Deactivate Stealth.
  EXPECT_EQ(framework::tray::describe(*menus.full),
            (Steps{"Show Kestro", "Unpin", "Enter Focus Mode", "---", "Deactivate Stealth", "Settings…", "---",
                   "About Kestro", "Quit"}));
  EXPECT_TRUE(shell.shell().launch->launched_in_stealth.load());
}

TEST_F(Setup, TheShowItemSaysWhatItWillDoAfterEveryShowAndHideOfTheWorkspace) {
  // With window events on, user_close() reaches the application's own handler, which the closing
  // case below depends on.
  ShellHarness shell({"kestro"}, /*window_events=*/true);
  run_setup(shell);
  // The page has rendered: the workspace may be shown from now on.
  shell.shell().windows_component->workspace()->presented = true;
  auto icon = shell.tray().icon("kestro-menu-bar");
  ASSERT_NE(icon, nullptr);
  // One item both shows and hides: what a click does depends on whether the window is visible at
  // that moment.
  const auto choose_show = [&] { icon->choose(shell.app(), std::string(windows::kShowItem)); };
  struct Case {
    const char* change;
    std::function<void()> make;
    bool shown;
  };
  // The order matters. Each case starts from the visibility the one before it left, so moving or
  // removing a row changes what the later toggles do.
  const Case cases[] = {
      {"the menu bar's item shows it", choose_show, true},
      {"the menu bar's item hides it", choose_show, false},
      {"the menu bar's item shows it again", choose_show, true},
      {"closing the window hides it", [&] { shell.window("main").user_close(); }, false},
      {"a second launch shows it", [&] { on_second_launch(shell.app(), event_hooks()); }, true},
      {"the toggle command hides it",
       [&] { ASSERT_TRUE(windows::toggle_workspace_window(shell.shell().windows()).ok()); }, false},
  };
  for (const Case& c : cases) {
    c.make();
    // The show or hide and the relabelling may be queued on the main loop, so they are run before
    // the checks.
    testing::pump();
    EXPECT_EQ(shell.window("main").visible, c.shown) << c.change;
    // The label is the opposite of the state: a visible window offers Hide, a hidden one Show.
    const std::string expected(c.shown ? "Hide Kestro" : "Show Kestro");
    EXPECT_EQ(framework::tray::describe(*icon->menu()).front(), expected) << c.change;
    // The full menu is fetched again on every pass, so the check reads the one registered now and
    // not an earlier copy.
    EXPECT_EQ(framework::tray::describe(*shell.app().state<windows::WorkspaceMenus>().menus().full).front(), expected)
        << c.change;
  }
}

TEST_F(Setup, OldWorkspaceLayoutsAreBroughtToVersionThreeAndWrittenOnce) {
  struct Case {
    std::string stored;
    double width;
    double height;
  };
  // The last row has its context sidebar closed: 1256 is the stored 1000 plus 256, and its height
  // of 700 stays. In the first row the height of 520 is raised to 660, while version 2 keeps 520.
  const Case cases[] = {
      // Both sidebars open: 608 + 256 + 304.
      {old_layout(1, 780, 520, true, true), 1168, 660},
      // Version 2 only loses its saved positions.
      {old_layout(2, 780, 520, true, true), 780, 520},
      {old_layout(1, 1000, 700, true, false), 1256, 700},
  };
  for (const Case& c : cases) {
    // A new harness for each case gives it its own data folder and an application that has not
    // been set up yet.
    ShellHarness shell;
    shell.write_settings(c.stored);
    const Steps steps = run_setup(shell);
    // Exactly one write: the migration is saved, and it is not saved again later in setup.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "setup_settings_write"), 1);
    // Reads the file back from disk, so the checks cover what was stored and not just what setup
    // holds in memory. The result can be a failure or an empty value, and both are ruled out
    // before it is dereferenced.
    auto stored = settings::read_settings_at(shell.settings_file());
    ASSERT_TRUE(stored.ok() && stored->has_value());
    const auto& layout = (*stored)->workspace_layout;
    EXPECT_EQ(layout.workspace_layout_version, 3);
    EXPECT_EQ(layout.workspace_width, c.width);
    EXPECT_EQ(layout.workspace_height, c.height);
    // The input held 40 and 10 for these two, so an empty value shows that both versions lose
    // their saved positions.
    EXPECT_EQ(layout.workspace_position_x, std::nullopt);
    EXPECT_EQ((*stored)->focus_mode.position_x, std::nullopt);
    // The migrated frame is what the window got: no saved position, so it is centred at its size.
    EXPECT_EQ(shell.window("main").size.width, static_cast<std::uint32_t>(c.width));
  }
}

TEST_F(Setup, ADocumentAtVersionThreeIsNotRewritten) {
  ShellHarness shell;
  settings::SettingsState stored;
  stored.workspace_layout.workspace_position_x = 40;
  stored.workspace_layout.workspace_position_y = 50;
  // The defaults already carry version three, so only the positions need setting.
  const std::string text = json::write_pretty(json::to_value(stored));
  shell.write_settings(text);
  const Steps steps = run_setup(shell);
  EXPECT_EQ(std::find(steps.begin(), steps.end(), "setup_settings_write"), steps.end());
  // The same places as in a fresh launch, where load is the fifth step and application settings
  // the sixth; nothing has come between them.
  EXPECT_EQ(steps[4], "setup_settings_load");
  EXPECT_EQ(steps[5], "setup_application_settings");
  // Compares the text itself, so a rewrite that merely changed the formatting would fail too.
  EXPECT_EQ(shell.settings_text(), text);
  // At version three a saved position is kept and reaches the window, unlike in the older layouts.
  EXPECT_EQ(shell.window("main").position, (framework::PhysicalPosition{40, 50}));
}

TEST_F(Setup, AnUnreadableSettingsFileIsPreservedLoggedAndNamedInADialog) {
  ShellHarness shell;
  // An opening brace alone is not valid JSON, so the file exists but cannot be parsed.
  shell.write_settings("{");
  run_setup(shell);
  const auto messages = shell.dialogs().messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "Kestro settings restored");
  // The dialog is the fixed text, a line break and the full path of the preserved file. The path's
  // ending is left open, so only the beginning is compared.
  const std::string prefix = std::string(kSettingsRestoredText) + "\n" + shell.data_directory().string() + "/settings-invalid-";
  // rfind with position 0 can match only at the start, which makes it a starts-with test; the same
  // idiom recurs below.
  EXPECT_EQ(messages[0].text.rfind(prefix, 0), 0u) << messages[0].text;
  // The extra 1 skips the line break, which leaves just the path.
  const std::string preserved = messages[0].text.substr(std::string(kSettingsRestoredText).size() + 1);
  // The bad content must survive unchanged under the new name.
  EXPECT_EQ(settings::testing::read_text(preserved), "{");
  ASSERT_EQ(client_->events_for("native_callback").size(), 1u);
  EXPECT_EQ(client_->events_for("native_callback")[0].message, kInvalidSettingsRestored);
}

TEST_F(Setup, ANamedPipeForSettingsIsMovedAsideAndNamedInADialogWithoutBlocking) {
  ShellHarness shell;
  std::filesystem::create_directories(shell.data_directory());
  const std::filesystem::path file = settings::settings_file_path(shell.data_directory());
  // Opening a named pipe for reading normally blocks until some process opens it for writing, and
  // nobody does here.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Before the guard, setup blocked for ever opening the pipe. Should that come back, a writer
  // opens the pipe after a long wait, which lets setup go on, and the test fails instead of
  // hanging.
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  std::atomic<bool> rescued{false};
  std::thread rescue([&] {
    std::unique_lock held(lock);
    // The predicate covers setup finishing before this thread starts to wait: done is then already
    // true and the wait returns at once.
    if (finished.wait_for(held, test_support::kChildPatience, [&] { return done; })) return;
    rescued = true;
    // O_NONBLOCK keeps the rescuer from hanging: without a reader, opening a pipe for writing then
    // fails at once instead of waiting.
    const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  });
  const Status set_up = setup_app(shell.app(), environment_);
  {
    std::lock_guard held(lock);
    // Set under the lock that the waiter holds while testing it, so the notification cannot fall
    // between its test and its sleep.
    done = true;
  }
  finished.notify_all();
  // Joined before the first ASSERT: an early return with the thread still joinable would end the
  // whole test process.
  rescue.join();
  EXPECT_FALSE(rescued) << "setup blocked on the named pipe";
  ASSERT_TRUE(set_up.ok()) << set_up.error();
  const auto messages = shell.dialogs().messages();
  ASSERT_EQ(messages.size(), 1u);
  const std::string dialog = messages[0].text;
  const std::string prefix = std::string(kSettingsRestoredText) + "\n";
  ASSERT_EQ(dialog.rfind(prefix, 0), 0u) << dialog;
  const std::filesystem::path preserved = dialog.substr(prefix.size());
  EXPECT_EQ(preserved.parent_path(), shell.data_directory());
  EXPECT_EQ(preserved.filename().string().rfind("settings-invalid-", 0), 0u) << preserved;
  // Looks at the file type without opening it. The pipe itself was moved, since a copy of its
  // content would be a regular file.
  EXPECT_EQ(std::filesystem::symlink_status(preserved).type(), std::filesystem::file_type::fifo);
  // The settings path is free again after the move, and the defaults have been written there as a
  // regular file.
  EXPECT_EQ(shell.settings_text(), json::write_pretty(json::to_value(settings::SettingsState{})));
}

TEST_F(Setup, StartUrlsEmitTheBillingReturnAndReportEveryOtherUrlByItsShape) {
  ShellHarness shell({"kestro", "kestro://billing/callback", "kestro://auth/callback?code=secret",
                      "kestro://billing/callback#top"});
  // Events emitted during setup reach the pages already listening.
  shell.listen("billing-returned");
  run_setup(shell);
  // One event with a null payload: of the three URLs only the plain billing callback counts as the
  // return.
  EXPECT_EQ(shell.events("billing-returned"), std::vector<json::Value>{nullptr});
  const auto notices = client_->events_for("deep_link");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].message, "Ignored an unsupported deep link");
  EXPECT_EQ(notices[0].data["host"], "auth");
  EXPECT_EQ(notices[0].data["hasQuery"], true);
  // The report keeps only the shape of the URL: that there was a query, never what it held.
  EXPECT_EQ(notices[0].data.dump().find("secret"), std::string::npos);
  // The same host and path as the accepted URL, but the fragment is enough to make it unsupported.
  EXPECT_EQ(notices[1].data["hasFragment"], true);
}

TEST_F(Setup, UrlsArrivingWhileRunningAreHandledInOrderLikeTheStartUrls) {
  ShellHarness shell;
  shell.listen("billing-returned");
  run_setup(shell);
  EXPECT_TRUE(shell.events("billing-returned").empty());
  shell.app().state<framework::deep_link::DeepLinks>().deliver(
      {"kestro://auth/callback?code=secret", "kestro://billing/callback", "kestro://billing/callback?x=1"});
  // Still a single event: the third URL differs from the second only by its query and is reported
  // instead.
  EXPECT_EQ(shell.events("billing-returned"), std::vector<json::Value>{nullptr});
  const auto notices = client_->events_for("deep_link");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].data["host"], "auth");
  EXPECT_EQ(notices[1].data["hasQuery"], true);
  for (const auto& notice : notices) EXPECT_EQ(notice.data.dump().find("secret"), std::string::npos);
}

TEST_F(Setup, ALeftoverSignOutMarkerLeavesTheSignOutPending) {
  ShellHarness shell;
  // Settings are already stored, so this is a later launch and not a first one.
  shell.write_settings(json::write_pretty(json::to_value(settings::SettingsState{})));
  settings::testing::write_text(shell.data_directory() / "signed-out", "");
  run_setup(shell);
  auto& store = shell.app().state<platform::PlatformStore>();
  EXPECT_TRUE(store.sign_out_pending());
  EXPECT_EQ(store.sign_out_marker(), shell.data_directory() / "signed-out");
  // The pending sign-out does not take away the account that start-up loaded; both hold at once
  // after setup.
  EXPECT_TRUE(store.has_startup_account());
}

TEST_F(Setup, AFolderThatCannotBeMadeEndsSetupNamingIt) {
  ShellHarness shell;
  // A file where the data folder should be: no folder can be made there.
  std::filesystem::create_directories(shell.data_directory().parent_path());
  settings::testing::write_text(shell.data_directory(), "not a folder");
  // Called directly, because run_setup expects success and would fail the test by itself.
  const Status done = setup_app(shell.app(), environment_);
  ASSERT_FALSE(done.ok());
  // The message must open with the folder's own path, so the user learns which folder is at fault.
  EXPECT_EQ(done.error().rfind(shell.data_directory().string() + ": ", 0), 0u) << done.error();
}

TEST_F(Setup, ClearsStaleTemporariesOfTheDataAndCacheFoldersOffTheMainThreadButNotWebKits) {
  ShellHarness shell;
  const std::filesystem::path data = shell.data_directory();
  const std::filesystem::path cache = shell.shell().paths().cache_directory;
  const std::filesystem::path stale_data = data / ".tmpAb12Cd";
  const std::filesystem::path stale_cache = cache / ".tmpEf34Gh";
  // Two leftovers must survive for different reasons: this one is too young, and the one under
  // webview is old but lies in WebKit's folder.
  const std::filesystem::path fresh = data / ".tmpIj56Kl";
  const std::filesystem::path webkit = data / "webview" / ".tmpMn78Op";
  for (const auto& path : {stale_data, stale_cache, fresh, webkit}) {
    std::filesystem::create_directories(path.parent_path());
    settings::testing::write_text(path, "left by a process that died mid-write");
  }
  // An hour old: far past the ten minutes after which a temporary counts as left behind.
  const auto an_hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  // Every file but the fresh one is aged, so the webview file can survive only because of where it
  // lies.
  for (const auto& path : {stale_data, stale_cache, webkit}) std::filesystem::last_write_time(path, an_hour_ago);

  run_setup(shell);
  // The cache folder is swept after the data folder: once its leftover is gone, both are done.
  EXPECT_TRUE(test_support::eventually(
      [&] { return !std::filesystem::exists(stale_data) && !std::filesystem::exists(stale_cache); }));
  // Checked only after both sweeps are known to be over; earlier, the files might exist simply
  // because nothing had run yet.
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_TRUE(std::filesystem::exists(webkit));
}

TEST_F(Setup, TheWorkspaceFallbackShowsTheWindowOnlyWhenNothingShowedItBefore) {
  ShellHarness shell;
  run_setup(shell);
  const windows::WindowsContext context = shell.shell().windows();
  // Calls the fallback directly, so the test chooses the state it meets without moving the timers.
  const auto fallback = [&context] { windows::workspace_fallback(context); };

  shell.shell().windows_component->workspace()->presented = true;
  fallback();
  testing::pump();
  EXPECT_FALSE(shell.window("main").visible);
  // When the page has presented itself, the fallback leaves its one-time claim untouched, which is
  // why it can still fire below.
  EXPECT_FALSE(shell.shell().windows_component->workspace()->fallback_shown.load());

  shell.shell().windows_component->workspace()->presented = false;
  const std::size_t before = telemetry::startup_steps_taken().size();
  fallback();
  testing::pump();
  EXPECT_TRUE(shell.window("main").visible);
  // at() throws if no step was added, so a missing mark fails the test instead of reading past the
  // end.
  EXPECT_EQ(telemetry::startup_steps_taken().at(before), "workspace_show_fallback");

  // Claimed once: a second run changes nothing.
  shell.window("main").visible = false;
  fallback();
  testing::pump();
  EXPECT_FALSE(shell.window("main").visible);
}

TEST_F(Setup, TheOcrFallbackSchedulesTheWarmUpOnlyWhenThePresentationDidNotClaimIt) {
  ShellHarness shell;
  run_setup(shell);
  const auto fallback = [&shell] {
    ocr_warmup_fallback(*shell.shell().windows_component->workspace(),
                        *shell.shell().capture_answers_component->warmup());
  };

  // The workspace's first render came first.
  shell.shell().windows_component->workspace()->text_recognition_warm_up = true;
  // The flag records that the warm-up is already claimed, so the fallback must leave the
  // scheduling alone.
  fallback();
  EXPECT_FALSE(shell.shell().capture_answers_component->warmup()->scheduled());

  // Giving the claim back lets the same call go through, which shows that the flag alone held it
  // off.
  shell.shell().windows_component->workspace()->text_recognition_warm_up = false;
  fallback();
  EXPECT_TRUE(shell.shell().capture_answers_component->warmup()->scheduled());
}

TEST_F(Setup, FallbacksThatCannotBeScheduledAreLoggedAndSetupGoesOn) {
  ShellHarness shell;
  // Closing the scope before setup makes both later attempts to schedule a fallback fail.
  ASSERT_TRUE(shell.shell().fallbacks().close(1s));
  const Steps steps = run_setup(shell);
  EXPECT_EQ(steps.back(), "setup_finished");
  const auto logged = client_->events_for("native_callback");
  ASSERT_EQ(logged.size(), 2u);
  // The OCR fallback is reported first, then the workspace one. The first failure does not keep
  // the second from being tried.
  EXPECT_EQ(logged[0].message, "Could not schedule the OCR warm-up fallback: " + std::string(windows::kFallbackScopeClosed));
  EXPECT_EQ(logged[1].message, "Could not schedule the workspace fallback: " + std::string(windows::kFallbackScopeClosed));
}

}  // namespace
}  // namespace kestro::app
