/*
 * Counts free permits and queues the requests that cannot be met yet, in one shared state under a
 * mutex. acquire and try_acquire subtract permits before handing out a SemaphorePermit, whose
 * destruction adds them back through release. Each release then runs admit, which books permits
 * for requests at the front of the queue before waking them. Permits and suspended acquires share
 * ownership of the state, so it can outlive the Semaphore object.
 */
#include "base/async/semaphore.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/async/detail/waiter.h"
#include "base/core/thread_mutex.h"

namespace kestro::async {
namespace detail {

struct SemaphoreState {
  ThreadMutex mutex;  // guards permits and waiters
  std::size_t permits KESTRO_GUARDED_BY(mutex) = 0;
  WaitList<Empty, std::size_t> waiters KESTRO_GUARDED_BY(mutex);  // extra: permits asked for

  // Grants queued requests, in order, while the permits allow; called with the mutex held.
  std::vector<WaiterPtr<Empty>> admit() KESTRO_REQUIRES(mutex) {
    std::vector<WaiterPtr<Empty>> admitted;
    // Only the front request is tested. With 3 permits free and requests for 2, 2 and 1 queued,
    // the first leaves 1 free, the second stops the loop, and the last waits although it would
    // fit.
    while (!waiters.empty() && waiters.front().extra <= permits) {
      permits -= waiters.front().extra;
      admitted.push_back(waiters.pop_front().waiter);
    }
    return admitted;
  }

  void release(std::size_t count) {
    std::vector<WaiterPtr<Empty>> admitted;
    {
      ThreadLock lock(mutex);
      // There is no upper bound: add_permits also comes through here and can raise the total above
      // the initial count.
      permits += count;
      admitted = admit();
    }
    for (auto& w : admitted) w->grant({});
  }
};

}  // namespace detail

SemaphorePermit::SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
    : state_(std::move(state)), count_(count) {}

// The source is left with no state and a count of 0, so its destructor returns nothing.
SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // The permits held so far go back first; overwriting state_ alone would lose them.
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::forget() {
  // Dropping the state without calling release leaves the permits subtracted.
  state_.reset();
  count_ = 0;
}

void SemaphorePermit::release() {
  // Moving state_ out leaves it null, so a second call returns nothing.
  if (auto state = std::move(state_)) state->release(count_);
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->permits = permits;
}

Semaphore::~Semaphore() {
  std::deque<detail::WaitList<detail::Empty, std::size_t>::Entry> left;
  {
    ThreadLock lock(state_->mutex);
    // The queue is emptied under the mutex, so a later release from a surviving permit finds
    // nobody to admit.
    left = state_->waiters.take_all();
  }
  detail::WaitList<detail::Empty, std::size_t>::abort_all(std::move(left));
}

asio::awaitable<SemaphorePermit> Semaphore::acquire(std::size_t count) {
  // The coroutine keeps its own reference, because the Semaphore may be destroyed while it is
  // suspended.
  auto state = state_;
  auto parked = detail::suspend<detail::Empty>(
      [state, count](const detail::WaiterPtr<detail::Empty>& waiter) -> UniqueFunction<bool()> {
        ThreadLock lock(state->mutex);
        // The queue must be empty too, so even a request that would fit waits its turn.
        if (state->waiters.empty() && state->permits >= count) {
          state->permits -= count;
          waiter->grant({});
          return {};
        }
        state->waiters.push(waiter, count);
        return [state, raw = waiter.get()] {
          std::vector<detail::WaiterPtr<detail::Empty>> admitted;
          bool removed;
          {
            ThreadLock lock(state->mutex);
            // With 1 permit free and requests for 3 and 1 queued, cancelling the first lets the
            // second in at once; otherwise it would wait for the next release.
            removed = state->waiters.remove(raw);
            // A large request leaving the head may let smaller ones behind it through.
            if (removed) admitted = state->admit();
          }
          for (auto& w : admitted) w->grant({});
          return removed;
        };
      },
      [state, count](detail::Empty&&) { state->release(count); });
  co_await std::move(parked);
  // The permits were already subtracted when the waiter was granted, so this only wraps them.
  co_return SemaphorePermit(state, count);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t count) {
  ThreadLock lock(state_->mutex);
  if (!state_->waiters.empty() || state_->permits < count) return std::nullopt;
  state_->permits -= count;
  return SemaphorePermit(state_, count);
}

void Semaphore::add_permits(std::size_t count) { state_->release(count); }

std::size_t Semaphore::available_permits() const {
  ThreadLock lock(state_->mutex);
  return state_->permits;
}

std::size_t Semaphore::waiting() const {
  ThreadLock lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace kestro::async
