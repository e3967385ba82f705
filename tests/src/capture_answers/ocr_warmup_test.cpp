// The OCR warm-up: how a worker run ends, the two attempts with their pause, the stop at exit, and
// the recognition level of captures before and after a successful warm-up. The workers are small
// shell commands standing in for the application's own executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/timers.h"
#include "base/time/clock.h"
#include "native/fake/fake_native.h"
#include "src/capture_answers/linux_capture.h"
#include "src/capture_answers/ocr_warmup.h"
#include "src/capture_answers/ocr_warmup_worker.h"
#include "src/telemetry/recording_client.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace kestro::capture_answers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

WorkerCommand shell_worker(std::string script, std::vector<std::string> more = {}) {
  WorkerCommand command{"/bin/sh", {"-c", std::move(script)}};
  for (auto& arg : more) command.args.push_back(std::move(arg));
  return command;
}

TEST(OcrWarmupWorker, AWorkerRunEndsWithItsOutcome) {
  struct Case {
    const char* name;
    WorkerCommand command;
    std::chrono::milliseconds limit;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"status 0", shell_worker("exit 0"), 10s, ""},
      {"another status", shell_worker("exit 3"), 10s, "OCR warm-up worker exited with exit status: 3"},
      {"killed by a signal", shell_worker("kill -KILL $$"), 10s, "OCR warm-up worker exited with signal: 9 (SIGKILL)"},
      {"past its limit", shell_worker("exec sleep 30"), 100ms, "OCR warm-up worker timed out"},
      {"no such program", WorkerCommand{"/nonexistent/kestro", {}}, 10s,
       "Could not start OCR warm-up worker: No such file or directory (os error 2)"},
  };
  WarmupWorker worker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status run = worker.run(c.command, c.limit);
    EXPECT_EQ(run.ok() ? std::string() : run.error(), c.error);
  }
}

// The worker leads a process group of its own: Ctrl+C in the terminal the application was started
// from reaches the application, whose exit stops the worker, and not the worker itself, which
// would die of it as of a failure.
TEST(OcrWarmupWorker, TheWorkerIsOutOfReachOfTheTerminalsSignals) {
  WarmupWorker worker;
  const Status run = worker.run(shell_worker(R"(read -r _ _ _ _ group _ < /proc/$$/stat; test "$group" = "$$")"), 10s);
  EXPECT_TRUE(run.ok()) << run.error();
}

TEST(OcrWarmupWorker, OnlyTheOneSwitchAloneStartsTheWorkerMode) {
  const std::string on = "--kestro-ocr-warmup-worker";
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"kestro", on}, true},         {{"kestro"}, false},
      {{"kestro", on, on}, false},    {{"kestro", "kestro://billing/callback", on}, false},
      {{"kestro", on + "="}, false},  {{"kestro", "-" + on}, false},
  };
  for (const auto& [args, requested] : cases) EXPECT_EQ(ocr_warmup_worker_requested(args), requested) << args.back();
}

class OcrWarmup : public ::testing::Test {
 protected:
  void SetUp() override { native_fake::reset(); }

  // Starts workers from `script`, one command per attempt, counting the attempts.
  void use(std::vector<WorkerCommand> script) {
    WarmupOptions options;
    options.command = [this, script]() -> Result<WorkerCommand> {
      const std::size_t attempt = attempts_.fetch_add(1);
      return script.at(std::min(attempt, script.size() - 1));
    };
    options.clock = &clock_;
    options.ended = [this] { ended_.fetch_add(1); };
    warmup_.use_workers(runtime_, options);
  }

  // A capture of a scripted recognition: whether it asked for the fast level.
  bool captures_fast() {
    native_fake::script_recognition({"[]", std::nullopt});
    const fs::path png = folder_.path() / "capture.png";
    test_support::write_text(png, "png");
    (void)recognize_screenshot({png, CaptureMode::screen, false, 0s, 0s}, warmup_, recognition_, clock_);
    return native_fake::recognition_calls().back().fast;
  }

  std::vector<std::string> logged() const {
    std::vector<std::string> messages;
    for (const auto& event : client_->events_for("native_callback")) messages.push_back(event.message);
    return messages;
  }

  // The breadcrumbs of `category`, without the envelope the performance log adds.
  std::vector<std::string> crumbs(std::string_view category) const {
    std::vector<std::string> out;
    for (const auto& crumb : client_->breadcrumbs()) {
      if (crumb.category != category) continue;
      json::Value data = crumb.data;
      for (const char* key : {"processId", "appVersion", "buildMode"}) data.erase(key);
      out.push_back(json::write_compact(data));
    }
    return out;
  }

  std::shared_ptr<telemetry::RecordingClient> client_ = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard installed_{client_};
  test_support::TempFolder folder_;
  time::ManualClock clock_;
  std::shared_ptr<async::ManualTimers> timers_ = std::make_shared<async::ManualTimers>(clock_);
  async::Runtime runtime_{async::RuntimeOptions{.timers = timers_}};
  std::atomic<std::size_t> attempts_{0};
  // How often the warm-up said it had ended.
  std::atomic<int> ended_{0};
  // The events reach telemetry through a log that was never set up.
  std::shared_ptr<PerformanceLog> log_ = std::make_shared<PerformanceLog>();
  WarmupWorker warmup_{performance_sink(log_)};
  TextRecognition recognition_{performance_sink(log_)};
};

