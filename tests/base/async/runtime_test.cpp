/*
 * Checks where a runtime runs its work and how failures come back: tasks on async workers,
 * blocking calls on their own pool, and closures posted to a replaceable main executor. Coroutines
 * note the thread they or their closures ran on and return it, and the test thread compares. The
 * later tests cover the shared default runtime and the helpers that name and start OS threads.
 */
#include "base/async/runtime.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "base/async/main_executor.h"
#include "base/async/task.h"
#include "base/async/thread.h"
#include "tests/base/async/async_test_support.h"

namespace kestro::async {
namespace {

using namespace testing;

// The flags start out opposite to what the test expects, so one that is left unset fails the
// check.
struct Placement {
  std::string task_thread;
  bool task_on_worker = false;
  bool runtime_found = false;
  std::string blocking_thread;
  bool blocking_on_worker = true;
};

asio::awaitable<Placement> observe_placement(Runtime* rt) {
  Placement p;
  p.task_thread = current_thread_name();
  p.task_on_worker = rt->on_async_worker();
  p.runtime_found = Runtime::from(co_await asio::this_coro::executor) == rt;
  // Runs on the blocking pool, so both values are read there and travel back as the result of the
  // co_await.
  auto probe = [rt] { return std::make_pair(current_thread_name(), rt->on_async_worker()); };
  auto blocking = co_await run_blocking(probe);
  p.blocking_thread = blocking->first;
  p.blocking_on_worker = blocking->second;
  co_return p;
}

TEST(Runtime, TasksRunOnAsyncWorkersAndBlockingWorkOnTheBlockingPool) {
  Runtime rt({.async_threads = 2});
  Placement p = run(rt, observe_placement(&rt));
  EXPECT_EQ(p.task_thread, "kestro-async");
  EXPECT_TRUE(p.task_on_worker);
  EXPECT_TRUE(p.runtime_found);
  EXPECT_EQ(p.blocking_thread, "kestro-blocking");
  EXPECT_FALSE(p.blocking_on_worker);
  // The test thread is outside the runtime, so it must not count as a worker.
  EXPECT_FALSE(rt.on_async_worker());
}

asio::awaitable<void> throw_after_suspending(std::string text) {
  // Suspends once, so the exception is thrown on resumption and not during the first run of the
  // coroutine.
  co_await asio::post(asio::use_awaitable);
  throw std::runtime_error(text);
}

asio::awaitable<int> plain_value(int v) { co_return v; }

TEST(Runtime, ExceptionOfADetachedTaskGoesToTheHookAndTheRuntimeGoesOn) {
  std::mutex mutex;
  std::vector<std::string> reports;
  // The mutex and the list are declared before the runtime, so they outlive it and the hook can
  // use them until it is destroyed. The lock is needed because the test thread polls the list
  // meanwhile.
  Runtime rt({.async_threads = 2, .on_task_failure = [&](const std::string& what) {
                std::lock_guard lock(mutex);
                reports.push_back(what);
              }});
  spawn(rt, throw_after_suspending("disk on fire"));
  wait_until([&] {
    std::lock_guard lock(mutex);
    return !reports.empty();
  });
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports, std::vector<std::string>{"disk on fire"});
  }
  EXPECT_EQ(run(rt, plain_value(7)), 7);
}

asio::awaitable<Result<std::thread::id>> main_thread_of_call() {
  // The returned id tells which thread ran the closure, which is how the callers below identify
  // the executor in use.
  auto thread_id = [] { return std::this_thread::get_id(); };
  co_return co_await run_on_main(thread_id);
}

TEST(Runtime, RunOnMainUsesTheInstalledMainExecutor) {
  Runtime rt({.async_threads = 2});
  // No executor has been installed yet, so the call must report an error rather than wait for one.
  auto missing = run(rt, main_thread_of_call());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), errors::kMainExecutorUnavailable);

  // Manual: the test thread plays the main thread.
  auto manual = std::make_shared<ManualMainExecutor>();
  rt.set_main_executor(manual);
  auto pending = start(rt, main_thread_of_call());
  // The closure runs inside this call, on the calling thread, so the id it gives back is the test
  // thread's own.
  ASSERT_TRUE(manual->run_one());
  EXPECT_EQ(get(pending).value(), std::this_thread::get_id());

  // Threaded: closures run on its own thread, in posting order.
  auto threaded = std::make_shared<ThreadMainExecutor>();
  rt.set_main_executor(threaded);
  EXPECT_EQ(run(rt, main_thread_of_call()).value(), threaded->thread_id());
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rt.post_main([&order, i] { order.push_back(i); }).ok());
  auto done = std::make_shared<std::promise<void>>();
  // Posted last. As closures run in order on one thread, its signal means the five before it are
  // done, so order can be read without a lock.
  ASSERT_TRUE(rt.post_main([done] { done->set_value(); }).ok());
  auto f = done->get_future();
  get(f);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Main executors whose loop has ended: one refuses new closures, the other drops the closure it
