// Helpers for the runtime's tests: a runtime on manual time, and bounded waits for results.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "base/async/notify.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/async/timers.h"
#include "base/time/clock.h"
#include "tests/support/eventually.h"

namespace kestro::async::testing {

using namespace std::chrono_literals;

// A runtime whose timers only move when the test advances them.
struct ManualRuntime {
  explicit ManualRuntime(std::size_t threads = 4)
      : timers(std::make_shared<ManualTimers>(clock)),
        rt(RuntimeOptions{.async_threads = threads, .timers = timers}) {}

  time::ManualClock clock;
  std::shared_ptr<ManualTimers> timers;
  Runtime rt;
};

// Real-time bound on every wait of a test; reached only when the code under test hangs.
inline constexpr auto kHang = 10s;

[[noreturn]] inline void hung(const char* what) {
  std::fprintf(stderr, "test hung: %s\n", what);
  std::abort();
}

template <class T>
asio::awaitable<void> deliver_to(std::shared_ptr<std::promise<T>> promise,
                                 asio::awaitable<T> work) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      promise->set_value();
    } else {
      T value = co_await std::move(work);
      promise->set_value(std::move(value));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}

// Starts `work` on `rt`; the future gets its value (or exception).
template <class T>
std::future<T> start(Runtime& rt, asio::awaitable<T> work) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  spawn(rt, deliver_to<T>(promise, std::move(work)));
  return future;
}

// The value of `future`, waiting at most kHang.
template <class T>
T get(std::future<T>& future) {
  if (future.wait_for(kHang) != std::future_status::ready) hung("future");
  return future.get();
}

// Runs `work` on `rt` and returns its value.
template <class T>
T run(Runtime& rt, asio::awaitable<T> work) {
  auto future = start(rt, std::move(work));
  return get(future);
}

template <class T>
bool is_ready(const std::future<T>& future) {
  return future.wait_for(0s) == std::future_status::ready;
}

// Polls `condition` until it holds; the test aborts after kHang.
inline void wait_until(const std::function<bool()>& condition) {
  if (!test_support::eventually(condition, kHang)) hung("condition");
}

// Waits for a notification on `notify`, then yields `value`.
inline asio::awaitable<int> notified_value(Notify* notify, int value) {
  co_await notify->notified();
  co_return value;
}

}  // namespace kestro::async::testing
