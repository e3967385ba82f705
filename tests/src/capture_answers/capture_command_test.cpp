// The capture command over the scripted native layer and a fake application: the slot and its
// takeover, ending an open interactive capture, the workspace hidden and shown again, the
// screenshot's private file, the selection tool's supervision and the pending capture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/async/main_executor.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/async/task_scope.h"
#include "base/async/timers.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "native/fake/fake_native.h"
#include "src/capture_answers/autopilot_store.h"
#include "src/capture_answers/capture_command.h"
#include "src/capture_answers/screen_capture.h"
#include "src/telemetry/recording_client.h"
#include "tests/src/capture_answers/quiet_host.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace kestro::capture_answers {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

constexpr const char* kTwoBlocks =
    R"([{"text":"lower","confidence":0.5,"box":[0.1,0.2,0.3,0.1]},{"text":"upper","box":[0.1,0.8,0.3,0.1]}])";

// A tool that writes an image, one that fails, one that writes nothing, one that is not there,
// and one that waits until it is killed (after leaving a mark beside the image).
const std::vector<std::string> kWritingTool = {"/bin/sh", "-c", "printf png > \"$1\"", "tool"};
// The job appends the image path to the tool's arguments. For sh -c the word after the script
// becomes $0, so "tool" fills that place and the path arrives as $1.
const std::vector<std::string> kFailingTool = {"/bin/sh", "-c", "exit 1", "tool"};
// Ends with status 0 but leaves the image empty, so a successful exit alone must not count as a
// capture.
const std::vector<std::string> kSilentTool = {"/bin/true"};
const std::vector<std::string> kMissingTool = {"/nonexistent/selection-tool"};
// exec turns the shell into sleep and keeps its process id. The number in the .pid file is thus
// the process that gets killed; without exec, sleep would be a child that outlives the shell.
const std::vector<std::string> kWaitingTool = {"/bin/sh", "-c", "echo $$ > \"$1.pid\"; exec sleep 60", "tool"};

// Answers the command from its public fields and records the window calls in order, including
// those it answers with an error. A test sets the fields first, runs a capture and then compares
// window_calls(). The mutex guards the record alone, so the other fields, apart from the atomic
// one, are to be set while no command is using them.
class FakeHost final : public testing::QuietHost {
 public:
  // The host does not own the main thread's queue: a task on that queue may hold the last reference
  // to a host, and a host that owned the queue would then end the queue's thread from that thread.
  // The fixture's queue outlives every host.
  explicit FakeHost(const std::shared_ptr<async::MainExecutor>& main) : main_(main.get()) {}

  asio::awaitable<Status> account_session() override { co_return account; }
  bool stored_content_protection_enabled() override { return protection; }
  bool uses_cloud() override { return cloud; }
  Result<std::filesystem::path> screenshot_folder() override { return folder; }

  Status post_to_main(std::function<void()> task) override { return main_->post(std::move(task)); }
  std::vector<std::string> window_labels() override { return labels; }
  // Not recorded, so a capture that ends at this check shows an empty call list.
  bool has_window(std::string_view) override { return window_exists; }
  Result<bool> window_visible(std::string_view label) override {
    note("visible? " + std::string(label));
    // A label listed in not_visible is reported as hidden whatever `visible` holds, so one window
    // can be off the screen while the others follow the common answer.
    if (not_visible.count(std::string(label))) return false;
    return visible;
  }
  Status hide_window(std::string_view label) override {
    note("hide " + std::string(label));
    return hide_result;
  }
  Status show_window(std::string_view label) override {
    note("show " + std::string(label));
    return show_result;
  }

  // Returns a copy taken under the lock, since the command records from other threads. The record
  // is never cleared: a test that captures more than once remembers the size beforehand and
  // compares only what was added.
  std::vector<std::string> window_calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  Status account;
  std::atomic<bool> protection{true};  // changed while an earlier job runs
  bool cloud = true;
  std::filesystem::path folder;
  bool window_exists = true;
  // The program's windows, and those of them that are not on the screen.
  std::vector<std::string> labels{"main"};
  std::set<std::string> not_visible;
  // Holding an error instead of a bool makes the visibility question itself fail.
  Result<bool> visible = true;
  Status hide_result;
  Status show_result;

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  async::MainExecutor* main_;
  std::mutex mutex_;  // guards calls_
  std::vector<std::string> calls_;
};

// Runs the command on a real runtime with manual time: a timer fires only when the test calls
// timers_->advance. Each command gets a new context, but the store, slots, scope and open captures
// behind it are the same objects, so successive or overlapping commands in one test affect each
// other as they would in the program.
class CaptureCommand : public ::testing::Test {
 protected:
  // The fake native layer is state shared by the whole process, so what an earlier test scripted
  // or recorded has to go. The captures folder is only named here and does not exist yet.
  void SetUp() override {
    native_fake::reset();
    host_->folder = folder_.path() / "captures";
  }
  // Pending captures leave expiry tasks waiting on timers that may never be advanced. Closing the
  // scope here ends them while the members they use still exist.
  void TearDown() override { scope_->close(10s); }

