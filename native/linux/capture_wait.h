// One capture's outcome and the wait for it with a deadline. The first outcome decides; a success
// that comes after the time-out deletes the PNG it wrote, so that a late capture leaves nothing
// behind. The waiting thread looks at the deadline every 200 ms, so a deadline moved later (a
// display was picked) takes effect at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kestro::native::capture {

inline constexpr char kCaptureTimedOut[] = "CAPTURE_TIMED_OUT";

class CaptureWait {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` tells the time the deadline is judged by (the steady clock unless a test drives it).
  CaptureWait(std::string path, std::chrono::milliseconds timeout, Clock clock = &std::chrono::steady_clock::now);

  // Reports an outcome (none: success). True when this call decided it.
  bool decide(std::optional<std::string> error);
  // Moves the deadline to now plus `timeout`.
  void set_timeout(std::chrono::milliseconds timeout);
  bool finished() const;
  // Blocks until an outcome is decided (the time-out decides "CAPTURE_TIMED_OUT") and returns it.
  std::optional<std::string> wait();

 private:
  const std::string path_;
  const Clock clock_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable decided_;
  std::chrono::steady_clock::time_point deadline_;
  bool finished_ = false;
  bool timed_out_ = false;
  std::optional<std::string> error_;
};

}  // namespace kestro::native::capture
