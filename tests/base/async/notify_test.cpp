/*
 * Checks how notifications are stored and handed out: one permit at most is kept when nobody
 * waits, waiters wake in arrival order, and destroying the object ends their wait with an error. A
 * logging coroutine records who woke, and the test polls waiting() to know that a task is parked
 * before it notifies or destroys.
 */
#include "base/async/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/async/task.h"
#include "tests/base/async/async_test_support.h"

namespace kestro::async {
namespace {

using namespace testing;

asio::awaitable<void> wait_and_log(Notify* notify, std::mutex* mutex, std::vector<int>* log,
                                   int id) {
  co_await notify->notified();
  // Taken only after the wait, because two tasks woken together can log from different workers at
  // once.
  std::lock_guard lock(*mutex);
  log->push_back(id);
}

TEST(Notify, StoresAtMostOnePermitWhenNobodyWaits) {
  ManualRuntime m;
  Notify notify;
  std::mutex mutex;
  std::vector<int> log;
  notify.notify_one();
  notify.notify_one();
  run(m.rt, wait_and_log(&notify, &mutex, &log, 1));  // consumes the permit at once
  auto second = start(m.rt, wait_and_log(&notify, &mutex, &log, 2));
  // Had both earlier calls been stored, this task would have finished without parking and the
  // count would stay at 0.
  wait_until([&] { return notify.waiting() == 1; });  // the second notification was not kept
  notify.notify_one();
  get(second);
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST(Notify, NotifyOneWakesInArrivalOrderAndNotifyWaitersWakesAllWithoutAPermit) {
  ManualRuntime m;
  Notify notify;
  std::mutex mutex;
  std::vector<int> log;
  std::vector<std::future<void>> waiters;
  for (int id = 0; id < 3; ++id) {
    waiters.push_back(start(m.rt, wait_and_log(&notify, &mutex, &log, id)));
    wait_until([&] { return notify.waiting() == static_cast<std::size_t>(id + 1); });
  }
  notify.notify_one();
  get(waiters[0]);
  notify.notify_waiters();
  get(waiters[1]);
  get(waiters[2]);
  // Waiters 1 and 2 are released together and may log in either order, so only the first entry and
  // the total are fixed.
  EXPECT_EQ(log.front(), 0);
  EXPECT_EQ(log.size(), 3u);

  // notify_waiters with nobody waiting leaves nothing behind.
  notify.notify_waiters();
  auto later = start(m.rt, wait_and_log(&notify, &mutex, &log, 9));
  wait_until([&] { return notify.waiting() == 1; });
  EXPECT_FALSE(is_ready(later));
  notify.notify_one();
  get(later);
}

asio::awaitable<void> wait_only(Notify* notify) { co_await notify->notified(); }

TEST(Notify, DestroyingItResumesItsWaitersWithCancellation) {
  ManualRuntime m;
  auto notify = std::make_unique<Notify>();
  auto handle = spawn_joinable(m.rt, wait_only(notify.get()));
  wait_until([&] { return notify->waiting() == 1; });
  notify.reset();
  auto r = run(m.rt, handle.join());
  ASSERT_FALSE(r.ok());
  // The task was not cancelled through its handle, so the exception that leaves notified() is
  // reported as a failure of the task.
  EXPECT_NE(r.error().find("TASK_FAILED"), std::string::npos);
}

}  // namespace
}  // namespace kestro::async
