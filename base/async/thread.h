// Named OS threads.
//
// The threads the application names ("kestro-watchdog", "kestro-voice-segmenter", ...) are started
// with start_thread. Linux keeps at most 15 bytes of a thread name; longer names are cut there
// (never inside a UTF-8 sequence). Naming is best effort: a failure to set the name never fails
// the start.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/async/unique_function.h"
#include "base/core/result.h"

namespace kestro::async {

// Linux's limit on a thread name, without the terminating NUL.
inline constexpr std::size_t kThreadNameMax = 15;

// `name` cut to at most kThreadNameMax bytes, at a UTF-8 character boundary.
std::string os_thread_name(std::string_view name);

// Names the calling thread; failures are ignored.
void set_current_thread_name(std::string_view name);

// The calling thread's name as the system reports it ("" when it cannot be read).
std::string current_thread_name();

// A joinable OS thread. Destroying a thread that is still joinable joins it.
class OsThread {
 public:
  OsThread() = default;
  OsThread(OsThread&& other) noexcept;
  OsThread& operator=(OsThread&& other) noexcept;
  OsThread(const OsThread&) = delete;
  OsThread& operator=(const OsThread&) = delete;
  ~OsThread();

  bool joinable() const { return joinable_; }
  void join();
  void detach();

 private:
  friend Result<OsThread> start_thread(std::string_view, UniqueFunction<void()>, std::size_t);
  pthread_t handle_{};
  bool joinable_ = false;
};

// Starts `body` on a new thread named `name`. `stack_size` 0 keeps the system default; otherwise
// the thread gets a stack of that many bytes. Fails only when the system cannot create a thread.
Result<OsThread> start_thread(std::string_view name, UniqueFunction<void()> body,
                              std::size_t stack_size = 0);

}  // namespace kestro::async