// had queued.
class RefusingMainExecutor final : public MainExecutor {
 public:
  Status post(UniqueFunction<void()>) override { return Err(errors::kEventLoopClosed); }
};

class DroppingMainExecutor final : public MainExecutor {
 public:
  // Reports success although the closure will not run, so the caller is left waiting until end()
  // destroys it.
  Status post(UniqueFunction<void()> task) override {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(task));
    return {};
  }
  // The loop ends: what was queued goes without running.
  void end() {
    // Declared outside the locked block, so the closures are destroyed after the mutex is
    // released. Their destructors run foreign code, here the part that wakes the waiting caller,
    // and it must not run under the lock.
    std::vector<UniqueFunction<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(queued_);
    }
  }
  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return queued_.size();
  }

 private:
  std::mutex mutex_;  // guards queued_
  std::vector<UniqueFunction<void()>> queued_;
};

TEST(Runtime, RunOnMainFailsWithEventLoopClosedInsteadOfWaitingForALoopThatEnded) {
  Runtime rt({.async_threads = 2});
  rt.set_main_executor(std::make_shared<RefusingMainExecutor>());
  auto refused = run(rt, main_thread_of_call());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), errors::kEventLoopClosed);

  auto dropping = std::make_shared<DroppingMainExecutor>();
  rt.set_main_executor(dropping);
  auto pending = start(rt, main_thread_of_call());
  // The closure has to be queued before end() is called; one that arrived later would stay in the
  // list and the caller would keep waiting.
  wait_until([&] { return dropping->queued() == 1; });
  EXPECT_FALSE(is_ready(pending));
  dropping->end();
  auto dropped = get(pending);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error(), errors::kEventLoopClosed);
}

TEST(Runtime, DefaultRuntimeIsOneProcessWideInstance) {
  Runtime& a = default_runtime();
  EXPECT_EQ(&a, &default_runtime());
  EXPECT_EQ(run(a, plain_value(3)), 3);
  // An executor that belongs to no runtime maps to the default one.
  asio::io_context foreign;
  EXPECT_EQ(&runtime_of(foreign.get_executor()), &a);
}

TEST(Thread, NamesAreCutToFifteenBytesAtACharacterBoundary) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // The first name is exactly 15 bytes and stays whole; the second keeps its first 15. In the
  // last, a plain cut at 15 would keep only half of the two-byte character, so 14 bytes remain.
  // Its literal is split because the c of "coder" is a hex digit and would be read as part of the
  // escape.
  const Case cases[] = {
      {"kestro-watchdog", "kestro-watchdog"},
      {"kestro-crash-reporter-watchdog", "kestro-crash-re"},
      {"", ""},
      // "é" is two bytes at positions 14 and 15: it is left out whole.
      {"kestro-voice-d\xC3\xA9" "coder", "kestro-voice-d"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_thread_name(c.name), c.expected) << c.name;
}

TEST(Thread, StartThreadNamesTheThreadAndHonoursTheStackSize) {
  std::string seen_name;
  std::size_t seen_stack = 0;
  // The closure writes to locals of the test by reference, so the thread must be joined before
  // they are read or go out of scope.
  auto thread = start_thread(
      "kestro-crash-reporter-parent",
      [&] {
        seen_name = current_thread_name();
        pthread_attr_t attr;
        // If the query fails, seen_stack stays 0 and the size check below fails.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &seen_stack);
          pthread_attr_destroy(&attr);
        }
      },
      8 * 1024 * 1024);
  ASSERT_TRUE(thread.ok()) << thread.error();
  thread->join();
  EXPECT_EQ(seen_name, "kestro-crash-re");
  // A lower bound, since the system may provide more than was asked for.
  EXPECT_GE(seen_stack, 8u * 1024 * 1024);

  // A stack below the system minimum is refused with the system's text, nothing is started.
  auto refused = start_thread("kestro-tiny", [] {}, 1);
  ASSERT_FALSE(refused.ok());
  // On Linux, 22 is EINVAL, the code for an invalid argument such as a one-byte stack.
  EXPECT_NE(refused.error().find("(os error 22)"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace kestro::async
