/*
 * Passes a lock between waiters in arrival order, for coroutines and blocked threads alike. Both
 * enter through park(), which grants a free lock at once or queues the waiter, and unlock() grants
 * to the head of that queue. Waiters are queued only while the lock is taken.
 */
#include "base/async/mutex.h"

namespace kestro::async::detail {

void LockState::unlock() {
  WaiterPtr<Empty> next;
  {
    ThreadLock lock(mutex);
    if (waiters.empty()) {
      locked = false;
      return;
    }
    // The lock stays taken and passes straight to the first waiter.
    next = waiters.pop_front().waiter;
  }
  // Granted after the mutex is released, so whatever the grant sets off can take it again.
  next->grant({});
}

bool LockState::try_lock() {
  ThreadLock lock(mutex);
  if (locked) return false;
  locked = true;
  return true;
}

UniqueFunction<bool()> LockState::park(const WaiterPtr<Empty>& waiter,
                                       const std::shared_ptr<LockState>& self) {
  ThreadLock lock(mutex);
  if (!locked) {
    locked = true;
    waiter->grant({});
    return {};
  }
  waiters.push(waiter);
  return [self, raw = waiter.get()] {
    ThreadLock lock(self->mutex);
    return self->waiters.remove(raw);
  };
}

std::size_t LockState::waiting() {
  ThreadLock lock(mutex);
  return waiters.size();
}

asio::awaitable<void> lock_async(std::shared_ptr<LockState> state) {
  // The second closure gives back a lock granted to a waiter that was cancelled before it resumed,
  // which moves it to the next in line.
  auto parked = suspend<Empty>(
      [state](const WaiterPtr<Empty>& waiter) { return state->park(waiter, state); },
      [state](Empty&&) { state->unlock(); });
  co_await std::move(parked);
}

void lock_blocking(const std::shared_ptr<LockState>& state) {
  auto waiter = std::make_shared<BlockingWaiter<Empty>>();
  state->park(waiter, state);
  waiter->wait();
}

}  // namespace kestro::async::detail