  // tool_ and host_ are read at the time of the call, so a test changes them before it starts a
  // command. With a settle time of zero, a capture can finish without the clock being moved.
  AutopilotContext context() {
    AutopilotContext context;
    context.store = store_;
    context.host = host_;
    context.scope = scope_;
    context.warmup = warmup_;
    context.slots = slots_;
    context.selection_tool.argv = tool_;
    context.captures = captures_;
    context.windows_settle = 0ms;
    context.clock = &clock_;
    return context;
  }

  // Returns while the command is still running, so the test can advance timers or start a second
  // command in the meantime.
  async::JoinHandle<Result<CapturedContent>> start(CaptureMode mode) {
    return async::spawn_joinable(runtime_, autopilot_capture_content(context(), mode, CaptureWindow::main));
  }

  // Polls for the end first, so a command that hangs shows up as a failed expectation here; the
  // join then has little more to do than hand over the result.
  Result<CapturedContent> finish(async::JoinHandle<Result<CapturedContent>>& command) {
    EXPECT_TRUE(eventually([&] { return command.is_finished(); }));
    return async::block_on(runtime_, command.join(), 1h);
  }

  // Suits only commands that need no timer to fire, because nothing advances the clock while it
  // waits.
  Result<CapturedContent> capture(CaptureMode mode) {
    auto command = start(mode);
    return finish(command);
  }

  // Copies the id out while with_runtime has the state, so no reference to it escapes the
  // callback.
  std::optional<std::string> pending_id() {
    return store_->with_runtime([](AutopilotRuntime& runtime) -> std::optional<std::string> {
      if (!runtime.pending_capture) return std::nullopt;
      return runtime.pending_capture->id;
    });
  }

