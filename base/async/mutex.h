// Asynchronous mutual exclusion.
//
// Mutex<T> guards a value of T (Mutex<> guards nothing and only orders its holders). It is fair:
// waiters get the lock strictly in the order they asked for it, the lock being handed from one
// holder directly to the next, and try_lock never jumps the queue. FifoLock is the name used where
// that arrival order is the whole point (the ordered command turn).
//
// lock() is cancellation-safe: a waiter cancelled in the queue leaves it without trace, and one
// cancelled just after the lock was handed to it passes the lock on.
//
// Poisoning: when an exception unwinds through a guard while the lock is held, the mutex is
// marked poisoned, since the data may be half-changed. The lock keeps working; holders check
// is_poisoned(). A task that is being cancelled (its cancellation state is set, as when a race or
// a time limit cancels it) unwinds without poisoning: cancellation at a suspension point is the
// normal way for a task to let go. (The guard reads the holding task's cancellation state when
// it is released: keep a guard inside the task that took it, and do not reset that task's
// cancellation state while holding it.)
//
// blocking_lock() waits on the calling OS thread; it is meant for the main thread at exit and for
// threads outside the runtime, never for the asynchronous workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "base/async/detail/waiter.h"
#include "base/core/thread_mutex.h"

namespace kestro::async {

namespace detail {

struct LockState {
  ThreadMutex mutex;  // guards locked and waiters
  bool locked KESTRO_GUARDED_BY(mutex) = false;
  WaitList<Empty> waiters KESTRO_GUARDED_BY(mutex);
  std::atomic<bool> poisoned{false};

  // Hands the lock to the first waiter, or frees it.
  void unlock();
  bool try_lock();
  UniqueFunction<bool()> park(const WaiterPtr<Empty>& waiter,
                              const std::shared_ptr<LockState>& self);
  std::size_t waiting();
};

asio::awaitable<void> lock_async(std::shared_ptr<LockState> state);
void lock_blocking(const std::shared_ptr<LockState>& state);

template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, Empty, T>;

}  // namespace detail

template <class T = void>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept
      : state_(std::move(other.state_)),
        value_(other.value_),
        exceptions_(other.exceptions_),
        cancellation_(other.cancellation_) {}
  MutexGuard& operator=(MutexGuard&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      value_ = other.value_;
      exceptions_ = other.exceptions_;
      cancellation_ = other.cancellation_;
    }
    return *this;
  }
  ~MutexGuard() { release(); }

  template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
  U& operator*() const {
    return *value_;
  }
  template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
  U* operator->() const {
    return value_;
  }

  // Releases the lock before the guard goes out of scope.
  void unlock() { release(); }

 private:
  template <class U>
  friend class Mutex;
  MutexGuard(std::shared_ptr<detail::LockState> state, detail::Slot<T>* value,
             asio::cancellation_state cancellation)
      : state_(std::move(state)),
        value_(value),
        exceptions_(std::uncaught_exceptions()),
        cancellation_(cancellation) {}

  void release() {
    if (!state_) return;
    if (std::uncaught_exceptions() > exceptions_ &&
        cancellation_.cancelled() == asio::cancellation_type::none) {
      state_->poisoned.store(true);
    }
    auto state = std::move(state_);
    state->unlock();
  }

  std::shared_ptr<detail::LockState> state_;
  detail::Slot<T>* value_ = nullptr;
  int exceptions_ = 0;
  // The holding task's cancellation state (empty outside a task).
  asio::cancellation_state cancellation_;
};

template <class T = void>
class Mutex {
 public:
  Mutex() : state_(std::make_shared<detail::LockState>()), value_() {}
  template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
  explicit Mutex(U value) : state_(std::make_shared<detail::LockState>()), value_(std::move(value)) {}
  ~Mutex() {
    std::deque<detail::WaitList<detail::Empty>::Entry> left;
    {
      ThreadLock lock(state_->mutex);
      left = state_->waiters.take_all();
    }
    detail::WaitList<detail::Empty>::abort_all(std::move(left));
  }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  asio::awaitable<MutexGuard<T>> lock() {
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    co_await detail::lock_async(state_);
    co_return MutexGuard<T>(state_, &value_, cancellation);
  }

  // The lock when it is free and nobody waits for it.
  std::optional<MutexGuard<T>> try_lock() {
    if (!state_->try_lock()) return std::nullopt;
    return MutexGuard<T>(state_, &value_, {});
  }

  // Waits for the lock on the calling OS thread.
  MutexGuard<T> blocking_lock() {
    detail::lock_blocking(state_);
    return MutexGuard<T>(state_, &value_, {});
  }

  bool is_poisoned() const { return state_->poisoned.load(); }
  void clear_poison() { state_->poisoned.store(false); }

  // Tasks and threads waiting now (for diagnostics and tests).
  std::size_t waiting() const { return state_->waiting(); }

 private:
  std::shared_ptr<detail::LockState> state_;
  detail::Slot<T> value_;
};

// A first-come-first-served lock over nothing; holders run one at a time in arrival order.
using FifoLock = Mutex<void>;

}  // namespace kestro::async
