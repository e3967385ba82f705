#include "base/async/detail/blocking_pool.h"

#include <utility>
#include <vector>

#include "base/async/thread.h"

namespace kestro::async::detail {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           std::string name)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      keep_alive_(keep_alive),
      name_(std::move(name)) {}

BlockingPool::~BlockingPool() {
  std::list<std::thread> threads;
  {
    ThreadLock lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  work_.notify_all();
  for (auto& t : threads) t.join();
}

void BlockingPool::submit(UniqueFunction<void()> job) {
  std::vector<std::thread> to_join;
  {
    ThreadLock lock(mutex_);
    queue_.push_back(std::move(job));
    // Threads that left on idleness are joined here, outside of their own run.
    for (auto id : finished_) {
      for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (it->get_id() == id) {
          to_join.push_back(std::move(*it));
          threads_.erase(it);
          break;
        }
      }
    }
    finished_.clear();
    if (stopping_) {
      // The pool is being destroyed (a running job submits more): the threads being joined run
      // the queue before they leave; a thread started now would never be joined.
      work_.notify_one();
    } else if (idle_ >= queue_.size()) {
      work_.notify_one();
    } else if (live_ < max_threads_) {
      ++live_;
      threads_.emplace_back([this] { worker(); });
    }
  }
  for (auto& t : to_join) t.join();
}

std::size_t BlockingPool::threads() const {
  ThreadLock lock(mutex_);
  return live_;
}

void BlockingPool::worker() {
  set_current_thread_name(name_);
  ThreadLock lock(mutex_);
  while (true) {
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // the job's captures are released outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const auto deadline = std::chrono::steady_clock::now() + keep_alive_;
    bool woke = true;
    while (queue_.empty() && !stopping_) {
      if (!lock.wait_until(work_, deadline)) {
        woke = !queue_.empty() || stopping_;
        break;
      }
    }
    --idle_;
    if (!woke) {
      // Idle for the whole keep-alive: leave, and let the next submit join this thread.
      --live_;
      finished_.push_back(std::this_thread::get_id());
      return;
    }
  }
  --live_;
}

}  // namespace kestro::async::detail
