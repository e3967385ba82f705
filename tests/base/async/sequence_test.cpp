#include "base/async/sequence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "base/async/time.h"
#include "tests/base/async/async_test_support.h"

namespace kestro::async {
namespace {

using namespace testing;

TEST(Sequence, JobsRunOneAtATimeInTheOrderEachThreadPostedThem) {
  ManualRuntime m;
  Sequence sequence(m.rt, "journal");
  constexpr int kThreads = 4;
  constexpr int kJobs = 250;
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0}, off_sequence{0};
  std::vector<std::pair<int, int>> ran;  // touched only by the jobs
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        bool posted = sequence.post([&, t, i] {
          if (inside.exchange(true)) overlaps.fetch_add(1);
          if (!sequence.is_current()) off_sequence.fetch_add(1);
          std::this_thread::yield();
          ran.emplace_back(t, i);
          inside.store(false);
        });
        if (!posted) std::abort();
      }
    });
  }
  for (auto& poster : posters) poster.join();
  EXPECT_TRUE(sequence.close(kHang));
  EXPECT_FALSE(sequence.is_current());
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(off_sequence.load(), 0);
  ASSERT_EQ(ran.size(), std::size_t{kThreads * kJobs});
  std::vector<int> next(kThreads, 0);
  for (auto [t, i] : ran) {
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
}

enum class SeqEnding { kValue, kOwnError, kThrows };

Result<int> seq_body(SeqEnding ending) {
  switch (ending) {
    case SeqEnding::kValue:
      break;
    case SeqEnding::kOwnError:
      return Err(std::string("DISK_FULL"));
    case SeqEnding::kThrows:
      throw std::runtime_error("torn");
  }
  return 7;
}

asio::awaitable<Result<int>> seq_run(Sequence* sequence, SeqEnding ending) {
  auto body = [ending] { return seq_body(ending); };
  co_return co_await sequence->run(body);
}

TEST(Sequence, RunAndRunSyncAnswerLikeRunBlocking) {
  ManualRuntime m;
  Sequence sequence(m.rt, "journal");
  struct Case {
    SeqEnding ending;
    std::optional<int> value;  // otherwise the error
    const char* error;
  };
  const Case cases[] = {
      {SeqEnding::kValue, 7, nullptr},
      {SeqEnding::kOwnError, std::nullopt, "DISK_FULL"},
      {SeqEnding::kThrows, std::nullopt, "TASK_FAILED: torn"},
  };
  for (bool closed : {false, true}) {
    if (closed) {
      ASSERT_TRUE(sequence.close(kHang));
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.ending)) + (closed ? " closed" : ""));
      Result<int> ran = run(m.rt, seq_run(&sequence, c.ending));
      Result<int> ran_sync = sequence.run_sync([&] { return seq_body(c.ending); });
      for (const Result<int>* r : {&ran, &ran_sync}) {
        if (closed) {
          ASSERT_FALSE(r->ok());
          EXPECT_EQ(r->error(), errors::kSequenceClosed);
        } else if (c.value) {
          ASSERT_TRUE(r->ok()) << r->error();
          EXPECT_EQ(r->value(), *c.value);
        } else {
          ASSERT_FALSE(r->ok());
          EXPECT_EQ(r->error(), c.error);
        }
      }
    }
  }
}

// A job on the sequence (or, without one, on the blocking pool) that returns an error worded like
// the runtime's, or throws.
asio::awaitable<Apart<Result<int>>> run_apart_on(Sequence* sequence, bool throws) {
  auto body = [throws]() -> Result<int> {
    if (throws) throw std::runtime_error("torn");
    return Err(std::string("TASK_FAILED: x"));
  };
  if (sequence) co_return co_await sequence->run_apart(body);
  co_return co_await run_blocking_apart(body);
}

// The job's own answer comes whole, even an error worded like the runtime's; the runtime's
// failure comes apart from it, with a code.
TEST(Sequence, RunApartKeepsTheJobsOwnErrorApartFromTheRuntimesFailure) {
  ManualRuntime m;
  Sequence sequence(m.rt, "journal");
  for (Sequence* on : {&sequence, static_cast<Sequence*>(nullptr)}) {
    SCOPED_TRACE(on ? "Sequence::run_apart" : "run_blocking_apart");
    Apart<Result<int>> own = run(m.rt, run_apart_on(on, false));
    ASSERT_TRUE(own.ok()) << own.error().message;
    ASSERT_FALSE(own->ok());
    EXPECT_EQ(own->error(), "TASK_FAILED: x");

    Apart<Result<int>> threw = run(m.rt, run_apart_on(on, true));
    ASSERT_FALSE(threw.ok());
    EXPECT_EQ(threw.error().code, RuntimeFailure::kFailed);
    EXPECT_EQ(threw.error().message, "TASK_FAILED: torn");
  }
  ASSERT_TRUE(sequence.close(kHang));
  Apart<Result<int>> closed = run(m.rt, run_apart_on(&sequence, false));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().code, RuntimeFailure::kClosed);
  EXPECT_EQ(closed.error().message, errors::kSequenceClosed);
}

TEST(Sequence, RunSyncOnTheSequenceItselfIsRefused) {
  ManualRuntime m;
  Sequence sequence(m.rt, "journal");
  bool outer_ran = false;
  auto nested = sequence.run_sync([&] {
    outer_ran = true;
    return sequence.run_sync([] { return 1; });  // answers at once
  });
  EXPECT_TRUE(outer_ran);
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error(), errors::kRunSyncOnSequence);
}

