// The pool of threads that run blocking work (files, credentials, native calls).
//
// Threads are started on demand up to a maximum and leave after a while without work. A job
// that never returns keeps its thread; the others go on serving the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "base/async/unique_function.h"
#include "base/core/thread_mutex.h"

namespace kestro::async::detail {

class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive, std::string name);
  ~BlockingPool();  // runs the queued jobs to the end, then joins every thread
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(UniqueFunction<void()> job);

  std::size_t threads() const;

 private:
  void worker();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  const std::string name_;

  mutable ThreadMutex mutex_;  // guards everything below
  std::condition_variable work_;
  std::deque<UniqueFunction<void()>> queue_ KESTRO_GUARDED_BY(mutex_);
  std::list<std::thread> threads_ KESTRO_GUARDED_BY(mutex_);
  std::deque<std::thread::id> finished_ KESTRO_GUARDED_BY(mutex_);  // threads that left on idleness, to be joined
  std::size_t idle_ KESTRO_GUARDED_BY(mutex_) = 0;
  std::size_t live_ KESTRO_GUARDED_BY(mutex_) = 0;
  bool stopping_ KESTRO_GUARDED_BY(mutex_) = false;
};

}  // namespace kestro::async::detail
