// The runtime's main executor: where run_on_main sends its closures.
//
// In the application it is the framework's main queue, which runs closures on the GTK main loop
// and refuses them once the loop has ended. For code that runs without that loop (tests, tools):
//  - ManualMainExecutor queues closures; the thread that plays the main thread runs them with
//    run_pending() or run_one().
//  - ThreadMainExecutor runs them on a thread of its own ("kestro-main").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "base/async/unique_function.h"
#include "base/core/result.h"
#include "base/core/thread_mutex.h"

namespace kestro::async {

// Runs closures on the application's main thread, in the order they were posted.
class MainExecutor {
 public:
  virtual ~MainExecutor() = default;
  // Queues `task`. Fails with errors::kEventLoopClosed once the main loop has ended; a task still
  // queued when it ends is destroyed without running.
  virtual Status post(UniqueFunction<void()> task) = 0;
};

class ManualMainExecutor final : public MainExecutor {
 public:
  Status post(UniqueFunction<void()> task) override;

  // Runs the closures queued so far (not those they post in turn); returns how many ran.
  std::size_t run_pending();

  // Waits up to `limit` (real time) for a closure and runs it; false when none came.
  bool run_one(std::chrono::milliseconds limit = std::chrono::seconds{10});

  std::size_t queued() const;

 private:
  mutable ThreadMutex mutex_;  // guards queue_
  std::condition_variable posted_;
  std::deque<UniqueFunction<void()>> queue_ KESTRO_GUARDED_BY(mutex_);
};

class ThreadMainExecutor final : public MainExecutor {
 public:
  ThreadMainExecutor();
  // Runs what is already queued, then joins the thread.
  ~ThreadMainExecutor() override;
  ThreadMainExecutor(const ThreadMainExecutor&) = delete;
  ThreadMainExecutor& operator=(const ThreadMainExecutor&) = delete;

  Status post(UniqueFunction<void()> task) override;

  std::thread::id thread_id() const { return thread_.get_id(); }

 private:
  void run();

  ThreadMutex mutex_;  // guards queue_ and stopping_
  std::condition_variable posted_;
  std::deque<UniqueFunction<void()>> queue_ KESTRO_GUARDED_BY(mutex_);
  bool stopping_ KESTRO_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace kestro::async
