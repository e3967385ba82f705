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
//
// ThreadSharedMutex is the same for a value read far more often than written: readers hold it
// together through a ThreadReadLock, a writer alone through a ThreadWriteLock. The analysis lets
// a reader read the members it guards and only a writer change them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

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

class KESTRO_CAPABILITY("mutex") ThreadSharedMutex {
 public:
  ThreadSharedMutex() = default;
  ThreadSharedMutex(const ThreadSharedMutex&) = delete;
  ThreadSharedMutex& operator=(const ThreadSharedMutex&) = delete;

  void lock() KESTRO_ACQUIRE() { mutex_.lock(); }
  void unlock() KESTRO_RELEASE() { mutex_.unlock(); }
  void lock_shared() KESTRO_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() KESTRO_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  friend class ThreadReadLock;
  friend class ThreadWriteLock;
  std::shared_mutex mutex_;
};

// Holds a ThreadSharedMutex alone, for writing, for its scope.
class KESTRO_SCOPED_CAPABILITY ThreadWriteLock {
 public:
  explicit ThreadWriteLock(ThreadSharedMutex& mutex) KESTRO_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~ThreadWriteLock() KESTRO_RELEASE() = default;
  ThreadWriteLock(const ThreadWriteLock&) = delete;
  ThreadWriteLock& operator=(const ThreadWriteLock&) = delete;

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

// Holds a ThreadSharedMutex for reading, beside other readers, for its scope. It may be moved
// into an object that hands out read access (the analysis follows the lock only in the scope that
// took it; the object that receives it keeps the mutex held until it is destroyed).
class KESTRO_SCOPED_CAPABILITY ThreadReadLock {
 public:
  explicit ThreadReadLock(ThreadSharedMutex& mutex) KESTRO_ACQUIRE_SHARED(mutex) : lock_(mutex.mutex_) {}
  ~ThreadReadLock() KESTRO_RELEASE() = default;
  ThreadReadLock(ThreadReadLock&& other) noexcept = default;
  ThreadReadLock& operator=(ThreadReadLock&&) = delete;
  ThreadReadLock(const ThreadReadLock&) = delete;
  ThreadReadLock& operator=(const ThreadReadLock&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace kestro
