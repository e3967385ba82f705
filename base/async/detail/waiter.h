// The parking machinery shared by every primitive of the runtime.
//
// A primitive (lock, semaphore, channel, ...) keeps a queue of waiters under its own mutex. A
// waiter is either a suspended coroutine (AsyncWaiter) or a blocked OS thread (BlockingWaiter).
// Whoever removes a waiter from the queue owns it and hands it its value with grant(), exactly
// once.
//
// Cancellation rules, which make every primitive cancellation-safe:
//  - a coroutine parks through suspend(); a cancellation emitted into its slot first tries to
//    unlink the waiter. If it is still queued it is removed and the coroutine resumes with
//    operation_aborted: nothing was taken from the primitive.
//  - if the waiter had already been granted but the coroutine has not run yet, the grant is
//    revoked: the value goes back to the primitive through `give_back` (a permit is released, a
//    lock is passed on, a notification is re-delivered) and the coroutine still resumes with
//    operation_aborted. An operation whose cancellation was asked for before its handler ran
//    therefore never reports success and never swallows what it was given.
//
// Coroutines must run on a strand (every task of Runtime does): the cancellation slot, the
// revocation check and the delivery all happen on the waiter's executor and rely on it being
// serialised.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/unique_function.h"
#include "base/core/thread_mutex.h"

namespace kestro::async::detail {

struct Empty {};

template <class T>
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Hands the value over. Called once, by whoever removed the waiter from its queue. Never calls
  // back into the primitive synchronously, so it may be called under the primitive's lock.
  virtual void grant(T value) = 0;
  // Resumes a coroutine waiter with operation_aborted (its primitive is being destroyed). Only
  // for a waiter that was removed from its queue without a grant.
  virtual void abort() {}
};

template <class T>
using WaiterPtr = std::shared_ptr<Waiter<T>>;

// A FIFO of parked waiters, each with the data its primitive needs (permits asked for, lock
// mode, ...). Not synchronised: always used under the owning primitive's mutex.
template <class T, class Extra = Empty>
class WaitList {
 public:
  struct Entry {
    WaiterPtr<T> waiter;
    Extra extra;
  };

  void push(WaiterPtr<T> waiter, Extra extra = {}) {
    entries_.push_back(Entry{std::move(waiter), std::move(extra)});
  }
  // Removes `waiter` if it is still queued; false when it was already taken out (granted).
  bool remove(const Waiter<T>* waiter) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->waiter.get() == waiter) {
        entries_.erase(it);
        return true;
      }
    }
    return false;
  }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  Entry& front() { return entries_.front(); }
  Entry pop_front() {
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    return e;
  }
  std::deque<Entry> take_all() { return std::exchange(entries_, {}); }
  // Aborts every waiter still queued; used by a primitive's destructor, without its lock held.
  static void abort_all(std::deque<Entry> left) {
    for (auto& entry : left) entry.waiter->abort();
  }

 private:
  std::deque<Entry> entries_;
};

// A suspended coroutine. Its executor is the coroutine's strand.
template <class T>
class AsyncWaiter final : public Waiter<T>, public std::enable_shared_from_this<AsyncWaiter<T>> {
 public:
  using Handler = UniqueFunction<void(std::error_code, std::optional<T>)>;
  using GiveBack = UniqueFunction<void(T&&)>;
  using Unlink = UniqueFunction<bool()>;

  AsyncWaiter(Handler handler, asio::any_io_executor executor, GiveBack give_back)
      : handler_(std::move(handler)),
        executor_(std::move(executor)),
        give_back_(std::move(give_back)) {}

  void grant(T value) override {
    asio::post(executor_, [self = this->shared_from_this(), v = std::move(value)]() mutable {
      self->deliver(std::move(v));
    });
  }

  // Resumes the coroutine with operation_aborted; for a waiter that was unlinked, never granted.
  void abort() override {
    asio::post(executor_, [self = this->shared_from_this()]() mutable {
      self->finish(asio::error::operation_aborted, std::nullopt);
    });
  }

  void set_unlink(Unlink unlink) { unlink_ = std::move(unlink); }

  // Called from the coroutine's cancellation slot, on its executor.
  void cancel() {
    if (done_.load()) return;
    cancel_requested_.store(true);
    if (unlink_ && unlink_()) abort();
  }

 private:
  void deliver(T value) {
    if (cancel_requested_.load()) {
      if (give_back_) give_back_(std::move(value));
      finish(asio::error::operation_aborted, std::nullopt);
    } else {
      finish({}, std::move(value));
    }
  }

  void finish(std::error_code ec, std::optional<T> value) {
    done_.store(true);
    unlink_ = nullptr;
    give_back_ = nullptr;
    Handler handler = std::move(handler_);
    handler(ec, std::move(value));
  }

  Handler handler_;
  asio::any_io_executor executor_;
  GiveBack give_back_;
  Unlink unlink_;
  std::atomic<bool> cancel_requested_{false};
  std::atomic<bool> done_{false};
};

template <class T>
struct CancelHook {
  std::shared_ptr<AsyncWaiter<T>> waiter;
  void operator()(asio::cancellation_type_t type) {
    if (type != asio::cancellation_type::none) waiter->cancel();
  }
};

// A blocked OS thread (main thread at exit, the segmenter thread, block_on).
template <class T>
class BlockingWaiter final : public Waiter<T> {
 public:
  void grant(T value) override {
    ThreadLock lock(mutex_);
    value_.emplace(std::move(value));
    ready_.notify_one();
  }
  T wait() {
    ThreadLock lock(mutex_);
    while (!value_.has_value()) lock.wait(ready_);
    return std::move(*value_);
  }

 private:
  ThreadMutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_ KESTRO_GUARDED_BY(mutex_);
};

template <class T>
struct SuspendInit {
  // `link` is called with the new waiter. Under the primitive's lock it either grants the waiter
  // at once (and returns an empty Unlink) or queues it and returns the function that takes it out
  // of the queue again (true when it was still there).
  template <class Handler, class Link>
  void operator()(Handler handler, Link link, UniqueFunction<void(T&&)> give_back) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    auto waiter = std::make_shared<AsyncWaiter<T>>(
        [h = std::move(handler)](std::error_code ec, std::optional<T> v) mutable {
          std::move(h)(ec, std::move(v));
        },
        std::move(executor), std::move(give_back));
    waiter->set_unlink(link(WaiterPtr<T>(waiter)));
    if (slot.is_connected()) slot.template emplace<CancelHook<T>>(CancelHook<T>{waiter});
  }
};

// Parks the calling coroutine with `link` (see SuspendInit) and returns the granted value. A
// cancellation throws asio's operation_aborted, after the rules at the top of this file.
template <class T, class Link>
asio::awaitable<T> suspend(Link link, UniqueFunction<void(T&&)> give_back = {}) {
  // The operation is named before it is awaited (rule 2 at the top of base/async/task.h).
  SuspendInit<T> init;
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&,
                                        void(std::error_code, std::optional<T>)>(
      init, asio::use_awaitable, std::move(link), std::move(give_back));
  std::optional<T> got = co_await std::move(operation);
  co_return std::move(*got);
}

}  // namespace kestro::async::detail
