// One capture's outcome and the wait for it with a deadline. The first outcome decides; a success
// that comes after the time-out deletes the PNG it wrote, so that a late capture leaves nothing
// behind. The deadline is judged by the monotonic reading of an injectable clock; moving it (a
// display was picked) wakes the waiting thread, so the new deadline holds at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/core/thread_mutex.h"
#include "base/time/clock.h"

namespace kestro::native::capture {

inline constexpr char kCaptureTimedOut[] = "CAPTURE_TIMED_OUT";

class CaptureWait {
 public:
  // `clock` tells the time the deadline is judged by (the system's unless a test drives it); it
  // must outlive the wait.
  CaptureWait(std::string path, std::chrono::milliseconds timeout,
              const time::Clock& clock = time::system_clock());

  // Reports an outcome (none: success). True when this call decided it.
  bool decide(std::optional<std::string> error);
  // Moves the deadline to now plus `timeout`.
  void set_timeout(std::chrono::milliseconds timeout);
  bool finished() const;
  // Blocks until an outcome is decided (the time-out decides "CAPTURE_TIMED_OUT") and returns it.
  // The clock is read when the wait starts, whenever the deadline moves, and when the time left
  // at the last reading has passed.
  std::optional<std::string> wait();

 private:
  const std::string path_;
  const time::Clock& clock_;
  mutable ThreadMutex mutex_;
  std::condition_variable changed_;
  std::chrono::nanoseconds deadline_ KESTRO_GUARDED_BY(mutex_);  // on the clock's monotonic reading
  bool finished_ KESTRO_GUARDED_BY(mutex_) = false;
  bool timed_out_ KESTRO_GUARDED_BY(mutex_) = false;
  std::optional<std::string> error_ KESTRO_GUARDED_BY(mutex_);
};

}  // namespace kestro::native::capture