  // Lists every entry, including the .pid and .mode files that test tools write, not just images.
  // With the error code, a folder that does not exist gives an empty list instead of an exception.
  std::vector<std::string> screenshots() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(host_->folder, ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // The claim is a temporary that is released at the end of the statement, so asking does not keep
  // the slot. A claim of kAbandonedClaimAge or older also counts as free, because try_claim takes
  // it over.
  bool slot_free() { return slots_->try_claim().ok(); }

  test_support::TempFolder folder_;
  // Declared ahead of timers_ and slots_, which refer to it. timers_->advance moves this clock
  // too, which is how a test ages a claim or a pending capture.
  time::ManualClock clock_;
  std::shared_ptr<async::ManualTimers> timers_ = std::make_shared<async::ManualTimers>(clock_);
  std::shared_ptr<async::ThreadMainExecutor> main_ = std::make_shared<async::ThreadMainExecutor>();
  // Members are destroyed in reverse order, so the runtime goes before the timers and the main
  // queue it was given, and after the scope and host declared below it.
  async::Runtime runtime_{{.async_threads = 2, .timers = timers_, .main = main_}};
  std::shared_ptr<async::TaskScope> scope_ = std::make_shared<async::TaskScope>(runtime_, "captures");
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>(main_);
  std::shared_ptr<AutopilotStore> store_ = std::make_shared<AutopilotStore>();
  std::shared_ptr<WarmupWorker> warmup_ = std::make_shared<WarmupWorker>();
  std::shared_ptr<CaptureSlots> slots_ = std::make_shared<CaptureSlots>(clock_);
  std::vector<std::string> tool_ = kWritingTool;
  std::shared_ptr<InteractiveCaptures> captures_ = std::make_shared<InteractiveCaptures>();
  std::shared_ptr<telemetry::RecordingClient> client_ = std::make_shared<telemetry::RecordingClient>();
  // Declared last so that it ends first, before the client it refers to.
  telemetry::ClientGuard installed_{client_};
};

// Protection decides the route for selection only: on, it goes to the native layer; off, to the
// tool. A screen capture is native either way but with a different flag, and screenInstant makes
// the same native call in both cases.
TEST_F(CaptureCommand, EachModeTakesItsScreenshotAndRepliesWithTheTextInReadingOrder) {
  struct Case {
    CaptureMode mode;
    bool protection;
    // The path in an expected call stays empty and is not compared; the check below looks at the
    // folder of the real path instead.
    std::optional<native_fake::CaptureCall> native;  // none: the selection tool
    std::string recognized;
    std::string text;
    std::uint64_t blocks;
  };
  const std::vector<Case> cases = {
      {CaptureMode::selection, true, native_fake::CaptureCall{"", true, false}, kTwoBlocks, "upper\nlower", 2},
      {CaptureMode::selection, false, std::nullopt, kTwoBlocks, "upper\nlower", 2},
      {CaptureMode::screen, true, native_fake::CaptureCall{"", false, false}, kTwoBlocks, "upper\nlower", 2},
      {CaptureMode::screen, false, native_fake::CaptureCall{"", false, true}, kTwoBlocks, "upper\nlower", 2},
      {CaptureMode::screenInstant, false, native_fake::CaptureCall{"", false, false}, "[]", "", 0},
      {CaptureMode::screenInstant, true, native_fake::CaptureCall{"", false, false}, kTwoBlocks, "upper\nlower", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(capture_mode_name(c.mode)) + (c.protection ? " with stealth" : " without stealth"));
    // Leaves only this row's call in capture_calls(), so the count of one below is meaningful. The
    // recognition script must come after it, as a reset would discard it.
    native_fake::reset();
    native_fake::script_recognition({c.recognized, std::nullopt});
    host_->protection = c.protection;
    const auto calls_before = host_->window_calls().size();
    timers_->advance(1s);  // a new capture id

    auto reply = capture(c.mode);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->recognized_text, c.text);
    EXPECT_EQ(reply->text_block_count, c.blocks);
    EXPECT_TRUE(reply->capture_id.starts_with("capture-" + std::to_string(::getpid()) + "-"));
    // The id in the reply is the key to the stored capture, so the two must agree for the content
    // to be fetched later.
    EXPECT_EQ(pending_id(), reply->capture_id);

    const auto native = native_fake::capture_calls();
    if (c.native) {
      ASSERT_EQ(native.size(), 1u);
      EXPECT_EQ(native[0].selection, c.native->selection);
      EXPECT_EQ(native[0].interactive, c.native->interactive);
      EXPECT_EQ(std::filesystem::path(native[0].png_path).parent_path(), host_->folder);
    } else {
      EXPECT_TRUE(native.empty());
    }
    // Every capture hides the workspace, and shows it again.
    const std::vector<std::string> expected_window{"visible? main", "hide main", "show main"};
    const auto calls = host_->window_calls();
    // Only the calls of this row are compared. In the second row calls_before is 3 and the record
    // holds 6, so entries 3 to 5 are checked.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(calls_before), calls.end()), expected_window);
    // The image file is deleted on success too; only the recognized text goes into the reply.
    EXPECT_TRUE(screenshots().empty());
    EXPECT_TRUE(slot_free());
  }
  auto reply = capture(CaptureMode::screenInstant);
  ASSERT_TRUE(reply.ok());
  std::string keys;
  // Joining the keys into one string pins their names, their order and their number at once, so an
  // added field, such as the image itself, would fail here.
  const json::Value written = json::to_value(*reply);
  for (const auto& [key, value] : written.items()) keys += key + " ";
  EXPECT_EQ(keys, "captureId captureMs recognizedText textBlockCount postCaptureMs ocrMs ");
}

// Protection picks the route again: the first three rows fail in the native layer, where the tool
// is not used, and the last three in the tool. All must clean up alike and leave the earlier
// pending capture in place.
TEST_F(CaptureCommand, EveryFailureFreesTheSlotShowsTheWorkspaceAndDeletesTheScreenshot) {
  struct Case {
    const char* name;
    bool protection;
    std::vector<std::string> tool;
    std::function<void()> script;
    std::string error;
  };
  const std::string cannot_start = "Could not start screen capture: ";
  // A tool that exits with 1 and one that leaves no image both count as cancelled; only a tool
  // that cannot be started reports the system's error behind the prefix. The overlay's error
  // passes through unchanged, while a recognition error gets a prefix of its own.
  const std::vector<Case> cases = {
      {"no screen permission", true, kWritingTool, [] { native_fake::set_screen_permission(false); },
       "SCREEN_PERMISSION_DENIED"},
      {"the overlay fails", true, kWritingTool,
       [] { native_fake::script_capture({"", "CAPTURE_TIMED_OUT", false}); }, "CAPTURE_TIMED_OUT"},
      {"recognition fails", true, kWritingTool,
       [] { native_fake::script_recognition({std::nullopt, "no data"}); },
       "Could not recognize captured text: no data"},
      {"the tool fails", false, kFailingTool, [] {}, "Screen capture was cancelled"},
      {"the tool leaves no image", false, kSilentTool, [] {}, "Screen capture was cancelled"},
      {"the tool is missing", false, kMissingTool, [] {},
       cannot_start + "No such file or directory (os error 2)"},
  };
  timers_->advance(1s);
  // Stores a pending capture first, so the loop can show that a failed one does not replace or
  // clear it.
  ASSERT_TRUE(capture(CaptureMode::screenInstant).ok());
  const auto previous = pending_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    native_fake::reset();
    // Runs after the reset, which would otherwise wipe what the row has scripted.
    c.script();
    host_->protection = c.protection;
    tool_ = c.tool;
    const auto calls_before = host_->window_calls().size();

    auto reply = capture(CaptureMode::selection);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), c.error);
    const auto calls = host_->window_calls();
    // The same three calls are expected in the permission row, so that refusal also comes after
    // the workspace was hidden and has to bring it back.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(calls_before), calls.end()),
              (std::vector<std::string>{"visible? main", "hide main", "show main"}));
    EXPECT_TRUE(screenshots().empty());
    EXPECT_TRUE(slot_free());
    EXPECT_EQ(pending_id(), previous);
  }
}

