#include "native/capture/capture_wait.h"

#include <unistd.h>

namespace kestro::native::capture {

CaptureWait::CaptureWait(std::string path, std::chrono::milliseconds timeout, const time::Clock& clock)
    : path_(std::move(path)), clock_(clock), deadline_(clock_.monotonic() + timeout) {}

bool CaptureWait::decide(std::optional<std::string> error) {
  ThreadLock lock(mutex_);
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
    ThreadLock lock(mutex_);
    deadline_ = clock_.monotonic() + timeout;
  }
  changed_.notify_all();
}

bool CaptureWait::finished() const {
  ThreadLock lock(mutex_);
  return finished_;
}

std::optional<std::string> CaptureWait::wait() {
  ThreadLock lock(mutex_);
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
    const auto until = std::chrono::steady_clock::now() + left;
    while (!finished_ && deadline_ == deadline) {
      if (!lock.wait_until(changed_, until)) break;
    }
  }
  return error_;
}

}  // namespace kestro::native::capture
