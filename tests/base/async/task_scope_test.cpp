/*
 * Drives TaskScope through spawning, delayed work, closing and destruction on a runtime with
 * manual time. Tasks park on a sleep, a Notify or a latch, and the tests wait for the matching
 * count or latch before they close the scope or advance the clock, so the scope meets its tasks in
 * a known state. Failures travel from the runtime's hook into ScopeRuntime, where reported() shows
 * which endings counted as failures.
 */
#include "base/async/task_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/notify.h"
#include "base/async/time.h"
#include "tests/base/async/async_test_support.h"

namespace kestro::async {
namespace {

using namespace testing;

// A runtime on manual time that keeps what its failure hook receives.
struct ScopeRuntime {
  ScopeRuntime()
      : timers(std::make_shared<ManualTimers>(clock)),
        rt(RuntimeOptions{.async_threads = 4, .timers = timers, .on_task_failure = [this](const std::string& what) {
                            std::lock_guard lock(mutex);
                            failures.push_back(what);
                          }}) {}

  std::vector<std::string> reported() {
    // The hook may run on a worker while the test reads, so the list is copied under the lock.
    std::lock_guard lock(mutex);
    return failures;
  }

  // The order of these members matters: timers is built from clock and rt from timers. Being last,
  // rt is destroyed first, while the mutex and list its hook uses through `this` still exist.
  time::ManualClock clock;
  std::shared_ptr<ManualTimers> timers;
  std::mutex mutex;
  std::vector<std::string> failures;
  Runtime rt;
};

// Parks for ten minutes; `woke` tells whether the sleep ever ended.
asio::awaitable<void> scope_parked(std::shared_ptr<std::atomic<bool>> woke) {
  co_await sleep(600s);
  woke->store(true);
}

// Spawns a parked child into its own scope, then parks itself.
asio::awaitable<void> scope_parent(TaskScope* scope, std::shared_ptr<std::atomic<bool>> woke) {
  bool child = scope->spawn(scope_parked(woke));
  // Thrown so that a refused child ends the parent with a text for the failure hook instead of
  // passing unnoticed.
  if (!child) throw std::runtime_error("child refused");
  co_await sleep(600s);
  woke->store(true);
}

asio::awaitable<bool> scope_close_async(TaskScope* scope) { co_return co_await scope->close_async(5s); }

asio::awaitable<void> scope_throws(std::string text) {
  // Goes through the executor once, so the exception escapes from a resumed task and not from its
  // first step.
  co_await asio::post(asio::use_awaitable);
  throw std::runtime_error(text);
}

TEST(TaskScope, CloseCancelsParkedTasksAndRefusesNewWork) {
  for (bool from_coroutine : {false, true}) {
    SCOPED_TRACE(from_coroutine ? "close_async" : "close");
    ScopeRuntime m;
    TaskScope scope(m.rt, "indexer");
    auto woke = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(scope.spawn(scope_parent(&scope, woke)));
    // Two pending sleeps mean both tasks are parked; closing earlier could refuse the child or
    // find one task fewer.
    ASSERT_TRUE(m.timers->wait_for_pending(2));  // the parent and the child it spawned
    EXPECT_EQ(scope.running(), 2u);

    // The blocking close is called on the test's own thread, close_async on a worker, where a
    // blocking close would stop the program.
    bool closed = from_coroutine ? run(m.rt, scope_close_async(&scope)) : scope.close(kHang);
    EXPECT_TRUE(closed);
    EXPECT_EQ(scope.running(), 0u);
    EXPECT_EQ(m.timers->pending(), 0u);
    EXPECT_FALSE(woke->load());

    // Closed: every way in is refused, and the work is never started.
    auto started = std::make_shared<std::atomic<bool>>(false);
    EXPECT_FALSE(scope.spawn(scope_parked(started)));
    EXPECT_FALSE(scope.spawn_after(1s, [started] { return scope_parked(started); }));
    EXPECT_FALSE(scope.post_after(1s, [started] { started->store(true); }));
    // scope_parked sets its flag only after its sleep, so a task started by mistake would show
    // here first, as a pending timer.
    EXPECT_EQ(m.timers->pending(), 0u);
    EXPECT_TRUE(scope.close(kHang));  // idempotent
    EXPECT_FALSE(started->load());
    EXPECT_TRUE(m.reported().empty());  // ending by the scope's cancellation is no failure
  }
}

TEST(TaskScope, AnExceptionEscapingATaskGoesToTheFailureHook) {
  ScopeRuntime m;
  TaskScope scope(m.rt, "indexer");
  ASSERT_TRUE(scope.spawn(scope_throws("bad record")));
  wait_until([&] { return scope.running() == 0; });
  // Read as soon as the count reaches zero, so this relies on the hook being called before the
  // task stops counting as running.
  EXPECT_EQ(m.reported(), std::vector<std::string>{"bad record"});
}

asio::awaitable<void> scope_waits(Notify* notify, std::shared_ptr<std::atomic<int>> ended) {
  co_await notify->notified();
  ended->fetch_add(1);
}

TEST(TaskScope, DelayedWorkStartsExactlyAtItsTimeOrNeverOnceClosed) {
  for (bool close_first : {false, true}) {
    SCOPED_TRACE(close_first ? "closed before its time" : "reaches its time");
    ScopeRuntime m;
    TaskScope scope(m.rt, "indexer");
    Notify notify;
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto starts = std::make_shared<std::atomic<int>>(0);
    auto posted = std::make_shared<std::atomic<int>>(0);
    // A callable and not a ready coroutine: `starts` counts its calls, so zero after a close shows
    // the task was not even created.
    auto start = [&notify, ended, starts] {
      starts->fetch_add(1);
      return scope_waits(&notify, ended);
    };
    ASSERT_TRUE(scope.spawn_after(10s, start));
    ASSERT_TRUE(scope.post_after(10s, [posted] { posted->fetch_add(1); }));
    EXPECT_EQ(m.timers->pending(), 2u);

    // Stops one nanosecond short of the due time: both timers are still pending, and delayed work
    // does not count as running yet.
    m.timers->advance(10s - 1ns);
    EXPECT_EQ(m.timers->pending(), 2u);
    EXPECT_EQ(scope.running(), 0u);
    if (close_first) {
      // Closed at 10s - 1ns, so the last nanosecond below finds no timer left to fire.
      EXPECT_TRUE(scope.close(kHang));
    }
    m.timers->advance(1ns);
    if (close_first) {
      EXPECT_EQ(m.timers->pending(), 0u);
      EXPECT_EQ(starts->load(), 0);
      EXPECT_EQ(posted->load(), 0);
      EXPECT_EQ(scope.running(), 0u);
      continue;
    }
    // The closure has run and ended; the started task is parked.
    wait_until([&] { return notify.waiting() == 1 && posted->load() == 1 && scope.running() == 1; });
    EXPECT_EQ(starts->load(), 1);
    notify.notify_one();
    wait_until([&] { return scope.running() == 0; });
    EXPECT_EQ(ended->load(), 1);
  }
}

// Blocks its worker until `release`: no suspension point, so no cancellation reaches it.
asio::awaitable<void> scope_stuck(std::shared_ptr<std::latch> entered,
                                  std::shared_ptr<std::latch> release) {
  co_await asio::post(asio::use_awaitable);
  entered->count_down();
  release->wait();
}

TEST(TaskScope, CloseGivesUpAtItsLimitOnATaskThatIgnoresCancellation) {
  ScopeRuntime m;
  // Held by pointer so the test can destroy the scope while the runtime and the stuck task live
  // on.
  auto scope = std::make_unique<TaskScope>(m.rt, "indexer");
  auto entered = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  ASSERT_TRUE(scope->spawn(scope_stuck(entered, release)));
  // Without this wait, close could cancel the task before it blocks on the latch, and would then
  // succeed.
  entered->wait();
  // Nothing advances the manual clock here, so these 20 ms pass in real time.
  EXPECT_FALSE(scope->close(20ms));
  EXPECT_EQ(scope->running(), 1u);

  // Destroyed with the task still running: reported, and the task outlives the scope safely.
  scope.reset();
  EXPECT_EQ(m.reported(),
            std::vector<std::string>{"task scope indexer was destroyed with 1 task(s) still running"});
  // Frees the blocked worker before the runtime is destroyed. The task shares ownership of both
  // latches, so they last as long as it needs them.
  release->count_down();
}

asio::awaitable<void> scope_close_on_worker(TaskScope* scope) {
  scope->close(1s);
  co_return;
}

TEST(TaskScopeDeathTest, CloseOnAnAsyncWorkerStopsTheProgram) {
  // This style runs the death test in a freshly executed process, which suits a program with
  // threads; the runtime is built inside the statement, so its workers belong to that process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ScopeRuntime m;
        TaskScope scope(m.rt, "indexer");
        run(m.rt, scope_close_on_worker(&scope));
      },
      "task scope indexer was closed on an asynchronous worker");
}

}  // namespace
}  // namespace kestro::async
