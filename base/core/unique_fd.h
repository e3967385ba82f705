// Ownership of a file descriptor: the one owner closes it, once, when it goes.
//
//   unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) return os_err();
//   if (::fstat(fd.get(), &info) != 0) return os_err();   // closed on every way out
//
// Closing never retries on EINTR: Linux releases the descriptor even when close reports EINTR, and
// a second close could close a descriptor another thread has just been given. Closing keeps errno
// as it was, so a descriptor that goes on a way out does not change the error being reported.
// `close()` is for a file that was written: its close may be the first to report a failed write.
//
// Not for a child between fork and exec: there, close the raw descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kestro {

class unique_fd {
 public:
  unique_fd() noexcept = default;
  // Takes `fd` (negative: none).
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up to the caller, who closes it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and takes `fd`.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old < 0) return;
    const int saved = errno;
    (void)::close(old);
    errno = saved;
  }

  // Closes the descriptor now: 0, or close's errno. Empty afterwards whatever close answered.
  int close() noexcept {
    const int old = release();
    if (old < 0 || ::close(old) == 0) return 0;
    return errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace kestro
