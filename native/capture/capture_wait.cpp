#include "native/capture/capture_wait.h"

#include <unistd.h>

namespace kestro::native::capture {

CaptureWait::CaptureWait(std::string path, std::chrono::milliseconds timeout, const time::Clock& clock)
    : path_(std::move(path)), clock_(clock), deadline_(clock_.monotonic() + timeout) {}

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
  changed_.notify_all();
  return true;
}

void CaptureWait::set_timeout(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    deadline_ = clock_.monotonic() + timeout;
  }
  changed_.notify_all();
}

bool CaptureWait::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::optional<std::string> CaptureWait::wait() {
  std::unique_lock lock(mutex_);
  while (!finished_) {
    const std::chrono::nanoseconds left = deadline_ - clock_.monotonic();
    if (left <= std::chrono::nanoseconds::zero()) {
      finished_ = true;
      timed_out_ = true;
      error_ = kCaptureTimedOut;
      break;
    }
    // Wakes for an outcome, a moved deadline, or once the time left has passed.
    const std::chrono::nanoseconds deadline = deadline_;
    changed_.wait_for(lock, left, [&] { return finished_ || deadline_ != deadline; });
  }
  return error_;
}

}  // namespace kestro::native::capture
