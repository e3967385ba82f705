// One-shot channels: one value, sent once, from one sender to one receiver.
//
// The receiver's recv() gives the value, or errors::kChannelClosed when the sender was dropped
// without sending (the other side has gone). send() fails with errors::kChannelClosed when the
// receiver is gone. recv() is cancellation-safe: the value stays in the channel for a later
// recv().
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/async/detail/waiter.h"
#include "base/async/errors.h"
#include "base/core/result.h"
#include "base/core/thread_mutex.h"

namespace kestro::async {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {

template <class T>
struct OneshotState {
  ThreadMutex mutex;  // guards everything below
  std::optional<T> value KESTRO_GUARDED_BY(mutex);
  bool sender_alive KESTRO_GUARDED_BY(mutex) = true;
  bool receiver_alive KESTRO_GUARDED_BY(mutex) = true;
  WaitList<Empty> waiters KESTRO_GUARDED_BY(mutex);

  void wake() {
    std::deque<WaitList<Empty>::Entry> woken;
    {
      ThreadLock lock(mutex);
      woken = waiters.take_all();
    }
    for (auto& entry : woken) entry.waiter->grant({});
  }
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers `value`; consumes the sender.
  Status send(T value) {
    auto state = std::move(state_);
    if (!state) return Err(errors::kChannelClosed);
    {
      ThreadLock lock(state->mutex);
      state->sender_alive = false;
      if (!state->receiver_alive) return Err(errors::kChannelClosed);
      state->value.emplace(std::move(value));
    }
    state->wake();
    return {};
  }

  // True when the receiver is gone.
  bool is_closed() const {
    if (!state_) return true;
    ThreadLock lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    {
      ThreadLock lock(state->mutex);
      state->sender_alive = false;
    }
    state->wake();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value once sent; errors::kChannelClosed when the sender went away without sending, or
  // the value was already taken.
  asio::awaitable<Result<T>> recv() {
    auto state = state_;
    auto parked = detail::suspend<detail::Empty>(
        [state](const detail::WaiterPtr<detail::Empty>& waiter) -> UniqueFunction<bool()> {
          ThreadLock lock(state->mutex);
          if (state->value || !state->sender_alive) {
            waiter->grant({});
            return {};
          }
          state->waiters.push(waiter);
          return [state, raw = waiter.get()] {
            ThreadLock lock(state->mutex);
            return state->waiters.remove(raw);
          };
        });
    co_await std::move(parked);
    co_return take(*state);
  }

  // The value if it has arrived: errors::kChannelEmpty while the sender may still send,
  // errors::kChannelClosed when it never will.
  Result<T> try_recv() { return take(*state_); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    ThreadLock lock(state->mutex);
    state->receiver_alive = false;
  }

  static Result<T> take(detail::OneshotState<T>& state) {
    ThreadLock lock(state.mutex);
    if (state.value) {
      T value = std::move(*state.value);
      state.value.reset();
      return Result<T>(std::move(value));
    }
    if (state.sender_alive) return Err(errors::kChannelEmpty);
    return Err(errors::kChannelClosed);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace kestro::async
