/*
 * Keeps a component's coroutines in one shared record, so that closing can cancel them and wait
 * until none is left. A started task is entered in `tasks` under a fresh key, launched on its
 * strand and taken out again by its completion handler; the removal that empties the map wakes
 * both blocking and suspended closers. A delayed start waits in `delayed` and moves to `tasks`
 * when its closure runs on the strand. One mutex orders these moves against `closing`, which is
 * never reset, so no task gets in after a close has begun.
 */
#include "base/async/task_scope.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "base/async/detail/unvoid.h"
#include "base/async/detail/waiter.h"
#include "base/async/time.h"
#include "base/core/thread_mutex.h"

namespace kestro::async {
namespace detail {

// One task of a scope. `signal` and `finished` are touched only on `strand`.
struct ScopeTask {
  Executor strand;
  asio::cancellation_signal signal;
  bool finished = false;
};

// A delayed start that has not fired yet.
struct DelayedStart {
  Timers::Id timer = 0;
};

struct ScopeState {
  Runtime* runtime = nullptr;
  std::string name;

  mutable ThreadMutex mutex;  // guards everything below
  std::condition_variable ended;
  bool closing KESTRO_GUARDED_BY(mutex) = false;
  // Starts at 1 because admit() returns 0 for a refusal. `tasks` and `delayed` share the counter,
  // so a delayed start keeps its key when it becomes a task.
  std::uint64_t next_key KESTRO_GUARDED_BY(mutex) = 1;
  std::map<std::uint64_t, std::shared_ptr<ScopeTask>> tasks KESTRO_GUARDED_BY(mutex);
  std::map<std::uint64_t, DelayedStart> delayed KESTRO_GUARDED_BY(mutex);
  WaitList<Empty> drain_waiters KESTRO_GUARDED_BY(mutex);  // close_async callers waiting for the tasks to end

  // Registers `task` and returns its key; 0 when the scope is closing.
  std::uint64_t admit(const std::shared_ptr<ScopeTask>& task) {
    ThreadLock lock(mutex);
    if (closing) return 0;
    std::uint64_t key = next_key++;
    tasks.emplace(key, task);
    return key;
  }

  void task_ended(std::uint64_t key) {
    std::deque<WaitList<Empty>::Entry> woken;
    {
      ThreadLock lock(mutex);
      tasks.erase(key);
      // Closers wait for the whole scope: with three tasks, the first two endings return here and
      // the third wakes them.
      if (!tasks.empty()) return;
      woken = drain_waiters.take_all();
    }
    ended.notify_all();
    for (auto& entry : woken) entry.waiter->grant({});
  }

  // Runs `task` as the admitted task `key` on the task's strand.
  void launch(std::shared_ptr<ScopeState> self, std::uint64_t key,
              std::shared_ptr<ScopeTask> task, asio::awaitable<void> work) {
    Executor strand = task->strand;
    asio::co_spawn(strand, std::move(work),
                   asio::bind_cancellation_slot(
                       task->signal.slot(),
                       [self = std::move(self), key, task](std::exception_ptr error) {
                         task->finished = true;
                         if (error) {
                           bool closing;
                           {
                             ThreadLock lock(self->mutex);
                             closing = self->closing;
                           }
                           // The cancellation a closing scope sent is how its tasks end.
                           if (!(closing && is_cancellation(error))) {
                             self->runtime->report_task_failure(describe_exception(error));
                           }
                         }
                         // Comes last: once the map is empty a closer may return and its owner may
                         // tear things down, so a failure is reported before that.
                         self->task_ended(key);
                       }));
  }

  // Closes to new work; cancels the running tasks and drops the delayed starts.
  void begin_close() {
    std::vector<std::shared_ptr<ScopeTask>> running;
    std::map<std::uint64_t, DelayedStart> dropped;
    {
      // Setting `closing` and taking both lists in one locked step leaves no gap in which a new
      // task could be admitted and miss its cancellation.
      ThreadLock lock(mutex);
      closing = true;
      for (auto& [key, task] : tasks) running.push_back(task);
      dropped.swap(delayed);
    }
    // A timer that already fired finds its start gone from `delayed` and does nothing.
    for (auto& [key, start] : dropped) runtime->timers().cancel(start.timer);
    for (auto& task : running) {
      // The signal belongs to the strand, so the emit is posted there instead of done on the
      // closing thread.
      asio::post(task->strand, [task] {
        if (!task->finished) task->signal.emit(asio::cancellation_type::terminal);
      });
    }
  }

  bool wait_blocking(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ThreadLock lock(mutex);
    while (!tasks.empty()) {
      // On a timeout the map decides: a task that ended just at the deadline still counts as
      // drained.
      if (!lock.wait_until(ended, deadline)) return tasks.empty();
    }
    return true;
  }

