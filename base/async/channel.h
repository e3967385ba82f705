// Bounded multi-producer, single-consumer channels.
//
//   auto [tx, rx] = channel<Event>(32);
//
//  - Sender::send waits for room (back-pressure) and fails with errors::kChannelClosed once the
//    receiver is gone or closed, also while it is waiting.
//  - Sender::blocking_send does the same on an OS thread.
//  - Sender::try_send never waits: errors::kChannelFull or errors::kChannelClosed at once. It can
//    be called from any thread, including foreign threads such as an audio callback: it holds the
//    channel's mutex only to place the value in a preallocated ring, and never allocates except
//    to wake a waiting receiver.
//  - Senders are copied freely; WeakSender does not keep the channel open and can be upgraded
//    while a sender still exists.
//  - Receiver::recv gives the values in order, then errors::kChannelClosed once every sender is
//    gone (or the receiver closed the channel) and nothing is left. blocking_recv does the same
//    on an OS thread. len() tells how many values wait.
//
// Cancellation-safe on both ends: a cancelled recv takes nothing out of the channel, and a
// cancelled send places nothing in it (a slot reserved for it goes to the next sender).
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/detail/waiter.h"
#include "base/async/errors.h"
#include "base/core/result.h"
#include "base/core/thread_mutex.h"

namespace kestro::async {

template <class T>
class Sender;
template <class T>
class WeakSender;
template <class T>
class Receiver;

namespace detail {

// Fixed-capacity FIFO over storage allocated once.
template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : slots_(capacity) {}
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void push(T value) {
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
    ++count_;
  }
  T pop() {
    T value = std::move(*slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return value;
  }

 private:
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)), ring(capacity) {}

  using Woken = std::vector<WaiterPtr<bool>>;

  ThreadMutex mutex;  // guards everything below
  const std::size_t capacity;
  Ring<T> ring KESTRO_GUARDED_BY(mutex);
  // Slots promised to waiting senders that have not filled them yet.
  std::size_t reserved KESTRO_GUARDED_BY(mutex) = 0;
  std::size_t senders KESTRO_GUARDED_BY(mutex) = 0;
  // The receiver closed the channel or is gone.
  bool closed KESTRO_GUARDED_BY(mutex) = false;
  // Senders waiting for room; granted true with a reserved slot, false when the channel closed.
  WaitList<bool> send_waiters KESTRO_GUARDED_BY(mutex);
  // The receiver waiting for a value or the end.
  WaitList<Empty> recv_waiters KESTRO_GUARDED_BY(mutex);

  bool has_room() const KESTRO_REQUIRES(mutex) { return ring.size() + reserved < capacity; }

  // Reserves the free slots for waiting senders, in order.
  Woken admit_senders() KESTRO_REQUIRES(mutex) {
    Woken woken;
    while (!send_waiters.empty() && has_room()) {
      ++reserved;
      woken.push_back(send_waiters.pop_front().waiter);
    }
    return woken;
  }

  // Places `value` and returns the receiver to wake.
  WaiterPtr<Empty> push_locked(T value) KESTRO_REQUIRES(mutex) {
    ring.push(std::move(value));
    if (recv_waiters.empty()) return nullptr;
    return recv_waiters.pop_front().waiter;
  }

  // A reserved slot was not used (its sender was cancelled): pass it on.
  void return_slot() {
    Woken woken;
    {
      ThreadLock lock(mutex);
      --reserved;
      woken = admit_senders();
    }
    for (auto& w : woken) w->grant(true);
  }

  // One receive attempt: a value, the end, or nothing yet (nullopt).
  std::optional<Result<T>> try_take() {
    Woken woken;
    std::optional<Result<T>> out;
    {
      ThreadLock lock(mutex);
      if (!ring.empty()) {
        out.emplace(ring.pop());
        woken = admit_senders();
      } else if (senders == 0 || closed) {
        out.emplace(Err(errors::kChannelClosed));
      }
    }
    for (auto& w : woken) w->grant(true);
    return out;
  }

  UniqueFunction<bool()> park_receiver(const WaiterPtr<Empty>& waiter,
                                       const std::shared_ptr<ChannelState>& self) {
    ThreadLock lock(mutex);
    if (!ring.empty() || senders == 0 || closed) {
      waiter->grant({});
      return {};
    }
    recv_waiters.push(waiter);
    return [self, raw = waiter.get()] {
      ThreadLock lock(self->mutex);
      return self->recv_waiters.remove(raw);
    };
  }

