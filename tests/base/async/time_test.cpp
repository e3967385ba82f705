/*
 * Drives sleep, Interval and timeout mainly on a ManualRuntime, whose time moves when a test calls
 * advance. Such a test starts a coroutine, waits until its timer is pending, advances the time,
 * and then checks the result or the next due time. The wait has to precede the advance, or time
 * could move before the coroutine has set its timer.
 */
#include "base/async/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/async/notify.h"
#include "base/async/task.h"
#include "tests/base/async/async_test_support.h"

namespace kestro::async {
namespace {

using namespace testing;

asio::awaitable<void> sleep_for(Duration d) { co_await sleep(d); }

TEST(Sleep, LongSleepEndsExactlyWhenManualTimeReachesIt) {
  ManualRuntime m;
  auto done = start(m.rt, sleep_for(600s));
  ASSERT_TRUE(m.timers->wait_for_pending(1));
  m.timers->advance(599s);
  EXPECT_FALSE(is_ready(done));
  m.timers->advance(1s);
  get(done);
  EXPECT_EQ(m.timers->pending(), 0u);
}

TEST(Sleep, SystemTimersWakeSleepersInRealTime) {
  Runtime rt({.async_threads = 2});
  auto before = std::chrono::steady_clock::now();
  run(rt, sleep_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
  run(rt, sleep_for(-5ms));  // a due time in the past returns at once
}

struct Ticks {
  std::atomic<int> count{0};
  std::atomic<bool> stop{false};
};

asio::awaitable<void> count_ticks(Ticks* ticks, Duration period) {
  Interval interval(period);
  while (!ticks->stop.load()) {
    co_await interval.tick();
    ticks->count.fetch_add(1);
  }
}

TEST(Interval, FirstTickIsImmediateAndMissedTicksAreSkipped) {
  ManualRuntime m;
  Ticks ticks;
  const Duration t0 = m.clock.monotonic();
  auto done = start(m.rt, count_ticks(&ticks, 33ms));

  wait_until([&] { return ticks.count == 1; });  // no time has passed
  ASSERT_TRUE(m.timers->wait_for_pending(1));
  EXPECT_EQ(m.timers->next_due(), t0 + 33ms);

  // Three periods late: one tick, no burst, and the next falls on the schedule at 132 ms.
  m.timers->advance(100ms);
  wait_until([&] { return ticks.count == 2; });
  ASSERT_TRUE(m.timers->wait_for_pending(1));
  // At 100 ms the ticks due at 33, 66 and 99 have gone by; one is delivered, and the next multiple
  // of 33 after 100 is 132.
  EXPECT_EQ(m.timers->next_due(), t0 + 132ms);
  EXPECT_EQ(ticks.count, 2);

  // 100 + 32 reaches the due time of 132 exactly.
  m.timers->advance(32ms);
  wait_until([&] { return ticks.count == 3; });
  ASSERT_TRUE(m.timers->wait_for_pending(1));
  EXPECT_EQ(m.timers->next_due(), t0 + 165ms);

  // The loop reads stop only between ticks, so the parked coroutine needs the tick at 165 ms to
  // notice it. Collecting done also keeps ticks alive until the coroutine has finished with it.
  ticks.stop = true;
  m.timers->advance(33ms);
  get(done);
}

asio::awaitable<int> value_when_notified(Notify* notify, int value) {
  co_await notify->notified();
  co_return value;
}

asio::awaitable<Result<int>> limited(Notify* notify, Duration limit) {
  co_return co_await timeout(limit, value_when_notified(notify, 5));
}

TEST(Timeout, WorkThatFinishesFirstKeepsItsValueAndDropsTheTimer) {
  ManualRuntime m;
  Notify notify;
  // Stored before anyone waits, so the work completes with no time passing.
  notify.notify_one();
  auto r = run(m.rt, limited(&notify, 10s));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
  EXPECT_EQ(m.timers->pending(), 0u);
}

TEST(Timeout, LimitCancelsTheWorkBeforeReportingTimedOut) {
  ManualRuntime m;
  Notify notify;
  auto pending = start(m.rt, limited(&notify, 10s));
  ASSERT_TRUE(m.timers->wait_for_pending(1));
  // The limit is armed and the work is parked before time moves, so the advance really cancels a
  // waiter.
  wait_until([&] { return notify.waiting() == 1; });
  m.timers->advance(10s);
  auto r = get(pending);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), errors::kTimedOut);
  // The work was cancelled and awaited before the result came back: it no longer waits, and
  // the notification it would have taken stays available.
  EXPECT_EQ(notify.waiting(), 0u);
  notify.notify_one();
  EXPECT_EQ(run(m.rt, limited(&notify, 1s)).value(), 5);
}

}  // namespace
}  // namespace kestro::async
