// The three clocks the application reads, behind one injectable interface.
//
//  - wall:      UTC wall-clock time (timestamps in records and files);
//  - monotonic: CLOCK_MONOTONIC, for durations while the machine is awake;
//  - host:      CLOCK_BOOTTIME, which keeps counting while the machine sleeps (lease and
//               heartbeat timing).
//
// Production code takes a `const Clock&` (or uses system_clock()); tests pass a ManualClock and
// move time by hand, so behaviours measured in minutes run in microseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kestro::time {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime wall() const = 0;
  virtual std::chrono::nanoseconds monotonic() const = 0;
  virtual std::chrono::nanoseconds host() const = 0;

  // Milliseconds since the Unix epoch of wall().
  std::int64_t unix_ms() const;
};

// The real clocks of this machine.
const Clock& system_clock();

// A clock that only moves when told to. All three readings advance together. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime{std::chrono::seconds{1'700'000'000}});

  WallTime wall() const override;
  std::chrono::nanoseconds monotonic() const override;
  std::chrono::nanoseconds host() const override;

  void advance(std::chrono::nanoseconds by);
  // Moves the wall clock only (a user changing the system time); monotonic and host stay.
  void set_wall(WallTime to);
  // Simulates a system sleep: wall and host move, monotonic does not.
  void sleep_system(std::chrono::nanoseconds by);

 private:
  std::atomic<std::int64_t> wall_ns_;
  std::atomic<std::int64_t> monotonic_ns_;
  std::atomic<std::int64_t> host_ns_;
};

}  // namespace kestro::time
