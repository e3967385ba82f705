/*
 * Coroutine waits over a timer service. Both sleep and Interval::tick end in sleep_until, which
 * parks the caller on a waiter that a scheduled callback grants.
 */
#include "base/async/time.h"

#include <asio/this_coro.hpp>

#include "base/async/detail/waiter.h"
#include "base/async/runtime.h"

namespace kestro::async {

asio::awaitable<void> sleep_until(Timers& timers, Duration due) {
  Timers* service = &timers;
  auto parked = detail::suspend<detail::Empty>(
      [service, due](const detail::WaiterPtr<detail::Empty>& waiter) -> UniqueFunction<bool()> {
        // A due time already reached is granted at once, with an empty canceller because no timer
        // was queued.
        if (service->now() >= due) {
          waiter->grant({});
          return {};
        }
        Timers::Id id = service->schedule(due, [waiter] { waiter->grant({}); });
        return [service, id] { return service->cancel(id); };
      });
  co_await std::move(parked);
}

asio::awaitable<void> sleep(Duration duration) {
  Timers& timers = runtime_of(co_await asio::this_coro::executor).timers();
  co_await sleep_until(timers, timers.now() + duration);
}

// A zero or negative period becomes 1 ns, which keeps the division in tick() off zero.
Interval::Interval(Duration period) : period_(period > Duration::zero() ? period : Duration{1}) {}

Interval::Interval(Timers& timers, Duration period) : Interval(period) { timers_ = &timers; }

asio::awaitable<void> Interval::tick() {
  if (!timers_) timers_ = &runtime_of(co_await asio::this_coro::executor).timers();
  if (!started_) {
    started_ = true;
    next_ = timers_->now();
  }
  // next_ moves only after this wait. With period 10, next_ 20 and now 47, it becomes 30, then 30
  // + (17 / 10 + 1) * 10 = 50.
  if (timers_->now() < next_) co_await sleep_until(*timers_, next_);
  Duration now = timers_->now();
  next_ += period_;
  if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
}

}  // namespace kestro::async
