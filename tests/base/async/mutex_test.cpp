/*
 * Checks two locks that coroutines wait for: that waiters are served in arrival order, that an OS
 * thread can queue beside tasks, and that an exception, but not a cancellation, leaves the lock
 * marked as poisoned. The small coroutines take the lock and then finish, park or throw, while the
 * test thread drives them. Before each step that depends on a parked task, the test polls a
 * waiting() count, so the outcome does not hang on which worker runs first.
 */
#include "base/async/mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "base/async/notify.h"
#include "base/async/race.h"
#include "base/async/task.h"
#include "base/async/time.h"
#include "tests/base/async/async_test_support.h"

namespace kestro::async {
namespace {

using namespace testing;

asio::awaitable<void> lock_and_log(FifoLock* lock, std::vector<int>* log, int id) {
  // The guard lives until the coroutine ends, so the lock itself protects the plain vector even
  // though tasks run on several workers.
  auto guard = co_await lock->lock();
  log->push_back(id);  // under the lock
}

TEST(Mutex, WaitersGetTheLockInArrivalOrderEvenWhenSomeAreCancelled) {
  ManualRuntime m;
  FifoLock lock;
  std::vector<int> log;
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  std::vector<JoinHandle<void>> waiters;
  for (int id = 0; id < 50; ++id) {
    waiters.push_back(spawn_joinable(m.rt, lock_and_log(&lock, &log, id)));
    // Each task must be queued before the next is spawned; otherwise the workers could reach the
    // lock in another order and the ids would not match their places.
    wait_until([&] { return lock.waiting() == static_cast<std::size_t>(id + 1); });
  }
  EXPECT_FALSE(lock.try_lock());  // never jumps the queue
  std::vector<int> expected;
  for (int id = 0; id < 50; ++id) {
    // Cancels 3, 13, 23, 33 and 43, which leaves 45 waiters. Their handles are still joined below
    // and must report a failure.
    if (id % 10 == 3) waiters[id].cancel();
    else expected.push_back(id);
  }
  // The lock is released only after the cancelled waiters have left the queue, so none of them can
  // be handed it and log an id.
  wait_until([&] { return lock.waiting() == expected.size(); });
  held.reset();
  for (int id = 0; id < 50; ++id) {
    auto r = run(m.rt, waiters[id].join());
    EXPECT_EQ(r.ok(), id % 10 != 3) << id;
  }
  EXPECT_EQ(log, expected);
  EXPECT_TRUE(lock.try_lock());
}

// Keeps the guard across a suspension. Once release has a waiter, the lock is therefore held and
// value is already written.
asio::awaitable<void> hold_until(Mutex<int>* mutex, Notify* release, int value) {
  auto guard = co_await mutex->lock();
  *guard = value;
  co_await release->notified();
}

TEST(Mutex, BlockingLockFromAnOsThreadWaitsForTheAsyncHolder) {
  ManualRuntime m;
  Mutex<int> mutex(1);
  Notify release;
  auto holder = start(m.rt, hold_until(&mutex, &release, 2));
  wait_until([&] { return release.waiting() == 1; });
  int seen = 0;
  std::thread main_thread([&] {
    auto guard = mutex.blocking_lock();
    seen = *guard;
    *guard = 3;
  });
  wait_until([&] { return mutex.waiting() == 1; });
  release.notify_one();
  main_thread.join();
  get(holder);
  EXPECT_EQ(seen, 2);
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 3);
}

asio::awaitable<void> throw_while_holding(Mutex<int>* mutex) {
  auto guard = co_await mutex->lock();
  *guard = -1;
  // The guard is destroyed while the exception unwinds, and the -1 written before stays in place.
  throw std::runtime_error("half-written");
}

asio::awaitable<Status> hold_with_limit(Mutex<int>* mutex, Notify* never, Duration limit) {
  co_return co_await timeout(limit, hold_until(mutex, never, 5));
}

TEST(Mutex, ExceptionWhileHeldPoisonsButCancellationDoesNot) {
  ManualRuntime m;
  Mutex<int> mutex(0);
  Notify never;

  // Cancelled through its handle while holding the lock across a suspension.
  auto holder = spawn_joinable(m.rt, hold_until(&mutex, &never, 4));
  wait_until([&] { return never.waiting() == 1; });
  holder.cancel();
  EXPECT_EQ(run(m.rt, holder.join()).error(), errors::kTaskCancelled);
  EXPECT_FALSE(mutex.is_poisoned());

  // Cancelled by a time limit (a race) while holding it.
  auto limited = start(m.rt, hold_with_limit(&mutex, &never, 10s));
  // The limit must be registered before the clock moves; a timer set after the advance would start
  // counting from the new time and not fire.
  ASSERT_TRUE(m.timers->wait_for_pending(1));
  wait_until([&] { return never.waiting() == 1; });
  m.timers->advance(10s);
  EXPECT_EQ(get(limited).error(), errors::kTimedOut);
  EXPECT_FALSE(mutex.is_poisoned());

  auto failing = spawn_joinable(m.rt, throw_while_holding(&mutex));
  EXPECT_EQ(run(m.rt, failing.join()).error(), "TASK_FAILED: half-written");
  EXPECT_TRUE(mutex.is_poisoned());
  auto guard = mutex.try_lock();  // still usable; the holder decides what the mark means
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, -1);
  guard.reset();
  mutex.clear_poison();
  EXPECT_FALSE(mutex.is_poisoned());
}

asio::awaitable<std::size_t> lock_unless_stopped(Mutex<int>* mutex, Notify* stop) {
  auto winner = co_await race(stop->notified(), mutex->lock());
  co_return winner.index();
}

TEST(Mutex, LockHandedToAWaiterThatLosesItsRaceIsPassedOn) {
  ManualRuntime m;
  Mutex<int> mutex(0);
  Notify stop;
  auto held = mutex.try_lock();
  auto pending = start(m.rt, lock_unless_stopped(&mutex, &stop));
  // Both branches must be parked first. If the lock were still to be requested, releasing it would
  // hand it to nobody and the case would not arise.
  wait_until([&] { return mutex.waiting() == 1 && stop.waiting() == 1; });
  // Both become ready together; the stop was first, so the lock just handed over goes back.
  stop.notify_one();
  held.reset();
  EXPECT_EQ(get(pending), 0u);
  EXPECT_EQ(mutex.waiting(), 0u);
  // With no waiter left, this succeeds only if the losing branch really gave the lock up.
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace kestro::async
