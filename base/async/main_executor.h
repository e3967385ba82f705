// Main executors for code that runs without the GTK main loop (tests, tools).
//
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

#include "base/async/runtime.h"

namespace kestro::async {

class ManualMainExecutor final : public MainExecutor {
 public:
  void post(UniqueFunction<void()> task) override;

  // Runs the closures queued so far (not those they post in turn); returns how many ran.
  std::size_t run_pending();

  // Waits up to `limit` (real time) for a closure and runs it; false when none came.
  bool run_one(std::chrono::milliseconds limit = std::chrono::seconds{10});

  std::size_t queued() const;

 private:
  mutable std::mutex mutex_;  // guards queue_
  std::condition_variable posted_;
  std::deque<UniqueFunction<void()>> queue_;
};

class ThreadMainExecutor final : public MainExecutor {
 public:
  ThreadMainExecutor();
  // Runs what is already queued, then joins the thread.
  ~ThreadMainExecutor() override;
  ThreadMainExecutor(const ThreadMainExecutor&) = delete;
  ThreadMainExecutor& operator=(const ThreadMainExecutor&) = delete;

  void post(UniqueFunction<void()> task) override;

  std::thread::id thread_id() const { return thread_.get_id(); }

 private:
  void run();

  std::mutex mutex_;  // guards queue_ and stopping_
  std::condition_variable posted_;
  std::deque<UniqueFunction<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestro::async
