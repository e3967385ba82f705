/*
 * Wakes waiting coroutines one at a time or all together, remembering at most one wake-up that
 * found nobody waiting. A notification takes waiters off the list under the mutex and grants them
 * after releasing it, with a flag telling which kind of wake-up it was. The state is shared with
 * each suspended notified(), so it outlives the Notify while those coroutines unwind.
 */
#include "base/async/notify.h"

#include <mutex>

#include "base/async/detail/waiter.h"
#include "base/core/thread_mutex.h"

namespace kestro::async {
namespace detail {

// The waiter learns how it was woken: by notify_one (true), which must be passed on if the
// waiter turns out to be cancelled, or by notify_waiters (false).
struct NotifyState {
  ThreadMutex mutex;  // guards permit and waiters
  bool permit KESTRO_GUARDED_BY(mutex) = false;
  WaitList<bool> waiters KESTRO_GUARDED_BY(mutex);

  void notify_one() {
    WaiterPtr<bool> woken;
    {
      ThreadLock lock(mutex);
      if (waiters.empty()) {
        permit = true;
        return;
      }
      woken = waiters.pop_front().waiter;
    }
    woken->grant(true);
  }
};

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() {
  std::deque<detail::WaitList<bool>::Entry> left;
  {
    ThreadLock lock(state_->mutex);
    left = state_->waiters.take_all();
  }
  detail::WaitList<bool>::abort_all(std::move(left));
}

void Notify::notify_one() { state_->notify_one(); }

void Notify::notify_waiters() {
  std::deque<detail::WaitList<bool>::Entry> woken;
  {
    ThreadLock lock(state_->mutex);
    woken = state_->waiters.take_all();
  }
  // Granted as false because a cancelled waiter has nothing to pass on: everyone waiting at that
  // moment was woken.
  for (auto& entry : woken) entry.waiter->grant(false);
}

asio::awaitable<void> Notify::notified() {
  auto state = state_;
  auto parked = detail::suspend<bool>(
      [state](const detail::WaiterPtr<bool>& waiter) -> UniqueFunction<bool()> {
        ThreadLock lock(state->mutex);
        if (state->permit) {
          state->permit = false;
          // Granted as true, like a direct notify_one(), so a waiter cancelled before it resumes
          // hands the permit to another waiter or stores it again.
          waiter->grant(true);
          return {};
        }
        state->waiters.push(waiter);
        return [state, raw = waiter.get()] {
          ThreadLock lock(state->mutex);
          return state->waiters.remove(raw);
        };
      },
      [state](bool&& from_notify_one) {
        if (from_notify_one) state->notify_one();
      });
  co_await std::move(parked);
}

std::size_t Notify::waiting() const {
  ThreadLock lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace kestro::async
