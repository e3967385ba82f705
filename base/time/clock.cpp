/*
 * Reads the system's clocks through clock_gettime, or keeps three counters that a caller moves by
 * hand. Both variants answer through the Clock interface, so code holding a const Clock& cannot
 * tell them apart. ManualClock stores plain nanosecond counts.
 */
#include "base/time/clock.h"

#include <time.h>

namespace kestro::time {
namespace {

std::chrono::nanoseconds read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec};
}

class SystemClock final : public Clock {
 public:
  WallTime wall() const override { return WallTime{read_clock(CLOCK_REALTIME)}; }
  std::chrono::nanoseconds monotonic() const override { return read_clock(CLOCK_MONOTONIC); }
  std::chrono::nanoseconds host() const override { return read_clock(CLOCK_BOOTTIME); }
};

}  // namespace

std::int64_t Clock::unix_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall().time_since_epoch()).count();
}

// The static local is built once, on first use, even when several threads call at the same time.
const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

// Monotonic and host start at one second, whatever the wall time is.
ManualClock::ManualClock(WallTime start)
    : wall_ns_(start.time_since_epoch().count()),
      monotonic_ns_(1'000'000'000),
      host_ns_(1'000'000'000) {}

WallTime ManualClock::wall() const { return WallTime{std::chrono::nanoseconds{wall_ns_.load()}}; }
std::chrono::nanoseconds ManualClock::monotonic() const {
  return std::chrono::nanoseconds{monotonic_ns_.load()};
}
std::chrono::nanoseconds ManualClock::host() const { return std::chrono::nanoseconds{host_ns_.load()}; }

// Each addition is atomic by itself, but the three together are not one step.
void ManualClock::advance(std::chrono::nanoseconds by) {
  wall_ns_ += by.count();
  monotonic_ns_ += by.count();
  host_ns_ += by.count();
}

void ManualClock::set_wall(WallTime to) { wall_ns_ = to.time_since_epoch().count(); }

void ManualClock::sleep_system(std::chrono::nanoseconds by) {
  wall_ns_ += by.count();
  host_ns_ += by.count();
}

}  // namespace kestro::time
