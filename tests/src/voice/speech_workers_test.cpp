// The speech workers' shared machinery: named worker threads, the live-worker count (also after a
// worker panics), the engine registry and the release at exit; and the session's transcript
// channel, whose senders wait while it is full and fail at once when the intake has gone.
#include "src/voice/audio/speech_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <memory>
#include <thread>

#include "base/async/task.h"
#include "src/voice/transcripts/transcript_events.h"
#include "tests/support/eventually.h"

namespace kestro::voice {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

class SpeechWorkersTest : public ::testing::Test {
 protected:
  bool released_within(std::chrono::nanoseconds limit) {
    auto released = async::block_on(runtime, workers->released(limit), 60s);
    return released.ok() && *released;
  }

  async::Runtime runtime{async::RuntimeOptions{.async_threads = 1}};
  std::shared_ptr<SpeechWorkers> workers = std::make_shared<SpeechWorkers>();
};

TEST_F(SpeechWorkersTest, AWorkerRunsOnANamedThreadAndIsCountedWhileItLives) {
  std::atomic<bool> release{false};
  std::string name;
  auto started = spawn_worker(kSegmenterThread, [&] {
    LiveDecoder live(workers);
    name = async::current_thread_name();
    while (!release.load()) std::this_thread::yield();
  });
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(eventually([this] { return workers->live() == 1; }));
  release.store(true);
  EXPECT_FALSE(started->join());
  EXPECT_EQ(name, "kestro-voice-se");  // Linux keeps 15 bytes of a name
  EXPECT_EQ(workers->live(), 0u);
}

TEST_F(SpeechWorkersTest, AWorkerThatPanicsStillLowersTheCountAndItsJoinSaysSo) {
  auto started = spawn_worker(kDecoderThread, [this] {
    LiveDecoder live(workers);
    throw std::runtime_error("worker broke");
  });
  ASSERT_TRUE(started.ok());
  EXPECT_TRUE(started->join());
  EXPECT_EQ(workers->live(), 0u);
  EXPECT_EQ(could_not_start("Resource temporarily unavailable"),
            "Could not start cloud transcription: Resource temporarily unavailable");
}

TEST_F(SpeechWorkersTest, ReleaseBeforeExitStopsEveryEngineAndWaitsForTheirThreads) {
  EXPECT_TRUE(released_within(0s));  // nothing alive: at once

  auto first = new_stop_flag();
  auto second = new_stop_flag();
  std::optional<EngineRegistration> one(std::in_place, workers, first);
  EngineRegistration two(workers, second);
  ASSERT_EQ(workers->engines(), 2u);
  auto worker = [this](StopFlag stop) {
    return [this, stop] {
      LiveDecoder live(workers);
      while (!stop_requested(stop)) std::this_thread::yield();
    };
  };
  auto a = spawn_worker(kSegmenterThread, worker(first));
  auto b = spawn_worker(kDecoderThread, worker(second));
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(eventually([this] { return workers->live() == 2; }));
  EXPECT_TRUE(released_within(60s));
  EXPECT_TRUE(first->load() && second->load());
  a->join();
  b->join();

  // Dropping one registration stops and unlists that engine alone.
  auto third = new_stop_flag();
  {
    EngineRegistration three(workers, third);
    one.reset();
    EXPECT_EQ(workers->engines(), 2u);
  }
  EXPECT_TRUE(third->load());
  EXPECT_EQ(workers->engines(), 1u);
}

TEST_F(SpeechWorkersTest, ReleaseBeforeExitGivesUpAfterItsLimitWhileAWorkerStaysBusy) {
  auto stop = new_stop_flag();
  EngineRegistration registered(workers, stop);
  std::atomic<bool> release{false};
  auto busy = spawn_worker(kDecoderThread, [&] {
    LiveDecoder live(workers);
    while (!release.load()) std::this_thread::yield();  // ignores the stop flag
  });
  ASSERT_TRUE(busy.ok());
  ASSERT_TRUE(eventually([this] { return workers->live() == 1; }));
  EXPECT_FALSE(released_within(20ms));
  EXPECT_TRUE(stop->load());
  release.store(true);
  busy->join();
  EXPECT_TRUE(released_within(0s));
}

TEST_F(SpeechWorkersTest, ExitJoinsTheThreadsThatEndedAndLetsGoOfOneStillRunning) {
  auto stop = new_stop_flag();
  EngineRegistration registered(workers, stop);
  auto ending = workers->start(kSegmenterThread, [this, stop] {
    LiveDecoder live(workers);
    while (!stop_requested(stop)) std::this_thread::yield();
  });
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto busy = workers->start(kDecoderThread, [release] {
    while (!release->load()) std::this_thread::yield();  // ignores the stop
  });
  ASSERT_TRUE(ending.ok() && busy.ok());
  ASSERT_TRUE(eventually([this] { return workers->live() == 1; }));
  EXPECT_TRUE(released_within(60s));
  ASSERT_TRUE(eventually([&] { return ending->ended(); }));
  // Returns without waiting for the busy thread, which is let go rather than left to terminate
  // the process when its handle is dropped.
  EXPECT_EQ(workers->join_or_let_go(), 1u);
  EXPECT_TRUE(ending->released());
  EXPECT_TRUE(busy->released());
  release->store(true);

  // A run still joins its own thread, and the component's later join finds it joined.
  auto run_stop = new_stop_flag();
  auto own = workers->start(kSegmenterThread, [run_stop] {
    while (!stop_requested(run_stop)) std::this_thread::yield();
  });
  ASSERT_TRUE(own.ok());
  run_stop->store(true);
  EXPECT_FALSE(own->join());
  EXPECT_EQ(workers->join_or_let_go(), 0u);
}

asio::awaitable<Status> send_turn(TranscriptSender sender, std::string text) {
  TranscriptEvent event{TranscriptEvent::Turn{std::move(text), std::nullopt, 0, 10, Source::system}};
  co_return co_await sender.send(std::move(event));
}

TEST(TranscriptChannel, AFullChannelHoldsTheSenderUntilTheIntakeTakesOneAndFailsOnceItHasGone) {
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2}};
  auto [sender, intake] = transcript_channel();
  for (std::size_t i = 0; i < kTranscriptChannelCapacity; ++i) {
    ASSERT_TRUE(sender.try_send(TranscriptEvent{TranscriptEvent::Listening{}}).ok());
  }
  auto waiting = async::spawn_joinable(runtime, send_turn(sender, "hello"));
  ASSERT_TRUE(eventually([&] { return intake.waiting_senders() == 1; }));
  ASSERT_TRUE(std::holds_alternative<TranscriptEvent::Listening>(intake.try_recv()->kind));
  EXPECT_TRUE(async::block_on(runtime, waiting.join(), 60s).ok());

  // Full again, with a sender waiting: the intake going fails it at once, and every later send.
  auto blocked = async::spawn_joinable(runtime, send_turn(sender, "again"));
  ASSERT_TRUE(eventually([&] { return intake.waiting_senders() == 1; }));
  { auto gone = std::move(intake); }
  EXPECT_EQ(async::block_on(runtime, blocked.join(), 60s).error(), async::errors::kChannelClosed);
  EXPECT_EQ(async::block_on(runtime, send_turn(sender, "late"), 60s).error(), async::errors::kChannelClosed);
}

}  // namespace
}  // namespace kestro::voice
