/*
 * Queues closures under a mutex and runs them oldest first with the mutex released, so a running
 * closure can post more. The manual executor runs them on whichever thread asks. The threaded one
 * loops on its own thread until its destructor stops it.
 */
#include "base/async/main_executor.h"

#include <utility>

#include "base/async/thread.h"

namespace kestro::async {

Status ManualMainExecutor::post(UniqueFunction<void()> task) {
  {
    ThreadLock lock(mutex_);
    queue_.push_back(std::move(task));
  }
  posted_.notify_all();
  return {};
}

std::size_t ManualMainExecutor::run_pending() {
  std::deque<UniqueFunction<void()>> batch;
  {
    ThreadLock lock(mutex_);
    // Taking the whole queue bounds the batch: if 2 are queued and one of them posts a third, this
    // call returns 2.
    batch.swap(queue_);
  }
  for (auto& task : batch) task();
  return batch.size();
}

bool ManualMainExecutor::run_one(std::chrono::milliseconds limit) {
  UniqueFunction<void()> task;
  {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ThreadLock lock(mutex_);
    while (queue_.empty()) {
      if (!lock.wait_until(posted_, deadline) && queue_.empty()) return false;
    }
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  task();
  return true;
}

std::size_t ManualMainExecutor::queued() const {
  ThreadLock lock(mutex_);
  return queue_.size();
}

ThreadMainExecutor::ThreadMainExecutor() : thread_([this] { run(); }) {}

ThreadMainExecutor::~ThreadMainExecutor() {
  {
    ThreadLock lock(mutex_);
    stopping_ = true;
  }
  posted_.notify_all();
  thread_.join();
}

Status ThreadMainExecutor::post(UniqueFunction<void()> task) {
  {
    ThreadLock lock(mutex_);
    queue_.push_back(std::move(task));
  }
  posted_.notify_all();
  return {};
}

void ThreadMainExecutor::run() {
  set_current_thread_name("kestro-main");
  ThreadLock lock(mutex_);
  while (true) {
    while (queue_.empty() && !stopping_) lock.wait(posted_);
    // An empty queue here means stopping_ is set; a stop with closures still queued runs them
    // first.
    if (queue_.empty()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    // Destroys the captures before relocking, since a destructor that posts would otherwise
    // deadlock.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace kestro::async
