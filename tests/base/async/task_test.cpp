#include "base/async/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/async/main_executor.h"
#include "base/async/notify.h"
#include "base/async/time.h"
#include "tests/base/async/async_test_support.h"

namespace kestro::async {
namespace {

using namespace testing;

asio::awaitable<Result<int>> join_twice(JoinHandle<int>* handle, Result<int>* second) {
  Result<int> first = co_await handle->join();
  *second = co_await handle->join();
  co_return first;
}

TEST(JoinHandle, JoinGivesTheValueOnceAndIsFinishedAfterwards) {
  ManualRuntime m;
  Notify notify;
  auto handle = spawn_joinable(m.rt, notified_value(&notify, 11));
  EXPECT_FALSE(handle.is_finished());
  notify.notify_one();
  Result<int> second = Err("unset");
  auto first = run(m.rt, join_twice(&handle, &second));
  EXPECT_EQ(first.value(), 11);
  EXPECT_TRUE(handle.is_finished());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), errors::kTaskAlreadyJoined);
}

TEST(JoinHandle, CancelEndsASuspendedTaskWithoutLeavingItsWaiterBehind) {
  ManualRuntime m;
  Notify notify;
  auto handle = spawn_joinable(m.rt, notified_value(&notify, 1));
  wait_until([&] { return notify.waiting() == 1; });
  handle.cancel();
  auto r = run(m.rt, handle.join());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), errors::kTaskCancelled);
  EXPECT_EQ(notify.waiting(), 0u);
  // The cancelled waiter took nothing: a later notification is stored for the next waiter.
  notify.notify_one();
  EXPECT_EQ(run(m.rt, notified_value(&notify, 2)), 2);
}

asio::awaitable<void> busy_then_sleep(std::atomic<bool>* running, std::atomic<bool>* release) {
  running->store(true);
  while (!release->load()) std::this_thread::yield();  // busy: no suspension point
  co_await sleep(1h);
}

TEST(JoinHandle, CancelTakesEffectAtTheNextSuspensionPoint) {
  ManualRuntime m;
  std::atomic<bool> running{false}, release{false};
  auto handle = spawn_joinable(m.rt, busy_then_sleep(&running, &release));
  wait_until([&] { return running.load(); });
  handle.cancel();
  release = true;
  auto r = run(m.rt, handle.join());
  EXPECT_EQ(r.error(), errors::kTaskCancelled);
  EXPECT_EQ(m.timers->pending(), 0u);  // the sleep was never started
}

asio::awaitable<int> fail_with(std::string text) {
  co_await asio::post(asio::use_awaitable);
  throw std::runtime_error(text);
}

TEST(JoinHandle, ExceptionBecomesTaskFailedAndIsReportedWhenNobodyCanJoin) {
  std::mutex mutex;
  std::vector<std::string> reports;
  Runtime rt({.async_threads = 2, .on_task_failure = [&](const std::string& what) {
                std::lock_guard lock(mutex);
                reports.push_back(what);
              }});
  auto handle = spawn_joinable(rt, fail_with("bad record"));
  auto r = run(rt, handle.join());
  EXPECT_EQ(r.error(), "TASK_FAILED: bad record");
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(reports.empty());  // the joiner saw it
  }
  { auto dropped = spawn_joinable(rt, fail_with("lost record")); }
  wait_until([&] {
    std::lock_guard lock(mutex);
    return !reports.empty();
  });
  std::lock_guard lock(mutex);
  EXPECT_EQ(reports, std::vector<std::string>{"TASK_FAILED: lost record"});
}

// A blocking job that waits for the test and records that it ran to its end. Its value is a
// shared object, so the test can see when the value is released.
struct StuckJob {
  std::shared_ptr<std::latch> release = std::make_shared<std::latch>(1);
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<int> value = std::make_shared<int>(42);
};

asio::awaitable<Result<std::shared_ptr<int>>> blocking_with_limit(StuckJob job, Duration limit) {
  auto body = [job] {
    job.release->wait();
    job.finished->store(true);
    return job.value;
  };
  co_return co_await timeout(limit, run_blocking(body));
}

TEST(RunBlocking, CallerAbandonsStuckWorkAtItsLimitAndTheResultIsDropped) {
  ManualRuntime m;
  StuckJob job;
  auto pending = start(m.rt, blocking_with_limit(job, 10s));
  ASSERT_TRUE(m.timers->wait_for_pending(1));
  m.timers->advance(10s);
  auto r = get(pending);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), errors::kTimedOut);
  EXPECT_FALSE(job.finished->load());  // returned while the job is still blocked

  job.release->count_down();
  wait_until([&] { return job.finished->load(); });
  // The job's value went nowhere: only the test and the job's own captures hold it, and the
  // captures go when the job is destroyed.
  wait_until([&] { return job.value.use_count() == 1; });
}

asio::awaitable<Result<int>> blocking_throws() {
  auto body = []() -> int { throw std::runtime_error("no such file"); };
  co_return co_await run_blocking(body);
}

TEST(RunBlocking, ExceptionOfTheJobIsReturnedAsTaskFailed) {
  ManualRuntime m;
  EXPECT_EQ(run(m.rt, blocking_throws()).error(), "TASK_FAILED: no such file");
}

// ---- Work that returns a Result: one Result back

enum class Ending { kValue, kOwnError, kThrows };

// A body that fails as Result<T, E>, with its own error code (an E made from "DISK_FULL").
template <class E>
Result<int, E> body_ending(Ending ending) {
  switch (ending) {
    case Ending::kValue:
      break;
    case Ending::kOwnError:
      return Err(E(std::string("DISK_FULL")));
    case Ending::kThrows:
      throw std::runtime_error("torn");
  }
  return 7;
}