  void close() {
    std::deque<WaitList<bool>::Entry> refused;
    {
      ThreadLock lock(mutex);
      closed = true;
      refused = send_waiters.take_all();
    }
    for (auto& entry : refused) entry.waiter->grant(false);
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    ThreadLock lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Places `value` in the channel, waiting for room while it is full. The sender must outlive
  // the call.
  asio::awaitable<Status> send(T value) {
    auto state = state_;
    bool placed = false;
    detail::WaiterPtr<detail::Empty> receiver;
    {
      ThreadLock lock(state->mutex);
      if (state->closed) co_return Err(errors::kChannelClosed);
      if (state->send_waiters.empty() && state->has_room()) {
        receiver = state->push_locked(std::move(value));
        placed = true;
      }
    }
    if (placed) {
      if (receiver) receiver->grant({});
      co_return Status{};
    }
    auto parked = detail::suspend<bool>(
        [state](const detail::WaiterPtr<bool>& waiter) -> UniqueFunction<bool()> {
          ThreadLock lock(state->mutex);
          if (state->closed) {
            waiter->grant(false);
            return {};
          }
          if (state->send_waiters.empty() && state->has_room()) {
            ++state->reserved;
            waiter->grant(true);
            return {};
          }
          state->send_waiters.push(waiter);
          return [state, raw = waiter.get()] {
            ThreadLock lock(state->mutex);
            return state->send_waiters.remove(raw);
          };
        },
        [state](bool&& reserved) {
          if (reserved) state->return_slot();
        });
    bool slot = co_await std::move(parked);
    if (!slot) co_return Err(errors::kChannelClosed);
    {
      ThreadLock lock(state->mutex);
      --state->reserved;
      if (state->closed) co_return Err(errors::kChannelClosed);
      receiver = state->push_locked(std::move(value));
    }
    if (receiver) receiver->grant({});
    co_return Status{};
  }

  // send() for an OS thread: blocks it while the channel is full. Fails with
  // errors::kChannelClosed, placing nothing, once the receiver is gone or closed, also while
  // waiting. Never call it on the runtime's own workers.
  Status blocking_send(T value) {
    auto state = state_;
    detail::WaiterPtr<detail::Empty> receiver;
    std::shared_ptr<detail::BlockingWaiter<bool>> waiter;
    {
      ThreadLock lock(state->mutex);
      if (state->closed) return Err(errors::kChannelClosed);
      if (state->send_waiters.empty() && state->has_room()) {
        receiver = state->push_locked(std::move(value));
      } else {
        waiter = std::make_shared<detail::BlockingWaiter<bool>>();
        state->send_waiters.push(waiter);
      }
    }
    if (waiter) {
      if (!waiter->wait()) return Err(errors::kChannelClosed);
      ThreadLock lock(state->mutex);
      --state->reserved;
      if (state->closed) return Err(errors::kChannelClosed);
      receiver = state->push_locked(std::move(value));
    }
    if (receiver) receiver->grant({});
    return {};
  }

  // Places `value` if a slot is free, without waiting.
  Status try_send(T value) {
    detail::WaiterPtr<detail::Empty> receiver;
    {
      ThreadLock lock(state_->mutex);
      if (state_->closed) return Err(errors::kChannelClosed);
      if (!state_->send_waiters.empty() || !state_->has_room()) return Err(errors::kChannelFull);
      receiver = state_->push_locked(std::move(value));
    }
    if (receiver) receiver->grant({});
    return {};
  }

  // True once the receiver is gone or closed the channel.
  bool is_closed() const {
    ThreadLock lock(state_->mutex);
    return state_->closed;
  }

  WeakSender<T> downgrade() const { return WeakSender<T>(state_); }

 private:
  friend class WeakSender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  // Adopts a sender count already taken.
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    auto state = std::move(state_);
    if (!state) return;
    std::deque<detail::WaitList<detail::Empty>::Entry> woken;
    {
      ThreadLock lock(state->mutex);
      if (--state->senders == 0) woken = state->recv_waiters.take_all();
    }
    for (auto& entry : woken) entry.waiter->grant({});
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class WeakSender {
 public:
  // A sender, while at least one other sender still exists.
  std::optional<Sender<T>> upgrade() const {
    if (!state_) return std::nullopt;
    ThreadLock lock(state_->mutex);
    if (state_->senders == 0) return std::nullopt;
    ++state_->senders;
    return Sender<T>(state_);
  }

 private:
  friend class Sender<T>;
  explicit WeakSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The next value; errors::kChannelClosed when the channel is closed or every sender is gone,
  // and nothing is left.
  asio::awaitable<Result<T>> recv() {
    auto state = state_;
    while (true) {
      std::optional<Result<T>> got = state->try_take();
      if (got) co_return std::move(*got);
      auto parked = detail::suspend<detail::Empty>(
          [state](const detail::WaiterPtr<detail::Empty>& waiter) {
            return state->park_receiver(waiter, state);
          });
      co_await std::move(parked);
    }
  }

  // recv() for an OS thread: blocks it until a value or the end arrives.
  Result<T> blocking_recv() {
    while (true) {
      std::optional<Result<T>> got = state_->try_take();
      if (got) return std::move(*got);
      auto waiter = std::make_shared<detail::BlockingWaiter<detail::Empty>>();
      state_->park_receiver(waiter, state_);
      waiter->wait();
    }
  }

  // The next value if one waits: errors::kChannelEmpty while senders remain, else
  // errors::kChannelClosed.
  Result<T> try_recv() {
    std::optional<Result<T>> got = state_->try_take();
    if (got) return std::move(*got);
    return Err(errors::kChannelEmpty);
  }

  // Refuses further sends (waiting senders fail at once); values already queued can still be
  // received.
  void close() { state_->close(); }

  // Values waiting in the channel.
  std::size_t len() const {
    ThreadLock lock(state_->mutex);
    return state_->ring.size();
  }

  std::size_t capacity() const { return state_->capacity; }

  // Senders waiting for room now (for diagnostics and tests).
  std::size_t waiting_senders() const {
    ThreadLock lock(state_->mutex);
    return state_->send_waiters.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    state->close();
    // Values still queued are dropped now, so that what they hold (reply channels, for one)
    // is released even while senders live on.
    std::vector<T> left;
    {
      ThreadLock lock(state->mutex);
      while (!state->ring.empty()) left.push_back(state->ring.pop());
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel with room for `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  {
    ThreadLock lock(state->mutex);  // not shared yet: uncontended
    state->senders = 1;
  }
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kestro::async
