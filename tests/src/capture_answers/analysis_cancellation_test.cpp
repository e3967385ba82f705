// The running analysis: cancelled by the cancel command (and sign-out), by a newer analysis, and
// left alone once it ended.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "base/async/oneshot.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "src/capture_answers/analysis_cancellation.h"

namespace kestro::capture_answers {
namespace {

using namespace std::chrono_literals;

// An analysis that tells when it runs (so it is registered by then) and answers the capture id it
// is handed.
asio::awaitable<Result<ai::CaptureBatch>> analysis(std::shared_ptr<std::promise<void>> started,
                                                   async::OneshotReceiver<std::string> finish) {
  started->set_value();
  auto received = co_await finish.recv();
  if (!received.ok()) co_return Err(received.error());
  ai::CaptureBatch batch;
  batch.capture_id = *received;
  co_return batch;
}

class AnalysisCancellation : public ::testing::Test {
 protected:
  struct Running {
    async::JoinHandle<Result<ai::CaptureBatch>> handle;
    async::OneshotSender<std::string> finish;
  };

  // Starts an analysis of `capture_id` and returns once it is registered.
  Running start(const std::string& capture_id) {
    auto started = std::make_shared<std::promise<void>>();
    auto registered = started->get_future();
    auto [finish, finished] = async::oneshot<std::string>();
    auto handle = async::spawn_joinable(
        runtime_, run_cancellable_analysis(slot_, capture_id, analysis(started, std::move(finished))));
    EXPECT_EQ(registered.wait_for(10s), std::future_status::ready);
    return {std::move(handle), std::move(finish)};
  }

  Result<ai::CaptureBatch> outcome(Running& running) { return async::block_on(runtime_, running.handle.join(), 10s); }

  async::Runtime runtime_;
  std::shared_ptr<RunningAnalysis> slot_ = std::make_shared<RunningAnalysis>();
};

TEST_F(AnalysisCancellation, ACancelEndsTheRunningAnalysisAndOnlyThatOne) {
  EXPECT_FALSE(slot_->cancel()) << "nothing runs";

  Running running = start("capture-1");
  EXPECT_TRUE(slot_->cancel());
  auto cancelled = outcome(running);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "Analysis was cancelled");
  EXPECT_FALSE(slot_->cancel()) << "the slot was emptied by the first cancel";
}

TEST_F(AnalysisCancellation, AFinishedAnalysisLeavesNothingToCancel) {
  Running running = start("capture-1");
  ASSERT_TRUE(running.finish.send("capture-1").ok());
  auto finished = outcome(running);
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_EQ(finished->capture_id, "capture-1");
  EXPECT_FALSE(slot_->cancel());
}

TEST_F(AnalysisCancellation, ANewerAnalysisCancelsTheOlderAndStaysCancellable) {
  Running older = start("capture-1");
  Running newer = start("capture-2");
  auto replaced = outcome(older);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), "Analysis was cancelled");
  // The older analysis has ended by now, and its end left the newer one registered.
  EXPECT_TRUE(slot_->cancel());
  auto cancelled = outcome(newer);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "Analysis was cancelled");
}

TEST_F(AnalysisCancellation, AnOlderRegistrationEndingLateLeavesTheNewerOne) {
  auto older = RunningAnalysis::register_analysis(slot_, "capture-1");
  auto newer = std::make_unique<RunningAnalysis::Registration>(RunningAnalysis::register_analysis(slot_, "capture-2"));
  EXPECT_TRUE(older.signal().has_changed()) << "the newer registration raised the older signal";
  { auto ended = std::move(older); }
  EXPECT_FALSE(newer->signal().has_changed());
  EXPECT_TRUE(slot_->cancel()) << "the newer registration is still in the slot";
  EXPECT_TRUE(newer->signal().has_changed());
}

}  // namespace
}  // namespace kestro::capture_answers