// The rows follow the order of the steps: session, window, visibility, hiding. The recorded window
// calls show how far each one got; after a refused hide there is no show, since nothing was
// hidden.
TEST_F(CaptureCommand, StepsBeforeTheCaptureEndItWithTheirError) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> setup;
    std::string error;
    std::vector<std::string> window_calls;
  };
  const std::vector<Case> cases = {
      {"signed out", [](FakeHost& host) { host.account = Err(std::string("AUTH_REQUIRED")); }, "AUTH_REQUIRED", {}},
      {"no workspace", [](FakeHost& host) { host.window_exists = false; }, "the capture window is not available", {}},
      {"visibility unknown", [](FakeHost& host) { host.visible = Err(std::string("no such window")); },
       "no such window", {"visible? main"}},
      {"hiding refused", [](FakeHost& host) { host.hide_result = Err(std::string("hide refused")); }, "hide refused",
       {"visible? main", "hide main"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each row keeps one row's failure and its recorded calls out of the next.
    auto host = std::make_shared<FakeHost>(main_);
    host->folder = host_->folder;
    c.setup(*host);
    auto context = this->context();
    context.host = host;
    auto reply = async::block_on(runtime_, autopilot_capture_content(context, CaptureMode::selection, CaptureWindow::main), 1h);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(host->window_calls(), c.window_calls);
    EXPECT_TRUE(native_fake::capture_calls().empty());
    EXPECT_TRUE(slot_free());
  }
}

// The lone visibility question shows that the window is neither hidden nor shown afterwards: a
// capture must not bring up a window that was off the screen before it.
TEST_F(CaptureCommand, AWorkspaceThatWasNotVisibleStaysHidden) {
  host_->visible = false;
  ASSERT_TRUE(capture(CaptureMode::selection).ok());
  EXPECT_EQ(host_->window_calls(), std::vector<std::string>{"visible? main"});
}

// Settings, above the workspace, must not be in the picture either: every window on the screen is
// hidden, and once the windows beneath have had their moment to draw again the screen is read; they
// come back workspace first, and a window that was not on the screen stays hidden.
TEST_F(CaptureCommand, EveryWindowOnTheScreenIsHiddenForTheCaptureAndShownAgainWorkspaceFirst) {
  // The workspace is last in this list, yet it must be handled first, so the order cannot come
  // from the labels alone.
  host_->labels = {"about", "settings", "main"};
  host_->not_visible = {"about"};
  for (CaptureMode mode : {CaptureMode::selection, CaptureMode::screenInstant}) {
    SCOPED_TRACE(std::string(capture_mode_name(mode)));
    native_fake::reset();
    native_fake::script_recognition({"[]", std::nullopt});
    const auto calls_before = host_->window_calls().size();
    auto context = this->context();
    context.windows_settle = 150ms;
    timers_->advance(1s);
    // Counts the timers already waiting, so that the next one can be recognized as the settle
    // timer. The count is 0 in the first pass and 1 in the second, where the first capture's
    // expiry is still waiting; the code below then waits for 1 and 2 timers.
    std::size_t pending = 0;  // the expiries of earlier pending captures
    while (timers_->wait_for_pending(pending + 1, 0ms)) ++pending;
    auto command = async::spawn_joinable(runtime_, autopilot_capture_content(context, mode, CaptureWindow::main));
    // Once the settle timer is set, hiding is over and the command stands still until the clock
    // moves, so the checks that follow do not race with it.
    ASSERT_TRUE(timers_->wait_for_pending(pending + 1));
    EXPECT_TRUE(native_fake::capture_calls().empty()) << "the screen is read only after the settle";
    const auto hidden = host_->window_calls();
    // The workspace is asked about and hidden before the rest; the others follow in label order,
    // and main is not asked about a second time. "about" gets a question but no hide.
    EXPECT_EQ(std::vector<std::string>(hidden.begin() + static_cast<long>(calls_before), hidden.end()),
              (std::vector<std::string>{"visible? main", "hide main", "visible? about", "visible? settings",
                                        "hide settings"}));
    timers_->advance(150ms);
    ASSERT_TRUE(finish(command).ok());
    const auto calls = host_->window_calls();
    // The windows return in the order they were hidden, not in reverse.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"show main", "show settings"}));
  }
}

// The picture was taken and read, but the reply is still the error from showing the window, and
// the result is not kept as the pending capture.
TEST_F(CaptureCommand, AWorkspaceThatCannotBeShownAgainTurnsTheCaptureIntoItsError) {
  timers_->advance(1s);
  ASSERT_TRUE(capture(CaptureMode::screenInstant).ok());
  const auto previous = pending_id();
  host_->show_result = Err(std::string("show refused"));
  // Gives the second capture a different id, so an unchanged pending id proves that it was not
  // stored.
  timers_->advance(1s);
  auto reply = capture(CaptureMode::selection);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "show refused");
  EXPECT_EQ(pending_id(), previous);
  EXPECT_TRUE(screenshots().empty());
  EXPECT_TRUE(slot_free());
}

