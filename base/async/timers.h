// Timer services: where sleeps, time-outs and intervals wait.
//
// Every timer of the runtime goes through a Timers instance, which reads time from an injectable
// clock (base/time/clock.h, the monotonic reading). Production uses SystemTimers over the real
// clock; tests use ManualTimers over a ManualClock and move time by hand, so a 600 s wait
// finishes in microseconds:
//
//   time::ManualClock clock;
//   auto timers = std::make_shared<ManualTimers>(clock);
//   Runtime rt({.timers = timers});
//   ... start a task that sleeps 10 s ...
//   timers->wait_for_pending(1);   // the task is parked on its timer
//   timers->advance(10s);          // the timer fires; the task resumes on the runtime
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/async/unique_function.h"
#include "base/core/thread_mutex.h"
#include "base/time/clock.h"

namespace kestro::async {

class Timers {
 public:
  using Id = std::uint64_t;
  using Duration = std::chrono::nanoseconds;

  virtual ~Timers() = default;

  // The current monotonic time of this service's clock.
  virtual Duration now() const = 0;

  // Calls `fire` once `now() >= due`, on the service's own thread (SystemTimers) or in
  // advance() (ManualTimers). `fire` must be short: it hands the wake-up to an executor.
  Id schedule(Duration due, UniqueFunction<void()> fire);

  // Removes a timer that has not fired; false when it already fired or was cancelled.
  bool cancel(Id id);

  // Drops every pending timer without firing it (the owning runtime is shutting down).
  void clear();

  // Number of timers waiting to fire.
  std::size_t pending() const;

  // Due time of the earliest pending timer.
  std::optional<Duration> next_due() const;

 protected:
  // Called with the lock held after a timer was added or removed.
  virtual void on_schedule_changed() KESTRO_REQUIRES(mutex_) {}
  // Removes and returns the callbacks of every timer due at `now`, earliest first.
  std::multimap<Duration, std::pair<Id, UniqueFunction<void()>>> take_due(Duration now) KESTRO_REQUIRES(mutex_);

  mutable ThreadMutex mutex_;
  std::condition_variable changed_;
  // Ordered by due time; equal due times fire in scheduling order.
  std::multimap<Duration, std::pair<Id, UniqueFunction<void()>>> queue_ KESTRO_GUARDED_BY(mutex_);
  Id next_id_ KESTRO_GUARDED_BY(mutex_) = 1;
};

// Timers on a dedicated thread ("kestro-timers") that sleeps until the next due time of the
// given clock's monotonic reading.
class SystemTimers final : public Timers {
 public:
  explicit SystemTimers(const time::Clock& clock = time::system_clock());
  ~SystemTimers() override;
  SystemTimers(const SystemTimers&) = delete;
  SystemTimers& operator=(const SystemTimers&) = delete;

  Duration now() const override;

 private:
  void on_schedule_changed() override KESTRO_REQUIRES(mutex_);
  void run();

  const time::Clock& clock_;
  bool stopping_ KESTRO_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// Timers that fire only when a test moves the clock with advance().
class ManualTimers final : public Timers {
 public:
  explicit ManualTimers(time::ManualClock& clock);

  Duration now() const override;

  // Advances the clock by `by`, then fires every timer that is due, earliest first, in the
  // calling thread. Timers scheduled by the woken tasks are not fired by this call.
  void advance(Duration by);

  // Waits (in real time, at most `limit`) until at least `count` timers are pending: the point
  // where the tasks under test have parked on their timers. False when the limit ran out.
  bool wait_for_pending(std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds{10}) const;

  time::ManualClock& clock() { return clock_; }

 private:
  void on_schedule_changed() override KESTRO_REQUIRES(mutex_);

  time::ManualClock& clock_;
  mutable std::condition_variable pending_changed_;
};

}  // namespace kestro::async
