#include "base/async/main_executor.h"

#include <utility>

#include "base/async/thread.h"

namespace kestro::async {

Status ManualMainExecutor::post(UniqueFunction<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  posted_.notify_all();
  return {};
}

std::size_t ManualMainExecutor::run_pending() {
  std::deque<UniqueFunction<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
  }
  for (auto& task : batch) task();
  return batch.size();
}

bool ManualMainExecutor::run_one(std::chrono::milliseconds limit) {
  UniqueFunction<void()> task;
  {
    std::unique_lock lock(mutex_);
    if (!posted_.wait_for(lock, limit, [&] { return !queue_.empty(); })) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  task();
  return true;
}

std::size_t ManualMainExecutor::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

ThreadMainExecutor::ThreadMainExecutor() : thread_([this] { run(); }) {}

ThreadMainExecutor::~ThreadMainExecutor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  posted_.notify_all();
  thread_.join();
}

Status ThreadMainExecutor::post(UniqueFunction<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  posted_.notify_all();
  return {};
}

void ThreadMainExecutor::run() {
  set_current_thread_name("kestro-main");
  std::unique_lock lock(mutex_);
  while (true) {
    posted_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace kestro::async