TEST_F(CaptureCommand, AHiddenWorkspaceDroppedWithoutRestoreIsShownAgainAndAFailureLogged) {
  // A window abandoned by its owner is shown through a task on the main queue. This posts a marker
  // behind that task and waits for it, so the record can be read afterwards without a race.
  const auto main_thread_done = [&] {
    std::promise<void> reached;
    auto done = reached.get_future();
    EXPECT_TRUE(main_->post([&reached] { reached.set_value(); }).ok());
    done.wait();
  };
  {
    HiddenWindows restored(host_);
    restored.add("main");
    // After a successful restore the destructor has nothing left to do, which the single "show
    // main" below confirms.
    EXPECT_TRUE(restored.restore().ok());
  }
  main_thread_done();
  EXPECT_EQ(host_->window_calls(), std::vector<std::string>{"show main"});  // restored once, not again

  host_->show_result = Err(std::string("show refused"));
  {
    // Goes out of scope with a window still listed, as when a capture is dropped midway. No caller
    // is left to receive the error, so it goes to the log.
    HiddenWindows abandoned(host_);
    abandoned.add("main");
  }
  main_thread_done();
  EXPECT_EQ(host_->window_calls(), (std::vector<std::string>{"show main", "show main"}));
  const auto logged = client_->events_for("native_callback");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "Could not show the window after a capture: show refused");
}

// Waiting makes sense only if the open capture can be ended. Nothing interactive is open here, so
// the command sets no retry timer and sends no cancel to the native layer.
TEST_F(CaptureCommand, ABusySlotWithNothingInteractiveOpenAnswersAtOnce) {
  auto held = slots_->try_claim();
  ASSERT_TRUE(held.ok());
  auto reply = capture(CaptureMode::screenInstant);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "CAPTURE_IN_PROGRESS");
  EXPECT_EQ(timers_->pending(), 0u);
  EXPECT_EQ(native_fake::cancel_calls(), 0);
  EXPECT_TRUE(native_fake::capture_calls().empty());
}

// The second command ends the interactive capture that holds the slot, pauses once and claims
// again. The first must report a plain cancel, whichever of the two kinds it was.
TEST_F(CaptureCommand, ANewRequestEndsAnOpenOverlayOrToolAndProceeds) {
  for (const bool overlay : {true, false}) {
    SCOPED_TRACE(overlay ? "the native overlay" : "the selection tool");
    native_fake::reset();
    host_->protection = overlay;
    tool_ = kWaitingTool;
    // The last value makes the scripted capture stay open until it is cancelled.
    if (overlay) native_fake::script_capture({"", std::nullopt, true});
    auto first = start(CaptureMode::selection);
    if (overlay) {
      ASSERT_TRUE(native_fake::wait_for_blocked_capture(60'000));
    } else {
      // Waits for the .pid file because the job creates the image before it starts the tool: the
      // image alone would not show that the tool is running.
      ASSERT_TRUE(eventually([&] {
        for (const auto& name : screenshots()) {
          if (name.ends_with(".pid")) return true;
        }
        return false;
      }));
    }
    host_->protection = true;  // the second capture goes through the native layer
    // Earlier expiries must not be taken for the retry pause. The first pass starts at 0 and waits
    // for 1 timer; the second starts at 1, left by the first pass, and waits for 2.
    const std::size_t expiries = timers_->pending();
    auto second = start(CaptureMode::screenInstant);

    auto ended = finish(first);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error(), "Screen capture was cancelled");
    ASSERT_TRUE(timers_->wait_for_pending(expiries + 1));
    // One pause is enough, since the first command has already finished and given up the slot.
    timers_->advance(kClaimRetryPause);
    auto proceeded = finish(second);
    ASSERT_TRUE(proceeded.ok()) << proceeded.error();
    EXPECT_EQ(pending_id(), proceeded->capture_id);
    // The job deletes its image but not the .pid file the waiting tool put beside it.
    for (const auto& name : screenshots()) std::filesystem::remove(host_->folder / name);
  }
}

// Two different holders are at work: the test keeps the slot for the whole time, while a tool runs
// outside any job. The command can cancel the tool and therefore starts retrying, but the slot
// does not come free.
TEST_F(CaptureCommand, ASlotThatStaysTakenAfterTheCancelGivesUpAfterFortyRetries) {
  auto held = slots_->try_claim();
  ASSERT_TRUE(held.ok());
  // No job has run yet, so the folder that the tool writes into has to be made here.
  ASSERT_TRUE(ensure_private_folder(host_->folder).ok());
  const auto png = host_->folder / "open.png";
  std::optional<Status> tool_outcome;
  // run_selection_tool blocks until the tool ends, hence the thread. Its outcome is read only
  // after the join below.
  std::thread open_tool([&] { tool_outcome = captures_->run_selection_tool({kWaitingTool}, png); });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(host_->folder / "open.png.pid"); }));

  auto command = start(CaptureMode::screenInstant);
  for (int retry = 0; retry < kClaimRetries; ++retry) {
    // The next pause must be set before the clock moves, or the advance would pass it by and the
    // command would wait for good.
    ASSERT_TRUE(timers_->wait_for_pending(1));
    timers_->advance(kClaimRetryPause);
  }
  auto reply = finish(command);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "CAPTURE_IN_PROGRESS");
  open_tool.join();
  EXPECT_EQ(tool_outcome->error(), "Screen capture was cancelled");
  EXPECT_TRUE(native_fake::capture_calls().empty());
}

