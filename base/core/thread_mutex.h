// A mutex of OS threads that Clang's thread-safety analysis sees (see thread_annotations.h): the
// members it guards are declared KESTRO_GUARDED_BY(mutex_), and every access to them is checked
// at compile time to happen under a ThreadLock on it.
//
//   mutable ThreadMutex mutex_;
//   int count_ KESTRO_GUARDED_BY(mutex_) = 0;
//   ...
//   ThreadLock lock(mutex_);
//   ++count_;
//
// A condition variable waits through the lock: lock.wait(condition) returns with the lock held
// again; the caller re-checks its own condition in a loop, in the function that holds the lock,
// where the analysis sees it (a predicate lambda is a function of its own, holding nothing).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/core/thread_annotations.h"

namespace kestro {

class KESTRO_CAPABILITY("mutex") ThreadMutex {
 public:
  ThreadMutex() = default;
  ThreadMutex(const ThreadMutex&) = delete;
  ThreadMutex& operator=(const ThreadMutex&) = delete;

  void lock() KESTRO_ACQUIRE() { mutex_.lock(); }
  void unlock() KESTRO_RELEASE() { mutex_.unlock(); }
  bool try_lock() KESTRO_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class ThreadLock;
  std::mutex mutex_;
};

// Holds a ThreadMutex for its scope. unlock() and lock() let go of it and take it again inside
// the scope (the analysis follows both).
class KESTRO_SCOPED_CAPABILITY ThreadLock {
 public:
  explicit ThreadLock(ThreadMutex& mutex) KESTRO_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~ThreadLock() KESTRO_RELEASE() = default;
  ThreadLock(const ThreadLock&) = delete;
  ThreadLock& operator=(const ThreadLock&) = delete;

  void unlock() KESTRO_RELEASE() { lock_.unlock(); }
  void lock() KESTRO_ACQUIRE() { lock_.lock(); }

  // Waits on `condition` with the mutex let go, and returns holding it again (woken by a notify,
  // or spuriously: the caller re-checks what it waits for).
  void wait(std::condition_variable& condition) { condition.wait(lock_); }
  // The same, bounded: false when `deadline` passed first.
  template <class Clock, class Duration>
  bool wait_until(std::condition_variable& condition, const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }
  template <class Rep, class Period>
  bool wait_for(std::condition_variable& condition, const std::chrono::duration<Rep, Period>& timeout) {
    return condition.wait_for(lock_, timeout) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kestro