  // The check and the push share one lock, so the last task cannot end between them and leave the
  // waiter asleep. The returned function withdraws a queued waiter; one granted at once needs
  // none.
  UniqueFunction<bool()> park(const WaiterPtr<Empty>& waiter,
                              const std::shared_ptr<ScopeState>& self) {
    ThreadLock lock(mutex);
    if (tasks.empty()) {
      waiter->grant({});
      return {};
    }
    drain_waiters.push(waiter);
    return [self, raw = waiter.get()] {
      ThreadLock lock(self->mutex);
      return self->drain_waiters.remove(raw);
    };
  }
};

namespace {

// Wraps a plain function as a task. `fn` runs when the coroutine is started, not when it is
// created, so its exception ends the task and reaches the handler in launch().
asio::awaitable<void> run_closure(UniqueFunction<void()> fn) {
  fn();
  co_return;
}

asio::awaitable<void> scope_drained(std::shared_ptr<ScopeState> state) {
  auto parked = suspend<Empty>(
      [state](const WaiterPtr<Empty>& waiter) { return state->park(waiter, state); });
  co_await std::move(parked);
}

}  // namespace
}  // namespace detail

TaskScope::TaskScope(Runtime& runtime, std::string name)
    : state_(std::make_shared<detail::ScopeState>()) {
  state_->runtime = &runtime;
  state_->name = std::move(name);
}

TaskScope::~TaskScope() {
  bool closed;
  {
    ThreadLock lock(state_->mutex);
    closed = state_->closing;
  }
  // A scope closed earlier is not waited for again, even if that close ran out of time; its
  // leftover tasks are only counted.
  if (!closed) close(kCloseOnDestroyLimit);
  std::size_t left = running();
  if (left > 0) {
    state_->runtime->report_task_failure("task scope " + state_->name + " was destroyed with " +
                                         std::to_string(left) + " task(s) still running");
  }
}

Runtime& TaskScope::runtime() const { return *state_->runtime; }

const std::string& TaskScope::name() const { return state_->name; }

bool TaskScope::spawn(asio::awaitable<void> task) {
  auto entry = std::make_shared<detail::ScopeTask>();
  entry->strand = state_->runtime->executor();
  // Admitted before the launch, so the task is in the map before its handler can call
  // task_ended().
  std::uint64_t key = state_->admit(entry);
  if (key == 0) return false;
  state_->launch(state_, key, std::move(entry), std::move(task));
  return true;
}

void TaskScope::spawn_unless_closing(asio::awaitable<void> task) {
  [[maybe_unused]] const bool started = spawn(std::move(task));
}

bool TaskScope::spawn_after(std::chrono::nanoseconds delay,
                            UniqueFunction<asio::awaitable<void>()> start) {
  auto state = state_;
  Timers& timers = state->runtime->timers();
  // Held until the timer's id is stored: with a delay of 0 the posted closure could otherwise run
  // first, find no entry for its key and lose the start.
  ThreadLock lock(state->mutex);
  if (state->closing) return false;
  std::uint64_t key = state->next_key++;
  // The timer only hands the start over to the task's strand; start() runs there.
  auto fire = [state, key, start = std::move(start)]() mutable {
    auto task = std::make_shared<detail::ScopeTask>();
    task->strand = state->runtime->executor();
    Executor strand = task->strand;
    asio::post(strand, [state, key, task, start = std::move(start)]() mutable {
      {
        // The key leaves `delayed` and enters `tasks` under one lock, so a close finds it in one
        // of them. A close that comes before launch() posts its signal to this strand, behind the
        // running closure.
        ThreadLock lock(state->mutex);
        // Gone when the scope closed since the timer fired.
        if (state->delayed.erase(key) == 0) return;
        state->tasks.emplace(key, task);
      }
      asio::awaitable<void> work;
      try {
        work = start();
      } catch (...) {
        // No coroutine was launched, so no completion handler will remove the key; it is removed
        // here.
        state->runtime->report_task_failure(detail::describe_exception(std::current_exception()));
        state->task_ended(key);
        return;
      }
      state->launch(state, key, task, std::move(work));
    });
  };
  // Timers never call back under their own lock, so scheduling under the scope's lock is safe.
  Timers::Id timer = timers.schedule(timers.now() + delay, std::move(fire));
  state->delayed.emplace(key, detail::DelayedStart{timer});
  return true;
}

bool TaskScope::post_after(std::chrono::nanoseconds delay, UniqueFunction<void()> fn) {
  auto start = [fn = std::move(fn)]() mutable { return detail::run_closure(std::move(fn)); };
  return spawn_after(delay, std::move(start));
}

bool TaskScope::close(std::chrono::milliseconds limit) {
  if (state_->runtime->on_async_worker()) {
    std::fprintf(stderr,
                 "kestro: task scope %s was closed on an asynchronous worker, where it would wait "
                 "on its own tasks; use close_async\n",
                 state_->name.c_str());
    std::abort();
  }
  state_->begin_close();
  return state_->wait_blocking(limit);
}

asio::awaitable<bool> TaskScope::close_async(std::chrono::milliseconds limit) {
  auto state = state_;
  state->begin_close();
  // The limit ends only the wait: on false the cancelled tasks stay counted by running() until
  // they end.
  auto drained = co_await timeout(limit, detail::scope_drained(state));
  co_return drained.ok();
}

std::size_t TaskScope::running() const {
  ThreadLock lock(state_->mutex);
  return state_->tasks.size();
}

}  // namespace kestro::async