TEST_F(CaptureCommand, AnAbandonedClaimIsTakenOverAfterFiveMinutesAndLogged) {
  // The claim stays held by this variable throughout, so the command can get the slot only by
  // taking it over.
  auto abandoned = slots_->try_claim();
  ASSERT_TRUE(abandoned.ok());
  timers_->advance(kAbandonedClaimAge);
  auto reply = capture(CaptureMode::screenInstant);
  ASSERT_TRUE(reply.ok()) << reply.error();
  const auto logged = client_->events_for("native_callback");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "A capture held the slot for 300s; taking it over");
}

// Each claim carries its own id, and letting go frees the slot only if that claim still holds it.
// Otherwise a late holder could free the slot under the capture that replaced it.
TEST(CaptureSlots, ATakenOverClaimFreesNothingWhenItsHolderLetsGo) {
  time::ManualClock clock;
  CaptureSlots slots(clock);
  auto old_claim = slots.try_claim();
  ASSERT_TRUE(old_claim.ok());
  // One nanosecond short of the limit the slot is still refused; at exactly the limit it is taken
  // over.
  clock.advance(kAbandonedClaimAge - 1ns);
  EXPECT_EQ(slots.try_claim().error(), "CAPTURE_IN_PROGRESS");
  clock.advance(1ns);
  auto new_claim = slots.try_claim();
  ASSERT_TRUE(new_claim.ok());
  EXPECT_GT(new_claim->id(), old_claim->id());

  // Copies share one claim, so the slot comes free when the last of them is reset, not the first.
  CaptureSlot job_share = *new_claim;
  old_claim->reset();
  EXPECT_EQ(slots.try_claim().error(), "CAPTURE_IN_PROGRESS");
  new_claim->reset();
  EXPECT_EQ(slots.try_claim().error(), "CAPTURE_IN_PROGRESS");  // the job's share still holds it
  job_share.reset();
  EXPECT_TRUE(slots.try_claim().ok());
}

TEST_F(CaptureCommand, ANewCaptureReplacesThePendingOneWhoseExpiryThenLeavesItAlone) {
  // With the start as 0s, the first capture expires at 600s. The second is taken at 100s and
  // expires at 700s.
  auto first = capture(CaptureMode::screenInstant);
  ASSERT_TRUE(first.ok());
  timers_->advance(100s);
  auto second = capture(CaptureMode::screenInstant);
  ASSERT_TRUE(second.ok());
  ASSERT_NE(first->capture_id, second->capture_id);
  EXPECT_EQ(pending_id(), second->capture_id);

  timers_->advance(500s);  // the first capture's expiry
  // One timer left means that the first expiry has fired and the second's is still waiting.
  EXPECT_TRUE(eventually([&] { return timers_->pending() == 1; }));
  EXPECT_EQ(pending_id(), second->capture_id);
  timers_->advance(100s);  // the second's
  EXPECT_TRUE(eventually([&] { return !pending_id().has_value(); }));
}