template <class E>
asio::awaitable<Result<int, E>> coroutine_ending(Ending ending) {
  co_await asio::post(asio::use_awaitable);
  co_return body_ending<E>(ending);
}

template <class E>
asio::awaitable<Result<int, E>> via_run_blocking(Ending ending) {
  auto body = [ending] { return body_ending<E>(ending); };
  co_return co_await run_blocking(body);
}

template <class E>
asio::awaitable<Result<int, E>> via_run_on_main(Ending ending) {
  auto body = [ending] { return body_ending<E>(ending); };
  co_return co_await run_on_main(body);
}

template <class E>
asio::awaitable<Result<int, E>> via_join(Ending ending) {
  Runtime& runtime = runtime_of(co_await asio::this_coro::executor);
  auto handle = spawn_joinable(runtime, coroutine_ending<E>(ending));
  co_return co_await handle.join();
}

template <class E>
asio::awaitable<Result<int, E>> via_timeout(Ending ending) {
  co_return co_await timeout(1h, coroutine_ending<E>(ending));
}

// An error type of its own, made from a text as the runtime's failures are.
struct Coded {
  explicit Coded(std::string text) : text(std::move(text)) {}
  std::string text;
};

asio::awaitable<Result<int, Coded>> via_notified(Notify* notify) {
  co_await notify->notified();
  co_return 1;
}

TEST(AsResult, WorkReturningAResultGivesThatResultWithTheRuntimesFailureAsItsError) {
  ManualRuntime m;
  auto main = std::make_shared<ThreadMainExecutor>();
  m.rt.set_main_executor(main);
  struct Way {
    const char* name;
    asio::awaitable<Result<int>> (*plain)(Ending);
    asio::awaitable<Result<int, Coded>> (*coded)(Ending);
    bool catches_exceptions;  // timeout passes an exception on; the others answer TASK_FAILED
  };
  const Way ways[] = {
      {"run_blocking", via_run_blocking<std::string>, via_run_blocking<Coded>, true},
      {"run_on_main", via_run_on_main<std::string>, via_run_on_main<Coded>, true},
      {"join", via_join<std::string>, via_join<Coded>, true},
      {"timeout", via_timeout<std::string>, via_timeout<Coded>, false},
  };
  struct Case {
    Ending ending;
    std::optional<int> value;  // otherwise the error text
    const char* error;
  };
  const Case cases[] = {
      {Ending::kValue, 7, nullptr},
      {Ending::kOwnError, std::nullopt, "DISK_FULL"},
      {Ending::kThrows, std::nullopt, "TASK_FAILED: torn"},
  };
  for (const Way& way : ways) {
    for (const Case& c : cases) {
      if (c.ending == Ending::kThrows && !way.catches_exceptions) continue;
      SCOPED_TRACE(std::string(way.name) + " ending " + std::to_string(static_cast<int>(c.ending)));
      Result<int> plain = run(m.rt, way.plain(c.ending));
      Result<int, Coded> coded = run(m.rt, way.coded(c.ending));
      if (c.value) {
        ASSERT_TRUE(plain.ok()) << plain.error();
        EXPECT_EQ(plain.value(), *c.value);
        ASSERT_TRUE(coded.ok()) << coded.error().text;
        EXPECT_EQ(coded.value(), *c.value);
      } else {
        ASSERT_FALSE(plain.ok());
        EXPECT_EQ(plain.error(), c.error);
        ASSERT_FALSE(coded.ok());
        EXPECT_EQ(coded.error().text, c.error);
      }
    }
  }

  // From an OS thread, block_on answers the same way; so does a limit that passes.
  EXPECT_EQ(block_on(m.rt, coroutine_ending<std::string>(Ending::kValue), 5s).value(), 7);
  EXPECT_EQ(block_on(m.rt, coroutine_ending<std::string>(Ending::kOwnError), 5s).error(), "DISK_FULL");
  Notify never;
  Result<int, Coded> timed_out = Err(Coded("unset"));
  std::thread waiter([&] { timed_out = block_on(m.rt, via_notified(&never), 5s); });
  ASSERT_TRUE(m.timers->wait_for_pending(1));
  m.timers->advance(5s);
  waiter.join();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().text, errors::kTimedOut);
}

asio::awaitable<int> block_on_from_worker(Runtime* rt) {
  auto inner = block_on(*rt, notified_value(nullptr, 0), 1s);
  co_return inner.ok() ? 0 : (inner.error() == errors::kBlockOnWorker ? 1 : 2);
}

TEST(BlockOn, WaitsFromAnOsThreadWithinItsLimit) {
  ManualRuntime m;
  Notify notify;
  notify.notify_one();
  EXPECT_EQ(block_on(m.rt, notified_value(&notify, 9), 5s).value(), 9);

  // Nothing comes: the limit passes on the runtime's timers and the work is cancelled.
  Result<int> timed_out = Err("unset");
  std::thread waiter([&] { timed_out = block_on(m.rt, notified_value(&notify, 9), 5s); });
  ASSERT_TRUE(m.timers->wait_for_pending(1));
  m.timers->advance(5s);
  waiter.join();
  EXPECT_EQ(timed_out.error(), errors::kTimedOut);
  EXPECT_EQ(notify.waiting(), 0u);

  // On an asynchronous worker it would deadlock: refused.
  EXPECT_EQ(run(m.rt, block_on_from_worker(&m.rt)), 1);
}

}  // namespace
}  // namespace kestro::async
