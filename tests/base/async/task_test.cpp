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

asio::awaitable<Result<Result<std::shared_ptr<int>>>> blocking_with_limit(StuckJob job,
                                                                         Duration limit) {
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