// Age is checked before the id: at ten minutes the capture is dropped even for a wrong id, with
// the message for a missing one. A wrong id within the limit leaves it in place for the right
// request.
TEST(PendingCapture, IsTakenOnlyByItsIdAndOnlyWithinTenMinutes) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds age;
    std::string id;
    std::string error;  // empty: taken
    bool left_in_place;
  };
  const std::vector<Case> cases = {
      {"its own id", 599'999ms, "capture-1-2", "", false},
      {"another id", 10s, "capture-1-3", "The captured content does not match this request", true},
      {"ten minutes old", 600s, "capture-1-2", "The captured content is no longer available", false},
      {"ten minutes old, another id", 600s, "capture-1-3", "The captured content is no longer available", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    time::ManualClock clock;
    AutopilotRuntime runtime;
    runtime.pending_capture = PendingCapture{};
    runtime.pending_capture->id = "capture-1-2";
    runtime.pending_capture->captured_at = clock.monotonic();
    // 599'999ms is one millisecond inside the limit; 600s is already too old.
    clock.advance(c.age);
    auto taken = take_pending_capture(runtime, c.id, clock);
    if (c.error.empty()) {
      ASSERT_TRUE(taken.ok());
      EXPECT_EQ(taken->id, "capture-1-2");
    } else {
      EXPECT_EQ(taken.error(), c.error);
    }
    // A successful take also empties the slot, so the same capture cannot be taken twice.
    EXPECT_EQ(runtime.pending_capture.has_value(), c.left_in_place);
  }
  AutopilotRuntime empty;
  EXPECT_EQ(take_pending_capture(empty, "capture-1-2").error(), "The captured content is no longer available");

  // The expiry of a replaced capture leaves its successor alone.
  AutopilotStore store;
  store.with_runtime([](AutopilotRuntime& runtime) {
    runtime.pending_capture = PendingCapture{};
    runtime.pending_capture->id = "capture-1-3";
  });
  const auto pending = [&] { return store.with_runtime([](AutopilotRuntime& r) { return r.pending_capture.has_value(); }); };
  // The expiry names the capture it was set for, and anything else in the slot is left alone.
  expire_pending_capture(store, "capture-1-2");
  EXPECT_TRUE(pending());
  expire_pending_capture(store, "capture-1-3");
  EXPECT_FALSE(pending());
}

// A file goes only if its name starts with "kestro-ai-" and ends with ".png", it is a regular
// file, and it is at least 600s old. The entries each miss one of these conditions or meet them
// all.
TEST(ScreenshotFolder, StaleScreenshotsAreDeletedAndNothingElse) {
  test_support::TempFolder folder;
  time::ManualClock clock;
  const auto set_age = [&](const std::filesystem::path& path, std::chrono::seconds age) {
    const auto when = clock.wall() - age;
    const auto since_epoch = when.time_since_epoch();
    // Access and modification time are set alike, in whole seconds. Dropping the fraction can add
    // just under a second of age, so the 599s file still stays below 600s.
    const timespec times[2] = {
        {static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()), 0},
        {static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()), 0}};
    // Without AT_SYMLINK_NOFOLLOW the time of the link's target would change and the link itself
    // would remain new.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  struct Entry {
    const char* name;
    std::chrono::seconds age;
    bool kept;
  };
  const std::vector<Entry> files = {
      {"kestro-ai-1-2.png", 600s, false}, {"kestro-ai-1-3.png", 599s, true}, {"kestro-ai-.png", 3600s, false},
      {"kestro-ai-1-4.jpg", 3600s, true}, {"other-1-2.png", 3600s, true},
  };
  for (const Entry& file : files) {
    test_support::write_text(folder.path() / file.name, "png");
    set_age(folder.path() / file.name, file.age);
  }
  // Only regular files: a folder and a link named like screenshots stay, and so does the link's target.
  std::filesystem::create_directory(folder.path() / "kestro-ai-dir.png");
  // Aged like a stale screenshot, so that only its type can be what spares it.
  set_age(folder.path() / "kestro-ai-dir.png", 3600s);
  test_support::TempFolder elsewhere;
  test_support::write_text(elsewhere.path() / "target.png", "png");
  // The target is old as well; a purge that followed the link would have a reason to delete it.
  set_age(elsewhere.path() / "target.png", 3600s);
  std::filesystem::create_symlink(elsewhere.path() / "target.png", folder.path() / "kestro-ai-link.png");
  set_age(folder.path() / "kestro-ai-link.png", 3600s);

  purge_stale_screenshots(folder.path(), clock);
  for (const Entry& file : files) EXPECT_EQ(std::filesystem::exists(folder.path() / file.name), file.kept) << file.name;
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "kestro-ai-dir.png"));
  // Asks about the link itself, whereas exists() would follow it to the target.
  EXPECT_TRUE(std::filesystem::is_symlink(folder.path() / "kestro-ai-link.png"));
  EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "target.png"));
}