TEST_F(OcrWarmup, ASecondAttemptFollowsAFailedOneAfterThePauseAndSwitchesCapturesToAccurate) {
  use({shell_worker("exit 1"), shell_worker("exit 0")});
  EXPECT_TRUE(warmup_.schedule_text_recognition_warm_up());
  EXPECT_FALSE(warmup_.schedule_text_recognition_warm_up()) << "the fallback after the workspace: one task only";

  // The first attempt fails; the task then waits on the timers.
  ASSERT_TRUE(timers_->wait_for_pending(1));
  EXPECT_EQ(attempts_.load(), 1u);
  EXPECT_TRUE(captures_fast());
  timers_->advance(60s - 1ms);
  EXPECT_EQ(attempts_.load(), 1u);
  EXPECT_TRUE(captures_fast());
  EXPECT_EQ(ended_.load(), 0) << "a failed attempt with another to come is no end";
  timers_->advance(1ms);
  ASSERT_TRUE(test_support::eventually([&] { return warmup_.warmed_up(); }));
  EXPECT_EQ(attempts_.load(), 2u);
  EXPECT_FALSE(captures_fast());
  ASSERT_TRUE(test_support::eventually([&] { return ended_.load() == 1; }));

  const std::string event = R"({"schemaVersion":1,"eventType":"ocr_warmup","profile":"screen-text-code-v2-worker",)"
                            R"("executionMode":"child_process","timestampUnixMs":1700000060000,"durationMs":0,)"
                            R"("workerQueueMs":0,"attempt":)";
  std::vector<std::string> warmups;
  for (const std::string& crumb : crumbs("ai.performance")) {
    if (crumb.find("ocr_warmup") != std::string::npos) warmups.push_back(crumb);
  }
  EXPECT_EQ(warmups, (std::vector<std::string>{
                         R"({"schemaVersion":1,"eventType":"ocr_warmup","profile":"screen-text-code-v2-worker",)"
                         R"("executionMode":"child_process","timestampUnixMs":1700000000000,"durationMs":0,)"
                         R"("workerQueueMs":0,"attempt":1,"status":"error"})",
                         event + R"(2,"status":"ok"})"}));
  EXPECT_EQ(crumbs("ocr.warmup"), (std::vector<std::string>{R"({"durationMs":0,"ok":false,"attempt":1})",
                                                            R"({"durationMs":0,"ok":true,"attempt":2})"}));
  const auto messages = logged();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "OCR warm-up attempt 1 failed: OCR warm-up worker exited with exit status: 1");
}

TEST_F(OcrWarmup, TheWarmUpEndsAfterItsLastFailedAttempt) {
  use({shell_worker("exit 1")});
  ASSERT_TRUE(warmup_.schedule_text_recognition_warm_up());
  ASSERT_TRUE(timers_->wait_for_pending(1));
  timers_->advance(60s);
  ASSERT_TRUE(test_support::eventually([&] { return ended_.load() == 1; }));
  EXPECT_EQ(attempts_.load(), 2u);
  EXPECT_FALSE(warmup_.warmed_up());
}

TEST_F(OcrWarmup, AStopDuringThePauseLeavesTheSecondAttemptUnmade) {
  use({shell_worker("exit 1")});
  ASSERT_TRUE(warmup_.schedule_text_recognition_warm_up());
  ASSERT_TRUE(timers_->wait_for_pending(1));
  warmup_.stop();  // returns once the task has ended
  timers_->advance(10min);
  EXPECT_EQ(attempts_.load(), 1u);
  EXPECT_FALSE(warmup_.warmed_up());
  EXPECT_TRUE(captures_fast());
  EXPECT_EQ(ended_.load(), 0) << "an exit is no end of the warm-up";
}

TEST_F(OcrWarmup, AStopKillsTheRunningWorkerAndNoneStartsAfterIt) {
  const fs::path marker = folder_.path() / "started";
  use({shell_worker(R"(: > "$0"; exec sleep 30)", {marker.string()})});
  ASSERT_TRUE(warmup_.schedule_text_recognition_warm_up());
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(marker); }));
  EXPECT_EQ(warmup_.run(shell_worker("exit 0"), 10s).error(), "OCR warm-up worker is stopped or already running");

  // An attempt the exit stopped is no failure: nothing on standard error, no report, no event.
  ::testing::internal::CaptureStderr();
  warmup_.stop();  // waits a little for the attempt to tell its outcome, not for ever
  EXPECT_TRUE(warmup_.stopped());
  ASSERT_TRUE(test_support::eventually([&] { return warmup_.idle(); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(logged(), std::vector<std::string>{});
  EXPECT_EQ(crumbs("ocr.warmup"), std::vector<std::string>{});
  for (const std::string& crumb : crumbs("ai.performance")) EXPECT_EQ(crumb.find("ocr_warmup"), std::string::npos) << crumb;
  EXPECT_EQ(warmup_.run(shell_worker("exit 0"), 10s).error(), "OCR warm-up worker is stopped or already running");
  EXPECT_EQ(attempts_.load(), 1u);
  EXPECT_FALSE(warmup_.warmed_up());
  EXPECT_EQ(ended_.load(), 0);
}

}  // namespace
}  // namespace kestro::capture_answers
