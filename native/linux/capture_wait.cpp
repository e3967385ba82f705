/*
 * Settles the race between a capture reporting its outcome and a waiter watching the clock:
 * whichever sets finished_ first under the mutex wins, and later reports cannot change the result.
 */
#include "native/linux/capture_wait.h"

#include <unistd.h>

namespace kestro::native::capture {

namespace {
constexpr std::chrono::milliseconds kSlice{200};
}  // namespace

// The deadline is computed from clock_, so clock_ must stay declared before deadline_ in the
// class.
CaptureWait::CaptureWait(std::string path, std::chrono::milliseconds timeout, Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)), deadline_(clock_() + timeout) {}

bool CaptureWait::decide(std::optional<std::string> error) {
  std::unique_lock lock(mutex_);
  if (finished_) {
    // The caller was told of the time-out: a capture finishing now must not leave its file.
    if (!error && timed_out_) {
      lock.unlock();
      unlink(path_.c_str());
    }
    return false;
  }
  finished_ = true;
  error_ = std::move(error);
  lock.unlock();
  decided_.notify_all();
  return true;
}

void CaptureWait::set_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  deadline_ = clock_() + timeout;
}

bool CaptureWait::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::optional<std::string> CaptureWait::wait() {
  std::unique_lock lock(mutex_);
  while (!finished_) {
    // Waiting releases the mutex, so decide and set_timeout can get in; an outcome found here wins
    // even when the deadline has already passed.
    if (decided_.wait_for(lock, kSlice, [&] { return finished_; })) break;
    if (clock_() >= deadline_) {
      finished_ = true;
      timed_out_ = true;
      error_ = kCaptureTimedOut;
    }
  }
  return error_;
}

}  // namespace kestro::native::capture
