// Asynchronous reader-writer lock, fair to writers.
//
// Any number of readers may hold the lock together, or one writer alone. Requests are served in
// arrival order: once a writer waits, readers that come after it wait too, so a stream of readers
// can never starve a writer; when the writer is done, the readers queued behind it enter together
// up to the next queued writer.
//
// write_for(limit) is the timed exclusive acquire: the guard, or errors::kTimedOut when the limit
// passes first (measured on the runtime's timers). All acquires are cancellation-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/detail/waiter.h"
#include "base/async/time.h"
#include "base/core/result.h"
#include "base/core/thread_mutex.h"

namespace kestro::async {

namespace detail {

struct RwState {
  ThreadMutex mutex;  // guards readers, writer and waiters
  std::size_t readers KESTRO_GUARDED_BY(mutex) = 0;
  bool writer KESTRO_GUARDED_BY(mutex) = false;
  WaitList<Empty, bool> waiters KESTRO_GUARDED_BY(mutex);  // extra: true for a writer

  void release_read();
  void release_write();
  bool try_read();
  bool try_write();
  UniqueFunction<bool()> park(const WaiterPtr<Empty>& waiter, bool exclusive,
                              const std::shared_ptr<RwState>& self);
  std::size_t waiting();

 private:
  // Admits what the lock's state allows from the front of the queue.
  std::vector<WaiterPtr<Empty>> admit() KESTRO_REQUIRES(mutex);
};

asio::awaitable<void> acquire_rw(std::shared_ptr<RwState> state, bool exclusive);

template <class T>
using RwSlot = std::conditional_t<std::is_void_v<T>, Empty, T>;

}  // namespace detail

template <class T = void>
class RwReadGuard {
 public:
  RwReadGuard(RwReadGuard&&) noexcept = default;
  RwReadGuard& operator=(RwReadGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      state_ = std::move(other.state_);
      value_ = other.value_;
    }
    return *this;
  }
  ~RwReadGuard() { unlock(); }

  template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
  const U& operator*() const {
    return *value_;
  }
  template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
  const U* operator->() const {
    return value_;
  }

  void unlock() {
    if (auto state = std::move(state_)) state->release_read();
  }

 private:
  template <class U>
  friend class RwLock;
  RwReadGuard(std::shared_ptr<detail::RwState> state, const detail::RwSlot<T>* value)
      : state_(std::move(state)), value_(value) {}

  std::shared_ptr<detail::RwState> state_;
  const detail::RwSlot<T>* value_ = nullptr;
};

template <class T = void>
class RwWriteGuard {
 public:
  RwWriteGuard(RwWriteGuard&&) noexcept = default;
  RwWriteGuard& operator=(RwWriteGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      state_ = std::move(other.state_);
      value_ = other.value_;
    }
    return *this;
  }
  ~RwWriteGuard() { unlock(); }

  template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
  U& operator*() const {
    return *value_;
  }
  template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
  U* operator->() const {
    return value_;
  }

  void unlock() {
    if (auto state = std::move(state_)) state->release_write();
  }

 private:
  template <class U>
  friend class RwLock;
  RwWriteGuard(std::shared_ptr<detail::RwState> state, detail::RwSlot<T>* value)
      : state_(std::move(state)), value_(value) {}

  std::shared_ptr<detail::RwState> state_;
  detail::RwSlot<T>* value_ = nullptr;
};

template <class T = void>
class RwLock {
 public:
  RwLock() : state_(std::make_shared<detail::RwState>()), value_() {}
  template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
  explicit RwLock(U value) : state_(std::make_shared<detail::RwState>()), value_(std::move(value)) {}
  ~RwLock() {
    std::deque<detail::WaitList<detail::Empty, bool>::Entry> left;
    {
      ThreadLock lock(state_->mutex);
      left = state_->waiters.take_all();
    }
    detail::WaitList<detail::Empty, bool>::abort_all(std::move(left));
  }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  asio::awaitable<RwReadGuard<T>> read() {
    co_await detail::acquire_rw(state_, false);
    co_return RwReadGuard<T>(state_, &value_);
  }

  asio::awaitable<RwWriteGuard<T>> write() {
    co_await detail::acquire_rw(state_, true);
    co_return RwWriteGuard<T>(state_, &value_);
  }

  // The exclusive lock, or errors::kTimedOut when `limit` passes first.
  asio::awaitable<Result<RwWriteGuard<T>>> write_for(Duration limit) {
    co_return co_await timeout(limit, write());
  }

  std::optional<RwReadGuard<T>> try_read() {
    if (!state_->try_read()) return std::nullopt;
    return RwReadGuard<T>(state_, &value_);
  }

  std::optional<RwWriteGuard<T>> try_write() {
    if (!state_->try_write()) return std::nullopt;
    return RwWriteGuard<T>(state_, &value_);
  }

  // Readers and writers waiting now (for diagnostics and tests).
  std::size_t waiting() const { return state_->waiting(); }

 private:
  std::shared_ptr<detail::RwState> state_;
  detail::RwSlot<T> value_;
};

}  // namespace kestro::async
