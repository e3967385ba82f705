// Compiled by Clang alone (-fsyntax-only -Wthread-safety -Werror), as the build.thread_safety tests:
// without KESTRO_FAULT it must compile clean; with each fault it must fail with the analysis's
// finding. Proves that the annotations on ThreadMutex, ThreadLock and the shared mutex's locks
// reach the analysis.
#include <condition_variable>

#include "base/core/thread_mutex.h"

namespace kestro {
namespace {

class Counter {
 public:
  void add() {
    ThreadLock lock(mutex_);
    ++count_;
    while (count_ > limit_) lock.wait(drained_);
    lock.unlock();
    notify();
    lock.lock();
    count_ += 0;
  }
  int read() KESTRO_EXCLUDES(mutex_) {
    ThreadLock lock(mutex_);
    return count_locked();
  }
  void notify() { drained_.notify_all(); }

#if KESTRO_FAULT == 1
  // A guarded member read without its lock.
  int unguarded() { return count_; }
#elif KESTRO_FAULT == 2
  // A guarded member written after the lock was let go.
  void after_unlock() {
    ThreadLock lock(mutex_);
    lock.unlock();
    count_ = 0;
  }
#elif KESTRO_FAULT == 3
  // A function that needs the lock, called without it.
  int caller() { return count_locked(); }
#endif

 private:
  int count_locked() KESTRO_REQUIRES(mutex_) { return count_; }

  ThreadMutex mutex_;
  std::condition_variable drained_;
  int count_ KESTRO_GUARDED_BY(mutex_) = 0;
  int limit_ KESTRO_GUARDED_BY(mutex_) = 10;
};

// The same over a shared mutex: readers read together, a writer changes alone.
class Table {
 public:
  void put(int value) {
    ThreadWriteLock lock(mutex_);
    value_ = value;
  }
  int get() const {
    ThreadReadLock lock(mutex_);
    return value_;
  }

#if KESTRO_FAULT == 4
  // A guarded member written under a read lock.
  void put_reading(int value) {
    ThreadReadLock lock(mutex_);
    value_ = value;
  }
#elif KESTRO_FAULT == 5
  // A guarded member read without its lock.
  int unguarded() const { return value_; }
#endif

 private:
  mutable ThreadSharedMutex mutex_;
  int value_ KESTRO_GUARDED_BY(mutex_) = 0;
};

}  // namespace
}  // namespace kestro

int main() {
  kestro::Counter counter;
  counter.add();
  kestro::Table table;
  table.put(1);
  return counter.read() == 1 && table.get() == 1 ? 0 : 1;
}
