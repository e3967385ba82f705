// Sleeping, intervals and time limits, on the timers of the current task's runtime.
#pragma once

#include <chrono>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/async/as_result.h"
#include "base/async/errors.h"
#include "base/async/race.h"
#include "base/async/timers.h"
#include "base/core/result.h"

namespace kestro::async {

using Duration = std::chrono::nanoseconds;

// Suspends until the monotonic time of `timers` reaches `due` (at once when it already has).
asio::awaitable<void> sleep_until(Timers& timers, Duration due);

// Suspends for `duration` on the timers of the runtime running the calling task.
asio::awaitable<void> sleep(Duration duration);

// A periodic timer whose first tick is immediate. Missed ticks are skipped: after a delay the
// next tick falls on the next whole period of the original schedule, with no burst of catch-up
// ticks. tick() is cancellation-safe: a cancelled tick leaves the schedule as it was.
class Interval {
 public:
  // `period` must be positive. The timers are those of the runtime running the first tick.
  explicit Interval(Duration period);
  Interval(Timers& timers, Duration period);

  asio::awaitable<void> tick();

  Duration period() const { return period_; }

 private:
  Timers* timers_ = nullptr;
  Duration period_;
  Duration next_{};
  bool started_ = false;
};

// Runs `work` with a time limit: its value, or errors::kTimedOut when `limit` passes first. When
// both are ready together the work's value is kept. `work` is cancelled when the limit passes.
// Work returning a Result gives that Result, with kTimedOut as its error (as_result.h).
template <class T>
asio::awaitable<AsResult<T>> timeout(Duration limit, asio::awaitable<T> work) {
  auto winner = co_await race(std::move(work), sleep(limit));
  if (winner.index() == 1) co_return detail::runtime_failure<T>(errors::kTimedOut);
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>{};
  } else {
    co_return detail::succeeded<T>(std::move(std::get<0>(winner)));
  }
}

}  // namespace kestro::async
