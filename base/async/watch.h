// Watched values: one current value, any number of senders and receivers.
//
// Every change bumps a version. Each receiver remembers the version it has seen; changed()
// waits for a version it has not seen (returning at once when there is one) and fails with
// errors::kChannelClosed once every sender is gone and nothing unseen remains. borrow() reads the
// value without marking it seen; borrow_and_update() marks it.
//
// Senders and receivers are cheap handles and may be copied; a copy of a receiver starts with
// the same seen version. Sending never waits and may happen from any thread.
//
//   auto [stop_tx, stop_rx] = watch(false);
//   stop_tx.send_replace(true);                // every receiver's changed() wakes
//   co_await stop_rx.changed();                // CHANNEL_CLOSED when the senders are gone
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/async/detail/waiter.h"
#include "base/async/errors.h"
#include "base/core/result.h"
#include "base/core/thread_annotations.h"
#include "base/core/thread_mutex.h"

namespace kestro::async {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  mutable ThreadSharedMutex mutex;
  T value KESTRO_GUARDED_BY(mutex);
  std::uint64_t version KESTRO_GUARDED_BY(mutex) = 0;
  std::size_t senders KESTRO_GUARDED_BY(mutex) = 0;
  std::size_t receivers KESTRO_GUARDED_BY(mutex) = 0;
  WaitList<Empty> waiters KESTRO_GUARDED_BY(mutex);  // receivers waiting in changed()

  // The returned waiters are granted after the lock is released.
  std::deque<WaitList<Empty>::Entry> bump() KESTRO_REQUIRES(mutex) {
    ++version;
    return waiters.take_all();
  }
};

inline void wake_all(std::deque<WaitList<Empty>::Entry> woken) {
  for (auto& entry : woken) entry.waiter->grant({});
}

}  // namespace detail

// Read access to the current value. Holds the value's read lock: keep it short and never across
// a co_await.
template <class T>
class WatchRef {
 public:
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  friend class WatchSender<T>;
  friend class WatchReceiver<T>;
  WatchRef(ThreadReadLock lock, const T* value)
      : lock_(std::move(lock)), value_(value) {}

  ThreadReadLock lock_;
  const T* value_;
};

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& other) : state_(other.state_) { add(); }
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() { release(); }

  // Stores `value` and wakes the receivers. Fails with errors::kChannelClosed, storing nothing,
  // when no receiver exists.
  Status send(T value) {
    std::deque<detail::WaitList<detail::Empty>::Entry> woken;
    {
      ThreadWriteLock lock(state_->mutex);
      if (state_->receivers == 0) return Err(errors::kChannelClosed);
      state_->value = std::move(value);
      woken = state_->bump();
    }
    detail::wake_all(std::move(woken));
    return {};
  }

  // Stores `value` whether or not receivers exist; returns the previous value.
  T send_replace(T value) {
    std::deque<detail::WaitList<detail::Empty>::Entry> woken;
    {
      ThreadWriteLock lock(state_->mutex);
      std::swap(state_->value, value);
      woken = state_->bump();
    }
    detail::wake_all(std::move(woken));
    return value;
  }

  // Calls `modify(T&)` under the write lock; receivers are told only when it returns true.
  template <class F>
  bool send_if_modified(F modify) {
    std::deque<detail::WaitList<detail::Empty>::Entry> woken;
    {
      ThreadWriteLock lock(state_->mutex);
      if (!modify(state_->value)) return false;
      woken = state_->bump();
    }
    detail::wake_all(std::move(woken));
    return true;
  }

  WatchRef<T> borrow() const {
    ThreadReadLock lock(state_->mutex);
    return WatchRef<T>(std::move(lock), &state_->value);
  }

  // A new receiver for which the current value counts as seen.
  WatchReceiver<T> subscribe() const {
    ThreadWriteLock lock(state_->mutex);
    ++state_->receivers;
    return WatchReceiver<T>(state_, state_->version);
  }

  std::size_t receiver_count() const {
    ThreadReadLock lock(state_->mutex);
    return state_->receivers;
  }

  // True when no receiver exists.
  bool is_closed() const { return receiver_count() == 0; }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    add();
  }

  void add() {
    ThreadWriteLock lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::deque<detail::WaitList<detail::Empty>::Entry> woken;
    {
      ThreadWriteLock lock(state_->mutex);
      if (--state_->senders == 0) woken = state_->waiters.take_all();
    }
    detail::wake_all(std::move(woken));
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    ThreadWriteLock lock(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept = default;
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    ThreadWriteLock lock(state_->mutex);
    --state_->receivers;
  }

  // The current value; it stays unseen.
  WatchRef<T> borrow() const {
    ThreadReadLock lock(state_->mutex);
    return WatchRef<T>(std::move(lock), &state_->value);
  }

  // The current value, which now counts as seen.
  WatchRef<T> borrow_and_update() {
    ThreadReadLock lock(state_->mutex);
    seen_ = state_->version;
    return WatchRef<T>(std::move(lock), &state_->value);
  }

  // True when the value changed since this receiver last saw it.
  bool has_changed() const {
    ThreadReadLock lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits until the value holds a version this receiver has not seen, and marks it seen. Fails
  // with errors::kChannelClosed when every sender is gone and nothing unseen is left.
  asio::awaitable<Status> changed() {
    auto state = state_;
    std::uint64_t seen = seen_;
    auto parked = detail::suspend<detail::Empty>(
        [state, seen](const detail::WaiterPtr<detail::Empty>& waiter) -> UniqueFunction<bool()> {
          ThreadWriteLock lock(state->mutex);
          if (state->version != seen || state->senders == 0) {
            waiter->grant({});
            return {};
          }
          state->waiters.push(waiter);
          return [state, raw = waiter.get()] {
            ThreadWriteLock lock(state->mutex);
            return state->waiters.remove(raw);
          };
        });
    co_await std::move(parked);
    ThreadReadLock lock(state->mutex);
    if (state->version == seen) co_return Err(errors::kChannelClosed);
    seen_ = state->version;
    co_return Status{};
  }

  // Returns once `pred(value)` holds, looking at the current value first. Fails with
  // errors::kChannelClosed when the senders are gone before it does.
  template <class P>
  asio::awaitable<Status> wait_for(P pred) {
    while (true) {
      {
        auto ref = borrow_and_update();
        if (pred(*ref)) co_return Status{};
      }
      Status changed_status = co_await changed();
      if (!changed_status) co_return changed_status;
    }
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

// A watched value holding `initial`, with its first sender and receiver.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  {
    ThreadWriteLock lock(state->mutex);
    state->receivers = 1;
  }
  WatchReceiver<T> receiver(state, 0);
  return {WatchSender<T>(state), std::move(receiver)};
}

}  // namespace kestro::async
