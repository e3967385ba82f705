#include "base/async/sequence.h"

#include <condition_variable>
#include <cstdint>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>

#include "base/async/detail/unvoid.h"
#include "base/core/thread_mutex.h"

namespace kestro::async {
namespace detail {

struct SequenceState;

namespace {
// The sequence whose job the calling thread runs.
thread_local const SequenceState* tls_current_sequence = nullptr;
}  // namespace

struct SequenceState {
  Runtime* runtime = nullptr;
  std::string name;

  ThreadMutex mutex;  // guards everything below
  std::condition_variable drained;
  std::deque<UniqueFunction<void()>> queue KESTRO_GUARDED_BY(mutex);
  bool draining KESTRO_GUARDED_BY(mutex) = false;  // a pool job runs the queue
  bool closed KESTRO_GUARDED_BY(mutex) = false;
  std::uint64_t next_key KESTRO_GUARDED_BY(mutex) = 1;
  std::map<std::uint64_t, Timers::Id> delayed KESTRO_GUARDED_BY(mutex);  // posted with a delay, not yet queued

  // Queues `job` under the lock; true when a pool job must be started to run the queue.
  bool enqueue_locked(UniqueFunction<void()> job) KESTRO_REQUIRES(mutex) {
    queue.push_back(std::move(job));
    if (draining) return false;
    draining = true;
    return true;
  }

  // Runs the queued jobs one after the other, until the queue is empty.
  void drain() {
    ThreadLock lock(mutex);
    while (!queue.empty()) {
      UniqueFunction<void()> job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      const SequenceState* outer = tls_current_sequence;
      tls_current_sequence = this;
      try {
        job();
      } catch (...) {
        runtime->report_task_failure(describe_exception(std::current_exception()));
      }
      job = nullptr;  // its captures go while the job still counts as on the sequence
      tls_current_sequence = outer;
      lock.lock();
    }
    draining = false;
    lock.unlock();
    drained.notify_all();
  }
};

namespace {

void start_draining(const std::shared_ptr<SequenceState>& state) {
  state->runtime->post_blocking([state] { state->drain(); });
}

}  // namespace

bool sequence_post(const std::shared_ptr<SequenceState>& state, UniqueFunction<void()> job) {
  bool start;
  {
    ThreadLock lock(state->mutex);
    if (state->closed) return false;
    start = state->enqueue_locked(std::move(job));
  }
  if (start) start_draining(state);
  return true;
}

bool sequence_run_now(const std::shared_ptr<SequenceState>& state, UniqueFunction<void()> job) {
  {
    ThreadLock lock(state->mutex);
    if (state->closed || state->draining || !state->queue.empty()) return false;
    state->draining = true;  // posts from now on queue behind this job
  }
  const SequenceState* outer = tls_current_sequence;
  tls_current_sequence = state.get();
  try {
    job();
  } catch (...) {
    state->runtime->report_task_failure(describe_exception(std::current_exception()));
  }
  job = nullptr;
  tls_current_sequence = outer;
  bool queued;
  {
    ThreadLock lock(state->mutex);
    queued = !state->queue.empty();
    if (!queued) state->draining = false;
  }
  if (queued) {
    start_draining(state);
  } else {
    state->drained.notify_all();
  }
  return true;
}

}  // namespace detail

Sequence::Sequence(Runtime& runtime, std::string name)
    : state_(std::make_shared<detail::SequenceState>()) {
  state_->runtime = &runtime;
  state_->name = std::move(name);
}

Sequence::~Sequence() { close(kCloseOnDestroyLimit); }

Runtime& Sequence::runtime() const { return *state_->runtime; }

const std::string& Sequence::name() const { return state_->name; }

bool Sequence::post(UniqueFunction<void()> job) {
  return detail::sequence_post(state_, std::move(job));
}

bool Sequence::post_after(std::chrono::nanoseconds delay, UniqueFunction<void()> job) {
  auto state = state_;
  Timers& timers = state->runtime->timers();
  ThreadLock lock(state->mutex);
  if (state->closed) return false;
  std::uint64_t key = state->next_key++;
  auto fire = [state, key, job = std::move(job)]() mutable {
    bool start;
    {
      ThreadLock lock(state->mutex);
      // Gone when the sequence closed first.
      if (state->delayed.erase(key) == 0) return;
      start = state->enqueue_locked(std::move(job));
    }
    if (start) detail::start_draining(state);
  };
  // Timers never call back under their own lock, so scheduling under the sequence's lock is safe.
  state->delayed.emplace(key, timers.schedule(timers.now() + delay, std::move(fire)));
  return true;
}

bool Sequence::is_current() const { return detail::tls_current_sequence == state_.get(); }

bool Sequence::close(std::chrono::milliseconds limit) {
  std::map<std::uint64_t, Timers::Id> dropped;
  {
    ThreadLock lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->delayed);
  }
  for (auto& [key, timer] : dropped) state_->runtime->timers().cancel(timer);
  if (is_current()) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ThreadLock lock(state_->mutex);
  while (!state_->queue.empty() || state_->draining) {
    if (!lock.wait_until(state_->drained, deadline)) return state_->queue.empty() && !state_->draining;
  }
  return true;
}

namespace {
std::atomic<bool> checks_on{false};
}  // namespace

void set_sequence_checks(bool on) { checks_on.store(on, std::memory_order_relaxed); }
bool sequence_checks() { return checks_on.load(std::memory_order_relaxed); }

void SequenceChecker::check(std::source_location where) const {
  if (!checks_on.load(std::memory_order_relaxed) || sequence_->is_current()) return;
  std::fprintf(stderr, "kestro: %s:%u touched the state of sequence %s off it\n",
               where.file_name(), static_cast<unsigned>(where.line()), sequence_->name().c_str());
  std::abort();
}

}  // namespace kestro::async
