// Compiled by Clang alone (-fsyntax-only -Wthread-safety -Werror), as the build.thread_safety tests:
// without KESTRO_FAULT it must compile clean; with each fault it must fail with the analysis's
// finding. Proves that the annotations on ThreadMutex and ThreadLock reach the analysis.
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

}  // namespace
}  // namespace kestro

int main() {
  kestro::Counter counter;
  counter.add();
  return counter.read() == 1 ? 0 : 1;
}