asio::awaitable<Result<void>> seq_record_within(Sequence* sequence, std::vector<std::string>* log,
                                                Duration limit) {
  auto body = [log] { log->push_back("abandoned"); };
  co_return co_await timeout(limit, sequence->run(body));
}

TEST(Sequence, AnAbandonedRunStillRunsItsJobInItsTurn) {
  ManualRuntime m;
  Sequence sequence(m.rt, "journal");
  std::vector<std::string> log;  // touched only by the jobs
  std::latch release(1);
  sequence.post([&] {
    release.wait();
    log.push_back("first");
  });
  auto abandoned = start(m.rt, seq_record_within(&sequence, &log, 1s));
  // The race started its branches in order: the job is queued before the limit's timer.
  ASSERT_TRUE(m.timers->wait_for_pending(1));
  sequence.post([&] { log.push_back("last"); });
  m.timers->advance(1s);
  EXPECT_EQ(get(abandoned).error(), errors::kTimedOut);
  release.count_down();
  ASSERT_TRUE(sequence.close(kHang));
  EXPECT_EQ(log, (std::vector<std::string>{"first", "abandoned", "last"}));
}

TEST(Sequence, PostAfterQueuesAtItsTimeAndCloseDropsItButDrainsTheQueue) {
  ManualRuntime m;
  Sequence sequence(m.rt, "journal");
  std::vector<std::string> log;  // touched only by the jobs
  ASSERT_TRUE(sequence.post_after(10s, [&] { log.push_back("timer"); }));
  m.timers->advance(10s - 1ns);
  ASSERT_TRUE(sequence.run_sync([&] { log.push_back("before"); }).ok());
  m.timers->advance(1ns);
  ASSERT_TRUE(sequence.run_sync([&] { log.push_back("after"); }).ok());
  EXPECT_EQ(log, (std::vector<std::string>{"before", "timer", "after"}));

  // A job blocks the queue; close waits for what is queued, drops what is delayed.
  log.clear();
  std::latch release(1);
  sequence.post([&] {
    release.wait();
    log.push_back("blocking");
  });
  sequence.post([&] { log.push_back("queued"); });
  ASSERT_TRUE(sequence.post_after(5s, [&] { log.push_back("delayed"); }));
  EXPECT_FALSE(sequence.close(20ms));  // the first job is still blocked
  EXPECT_EQ(m.timers->pending(), 0u);
  EXPECT_FALSE(sequence.post([&] { log.push_back("refused"); }));
  EXPECT_FALSE(sequence.post_after(1s, [&] { log.push_back("refused"); }));
  release.count_down();
  EXPECT_TRUE(sequence.close(kHang));
  m.timers->advance(5s);
  EXPECT_EQ(log, (std::vector<std::string>{"blocking", "queued"}));
}

TEST(Sequence, TryRunNowRunsOnlyOnAnIdleSequenceAndJobsPostedMeanwhileFollow) {
  ManualRuntime m;
  Sequence sequence(m.rt, "journal");
  SequenceChecker checker(sequence);
  std::vector<std::string> log;  // touched only by the jobs

  // Idle: the job runs at once, on this thread, as a job of the sequence; a job posted meanwhile
  // runs after it.
  const std::thread::id caller = std::this_thread::get_id();
  auto ran = sequence.try_run_now([&] {
    KESTRO_ON_SEQUENCE(checker);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_TRUE(sequence.post([&] { log.push_back("posted"); }));
    log.push_back("now");
    return 7;
  });
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(**ran, 7);
  ASSERT_TRUE(sequence.run_sync([] {}).ok());  // behind the posted job
  EXPECT_EQ(log, (std::vector<std::string>{"now", "posted"}));

  // A job running or queued, or a closed sequence: refused without waiting.
  std::latch release(1);
  ASSERT_TRUE(sequence.post([&] { release.wait(); }));
  EXPECT_FALSE(sequence.try_run_now([&] { log.push_back("refused"); }).has_value());
  release.count_down();
  // The pool job that ran the queue lets the sequence go just after its last job answered.
  std::optional<Result<int>> thrown;
  const auto give_up = std::chrono::steady_clock::now() + kHang;
  while (!thrown && std::chrono::steady_clock::now() < give_up) {
    thrown = sequence.try_run_now([]() -> int { throw std::runtime_error("boom"); });
    std::this_thread::yield();
  }
  ASSERT_TRUE(thrown.has_value());
  EXPECT_EQ(thrown->error(), "TASK_FAILED: boom");
  EXPECT_TRUE(sequence.close(kHang));
  EXPECT_FALSE(sequence.try_run_now([&] { log.push_back("refused"); }).has_value());
  EXPECT_EQ(log, (std::vector<std::string>{"now", "posted"}));
}

TEST(SequenceDeathTest, TouchingItsStateOffTheSequenceStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ManualRuntime m;
  Sequence sequence(m.rt, "journal");
  SequenceChecker checker(sequence);
  EXPECT_TRUE(sequence.run_sync([&] { KESTRO_ON_SEQUENCE(checker); }).ok());
  EXPECT_DEATH(KESTRO_ON_SEQUENCE(checker),
               "kestro: .*sequence_test.cpp:[0-9]+ touched the state of sequence journal off it");
}

// Test runners turn the checks on; the application, which never does, lets the touch pass.
TEST(SequenceDeathTest, ChecksAreOnInTestsAndOffOtherwise) {
  EXPECT_TRUE(sequence_checks());
  ManualRuntime m;
  Sequence sequence(m.rt, "journal");
  SequenceChecker checker(sequence);
  set_sequence_checks(false);
  KESTRO_ON_SEQUENCE(checker);
  set_sequence_checks(true);
}

}  // namespace
}  // namespace kestro::async