// A missing folder is created with access for the owner alone. An existing one with wider
// permissions is refused, not tightened, and a link is refused even if it leads to a good folder.
TEST(ScreenshotFolder, OnlyAPrivateFolderOfOursIsUsed) {
  test_support::TempFolder folder;
  const auto made = folder.path() / "captures";
  ASSERT_TRUE(ensure_private_folder(made).ok());
  struct stat info {};
  ASSERT_EQ(::stat(made.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const auto open = folder.path() / "open";
  std::filesystem::create_directory(open);
  // Set explicitly because the process's umask decides what create_directory grants.
  std::filesystem::permissions(open, std::filesystem::perms(0755));
  auto refused = ensure_private_folder(open);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "The screenshot folder is not private: " + open.string());

  const auto link = folder.path() / "link";
  // The target was accepted above, so the refusal can only be due to the link.
  std::filesystem::create_directory_symlink(made, link);
  EXPECT_FALSE(ensure_private_folder(link).ok());
}

TEST_F(CaptureCommand, TheScreenshotIsCreatedNewAndPrivate) {
  // The tool reports the mode of the file it was given, which the job created before starting it.
  host_->protection = false;
  // The mode can be seen only while the job runs, since the image is deleted afterwards. The tool
  // therefore writes it to a neighbouring file that the job leaves behind, and exits with 1 to end
  // the capture there.
  tool_ = {"/bin/sh", "-c", "stat -c %a \"$1\" > \"$1.mode\"; exit 1", "tool"};
  auto reply = capture(CaptureMode::selection);
  ASSERT_FALSE(reply.ok());
  const auto names = screenshots();
  // A single name shows that the image is gone and only the .mode file remains.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("kestro-ai-" + std::to_string(::getpid()) + "-")) << names[0];
  EXPECT_TRUE(names[0].ends_with(".png.mode")) << names[0];
  EXPECT_EQ(test_support::read_text(host_->folder / names[0]), "600\n");
}

// One InteractiveCaptures runs one tool at a time: starting a second kills the first, whose caller
// gets an error that differs from an ordinary cancel.
TEST(SelectionTool, AReplacedToolIsKilledAndReaped) {
  test_support::TempFolder folder;
  const auto first_png = folder.path() / "first.png";
  std::optional<Status> first;
  InteractiveCaptures captures;
  std::thread running([&] { first = captures.run_selection_tool({kWaitingTool}, first_png); });
  // Reads a number instead of testing for the file, because the shell creates the file before echo
  // writes into it.
  ASSERT_TRUE(eventually([&] {
    std::ifstream pid_file(first_png.string() + ".pid");
    int pid = 0;
    return static_cast<bool>(pid_file >> pid);
  }));
  int pid = 0;
  std::ifstream(first_png.string() + ".pid") >> pid;
  ASSERT_GT(pid, 0);

  EXPECT_TRUE(captures.run_selection_tool({kWritingTool}, folder.path() / "second.png").ok());
  running.join();
  EXPECT_EQ(first->error(), "Could not start screen capture: the capture was replaced");
  // Gone, not a zombie: a process that was not reaped still answers signal 0.
  EXPECT_EQ(::kill(pid, 0), -1);
  // ESRCH means that no such process exists; a process we may not signal would give EPERM instead.
  EXPECT_EQ(errno, ESRCH);
  // Both tools have ended, so there is nothing to cancel and the answer is false.
  EXPECT_FALSE(captures.cancel());
}

// The job waits on the tool's end itself (a pidfd), not on a polling interval: a tool that ends
// on its own, long after it started, ends the job with its image. Another area's captures do not
// see the tool.
TEST(SelectionTool, TheJobEndsWhenTheToolEndsByItself) {
  test_support::TempFolder folder;
  const auto png = folder.path() / "chosen.png";
  const auto go = folder.path() / "go";
  // Opening a FIFO for reading blocks until a writer opens it, which holds the tool at a known
  // point without a sleep.
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Starts, says so, waits for the test's word on the FIFO ($1), then writes its image ($2) and ends.
  const SelectionTool chooser{{"/bin/sh", "-c", "echo $$ > \"$2.pid\"; read word < \"$1\"; printf png > \"$2\"", "tool",
                               go.string()}};
  InteractiveCaptures captures;
  // Has no tool of its own; its cancel() must return false while the other object's tool is
  // running.
  InteractiveCaptures elsewhere;
  std::optional<Status> outcome;
  std::thread running([&] { outcome = captures.run_selection_tool(chooser, png); });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(png.string() + ".pid"); }));
  EXPECT_FALSE(elsewhere.cancel());
  // Opening for writing waits for the tool to open its end, so the word cannot be lost. The
  // temporary stream closes with the statement.
  std::ofstream(go) << "now\n";
  running.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->ok()) << outcome->error();
  EXPECT_EQ(test_support::read_text(png), "png");
  // A tool that ended by itself must be forgotten, or a later cancel would claim to have ended
  // something.
  EXPECT_FALSE(captures.cancel());
}

}  // namespace
}  // namespace kestro::capture_answers
