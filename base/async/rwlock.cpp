/*
 * Keeps a reader count, a writer flag and one arrival-order queue, all changed under one mutex.
 * acquire_rw goes through park, which takes the lock at once or queues the waiter. Each release,
 * and each cancelled wait, then runs admit to choose who enters next. admit books the lock in the
 * state before the waiters are granted, so no newcomer can slip in between.
 */
#include "base/async/rwlock.h"

namespace kestro::async::detail {

// With the lock free and reader, reader, writer, reader queued, this admits the first two (readers
// = 2) and stops at the writer.
std::vector<WaiterPtr<Empty>> RwState::admit() {
  std::vector<WaiterPtr<Empty>> admitted;
  while (!waiters.empty() && !writer) {
    if (waiters.front().extra) {
      if (readers == 0) {
        writer = true;
        admitted.push_back(waiters.pop_front().waiter);
      }
      break;  // readers behind a waiting writer wait for it
    }
    ++readers;
    admitted.push_back(waiters.pop_front().waiter);
  }
  return admitted;
}

void RwState::release_read() {
  std::vector<WaiterPtr<Empty>> admitted;
  {
    ThreadLock lock(mutex);
    --readers;
    admitted = admit();
  }
  for (auto& w : admitted) w->grant({});
}

void RwState::release_write() {
  std::vector<WaiterPtr<Empty>> admitted;
  {
    ThreadLock lock(mutex);
    writer = false;
    admitted = admit();
  }
  for (auto& w : admitted) w->grant({});
}

bool RwState::try_read() {
  ThreadLock lock(mutex);
  // A non-empty queue refuses even when only readers hold the lock, so a newcomer cannot pass a
  // waiting writer.
  if (writer || !waiters.empty()) return false;
  ++readers;
  return true;
}

bool RwState::try_write() {
  ThreadLock lock(mutex);
  if (writer || readers != 0 || !waiters.empty()) return false;
  writer = true;
  return true;
}

UniqueFunction<bool()> RwState::park(const WaiterPtr<Empty>& waiter, bool exclusive,
                                     const std::shared_ptr<RwState>& self) {
  ThreadLock lock(mutex);
  bool free_now = exclusive ? (!writer && readers == 0 && waiters.empty())
                            : (!writer && waiters.empty());
  if (free_now) {
    if (exclusive) writer = true;
    else ++readers;
    waiter->grant({});
    return {};
  }
  waiters.push(waiter, exclusive);
  return [self, raw = waiter.get()] {
    std::vector<WaiterPtr<Empty>> admitted;
    bool removed;
    {
      ThreadLock lock(self->mutex);
      // False when admit has already dequeued this waiter: the lock is then booked for it, and
      // this function must not touch the counts.
      removed = self->waiters.remove(raw);
      // A writer leaving the head of the queue may let the readers behind it in.
      if (removed) admitted = self->admit();
    }
    for (auto& w : admitted) w->grant({});
    return removed;
  };
}

std::size_t RwState::waiting() {
  ThreadLock lock(mutex);
  return waiters.size();
}

asio::awaitable<void> acquire_rw(std::shared_ptr<RwState> state, bool exclusive) {
  auto parked = suspend<Empty>(
      [state, exclusive](const WaiterPtr<Empty>& waiter) {
        return state->park(waiter, exclusive, state);
      },
      [state, exclusive](Empty&&) {
        // Gives back a lock that was granted but will not be used, in the same mode it was booked.
        if (exclusive) state->release_write();
        else state->release_read();
      });
  co_await std::move(parked);
}

}  // namespace kestro::async::detail
