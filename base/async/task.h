// Tasks: spawning coroutines, handing work to the blocking pool or the main thread, and waiting
// for a coroutine from an OS thread.
//
//   spawn(rt, work())                   detached; an escaping exception goes to the runtime's
//                                       failure hook and never ends the process
//   auto h = spawn_joinable(rt, work()) h.join() gives the value, "TASK_CANCELLED" or
//                                       "TASK_FAILED: ..."; h.cancel() cancels the whole
//                                       coroutine at its next suspension point
//   co_await run_blocking(fn)           fn on the blocking pool; abandonable (see below)
//   co_await run_blocking_apart(fn)     the same, the runtime's failure kept apart from fn's
//                                       own error (as_result.h)
//   co_await run_on_main(fn)            fn on the main thread
//   block_on(rt, work(), limit)         from an OS thread, with a time limit
//
// Each of them answers with one Result (see as_result.h): work returning T gives Result<T>, work
// returning Result<U, E> gives Result<U, E> with the runtime's own failure as its error.
//
// The GCC 12 rules for every coroutine in the tree (written here once; other places point here).
// GCC 12 miscompiles or crashes on each of these shapes; the code is fine with other compilers.
//  1. Coroutine lambdas must not capture, and coroutine parameters are taken by value: pass the
//     state a coroutine needs as by-value parameters of a coroutine function.
//  2. No lambda or braced (aggregate) temporary inside a co_await expression: GCC 12 destroys such
//     temporaries twice. Name them first:
//        auto body = [path] { return read_file(path); };
//        auto text = co_await run_blocking(body);
//  3. A lambda inside a coroutine must not move a coroutine parameter in its init-capture (the
//     member is destroyed twice): build such a job in a plain function and call that.
//  4. No co_await inside KESTRO_CO_TRY (GCC 12.2 stops with an internal compiler error): await into
//     a named Result, then unwrap it:
//        auto read = co_await run_blocking(body);
//        std::string text = KESTRO_CO_TRY(std::move(read));
// Separately, GCC 12 takes Asio's sized delete of a coroutine frame for a mismatched new and
// delete (-Wmismatched-new-delete, GCC bug 109224); cmake/Kestro.cmake turns that warning off
// for GCC before 13.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "base/async/as_result.h"
#include "base/async/detail/unvoid.h"
#include "base/async/detail/waiter.h"
#include "base/async/errors.h"
#include "base/async/runtime.h"
#include "base/async/time.h"
#include "base/core/result.h"
#include "base/core/thread_mutex.h"

namespace kestro::async {

// Runs `task` on its own strand of `runtime`. Nothing waits for it; an exception that escapes it
// is reported through the runtime's failure hook.
void spawn(Runtime& runtime, asio::awaitable<void> task);

template <class T>
class JoinHandle;

template <class T>
JoinHandle<T> spawn_joinable(Runtime& runtime, asio::awaitable<T> task);

namespace detail {

std::string task_failure_text(const std::exception_ptr& error);

template <class T>
struct TaskState {
  ThreadMutex mutex;  // guards outcome, joined, handle_alive, failure and waiters
  std::optional<AsResult<T>> outcome KESTRO_GUARDED_BY(mutex);
  bool joined KESTRO_GUARDED_BY(mutex) = false;
  bool handle_alive KESTRO_GUARDED_BY(mutex) = true;
  std::string failure KESTRO_GUARDED_BY(mutex);  // the text of an exception that escaped the task, when one did
  WaitList<Empty> waiters KESTRO_GUARDED_BY(mutex);

  Runtime* runtime = nullptr;
  Executor strand;
  std::atomic<bool> cancel_requested{false};
  // Touched only on the task's strand.
  asio::cancellation_signal signal;
  bool finished = false;

  void complete(std::exception_ptr error, std::optional<Unvoid<T>> value) {
    finished = true;
    std::optional<AsResult<T>> result;
    std::string failed;
    if (!error) {
      if constexpr (std::is_void_v<T>) {
        result.emplace();
      } else {
        result.emplace(succeeded<T>(std::move(*value)));
      }
    } else if (cancel_requested.load() && is_cancellation(error)) {
      result.emplace(runtime_failure<T>(errors::kTaskCancelled));
    } else {
      failed = task_failure_text(error);
      result.emplace(runtime_failure<T>(failed));
    }
    std::string report;
    std::deque<WaitList<Empty>::Entry> woken;
    {
      ThreadLock lock(mutex);
      if (!failed.empty() && !handle_alive) report = failed;
      outcome = std::move(result);
      failure = std::move(failed);
      woken = waiters.take_all();
    }
    for (auto& entry : woken) entry.waiter->grant({});
    // Nobody can join any more: a failure would otherwise go unseen.
    if (!report.empty()) runtime->report_task_failure(report);
  }

  UniqueFunction<bool()> park(const WaiterPtr<Empty>& waiter,
                              const std::shared_ptr<TaskState>& self) {
    ThreadLock lock(mutex);
    if (outcome || joined) {
      waiter->grant({});
      return {};
    }
    waiters.push(waiter);
    return [self, raw = waiter.get()] {
      ThreadLock lock(self->mutex);
      return self->waiters.remove(raw);
    };
  }

  AsResult<T> take() {
    ThreadLock lock(mutex);
    if (joined) return runtime_failure<T>(errors::kTaskAlreadyJoined);
    joined = true;
    return std::move(*outcome);
  }

  AsResult<T> wait_blocking() {
    auto waiter = std::make_shared<BlockingWaiter<Empty>>();
    {
      ThreadLock lock(mutex);
      if (!outcome && !joined) waiters.push(waiter);
      else waiter->grant({});
    }
    waiter->wait();
    return take();
  }
};

template <class T>
asio::awaitable<AsResult<T>> join_task(std::shared_ptr<TaskState<T>> state) {
  auto parked = suspend<Empty>(
      [state](const WaiterPtr<Empty>& waiter) { return state->park(waiter, state); });
  co_await std::move(parked);
  co_return state->take();
}

// The value of `fn()` as a Result; an exception becomes "TASK_FAILED: <text>".
template <class F>
auto invoke_as_result(F& fn) -> AsResult<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return Result<void>{};
    } else {
      return succeeded<R>(fn());
    }
  } catch (...) {
    return runtime_failure<R>(task_failure_text(std::current_exception()));
  }
}

// Where work handed to another thread leaves its result. The waiting coroutine may leave early
// (cancelled or timed out); the work then runs on and its result is dropped.
template <class R>
struct Handoff {
  ThreadMutex mutex;  // guards result, waiters and abandoned
  std::optional<AsResult<R>> result KESTRO_GUARDED_BY(mutex);
  WaitList<Empty> waiters KESTRO_GUARDED_BY(mutex);
  bool abandoned KESTRO_GUARDED_BY(mutex) = false;

  // The first call leaves the result; later ones are ignored.
  void finish(AsResult<R> value) {
    WaiterPtr<Empty> waiter;
    {
      ThreadLock lock(mutex);
      if (abandoned || result) return;  // `value` is dropped here, on the worker
      result.emplace(std::move(value));
      if (!waiters.empty()) waiter = waiters.pop_front().waiter;
    }
    if (waiter) waiter->grant({});
  }
};

template <class R>
asio::awaitable<AsResult<R>> await_handoff(std::shared_ptr<Handoff<R>> handoff) {
  auto parked = suspend<Empty>([handoff](const WaiterPtr<Empty>& waiter) -> UniqueFunction<bool()> {
    ThreadLock lock(handoff->mutex);
    if (handoff->result) {
      waiter->grant({});
      return {};
    }
    handoff->waiters.push(waiter);
    return [handoff, raw = waiter.get()] {
      ThreadLock lock(handoff->mutex);
      bool removed = handoff->waiters.remove(raw);
      if (removed) handoff->abandoned = true;
      return removed;
    };
  });
  co_await std::move(parked);
  ThreadLock lock(handoff->mutex);
  co_return std::move(*handoff->result);
}

template <class F>
auto blocking_job(std::shared_ptr<Handoff<std::invoke_result_t<F&>>> handoff, F fn) {
  return [handoff = std::move(handoff), fn = std::move(fn)]() mutable {
    handoff->finish(invoke_as_result(fn));
  };
}

// The closure run_on_main posts. The main executor may drop it unrun (its loop ended with the
// closure still queued); the waiting coroutine then gets errors::kEventLoopClosed instead of
// waiting for ever.
template <class F>
class MainJob {
 public:
  using R = std::invoke_result_t<F&>;

  MainJob(std::shared_ptr<Handoff<R>> handoff, F fn) : handoff_(std::move(handoff)), fn_(std::move(fn)) {}
  MainJob(MainJob&&) noexcept = default;
  MainJob& operator=(MainJob&&) = delete;
  ~MainJob() {
    if (handoff_) handoff_->finish(runtime_failure<R>(errors::kEventLoopClosed));
  }

  void operator()() {
    auto handoff = std::move(handoff_);
    handoff->finish(invoke_as_result(fn_));
  }

 private:
  std::shared_ptr<Handoff<R>> handoff_;
  F fn_;
};

}  // namespace detail

// A handle on a spawned task. Dropping it detaches the task, which runs on.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~JoinHandle() { detach(); }

  // The task's value once it has ended; errors::kTaskCancelled when cancel() ended it,
  // "TASK_FAILED: <text>" when an exception escaped it. A second join gives
  // errors::kTaskAlreadyJoined. Cancelling the joiner does not cancel the task.
  asio::awaitable<AsResult<T>> join() { return detail::join_task<T>(state_); }

  // Cancels the task at its next suspension point (at once when it is suspended now). A task
  // that has already produced its value keeps it.
  void cancel() {
    auto state = state_;
    state->cancel_requested.store(true);
    asio::post(state->strand, [state] {
      if (!state->finished) state->signal.emit(asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const {
    ThreadLock lock(state_->mutex);
    return state_->outcome.has_value();
  }

  bool valid() const { return state_ != nullptr; }

 private:
  template <class U>
  friend JoinHandle<U> spawn_joinable(Runtime&, asio::awaitable<U>);
  template <class U>
  friend AsResult<U> block_on(Runtime&, asio::awaitable<U>, Duration);

  void detach() {
    if (!state_) return;
    std::string report;
    {
      ThreadLock lock(state_->mutex);
      state_->handle_alive = false;
      // A failure nobody joined would otherwise go unseen.
      if (state_->outcome && !state_->joined) report = state_->failure;
    }
    if (!report.empty()) state_->runtime->report_task_failure(report);
    state_.reset();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
JoinHandle<T> spawn_joinable(Runtime& runtime, asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  state->runtime = &runtime;
  state->strand = runtime.executor();
  asio::co_spawn(state->strand, detail::wrapped(std::move(task)),
                 asio::bind_cancellation_slot(
                     state->signal.slot(),
                     [state](std::exception_ptr error, std::optional<Unvoid<T>> value) {
                       state->complete(error, std::move(value));
                     }));
  JoinHandle<T> handle;
  handle.state_ = std::move(state);
  return handle;
}

// Runs `fn` on the blocking pool of the calling task's runtime and returns its value, or
// "TASK_FAILED: <text>" when it throws. Abandonable: when the caller is cancelled (or its time
// limit passes) it returns at once with the cancellation, while `fn` runs on to its end and its
// value is dropped. Without that, a time limit around blocking work could not hold, because a
// race waits for its losers to finish cancelling.
template <class F>
asio::awaitable<AsResult<std::invoke_result_t<F&>>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  Runtime& runtime = runtime_of(co_await asio::this_coro::executor);
  auto handoff = std::make_shared<detail::Handoff<R>>();
  runtime.post_blocking(detail::blocking_job(handoff, std::move(fn)));
  co_return co_await detail::await_handoff<R>(handoff);
}

// run_blocking for a caller that must tell the work's own error from the runtime's failure: the
// value of `fn` as it is (a Result stays whole), or a RuntimeError (as_result.h).
template <class F>
asio::awaitable<Apart<std::invoke_result_t<F&>>> run_blocking_apart(F fn) {
  using R = std::invoke_result_t<F&>;
  auto job = detail::owning(std::move(fn));
  auto running = run_blocking(std::move(job));
  auto answer = co_await std::move(running);
  co_return detail::apart<R>(std::move(answer));
}

// Runs `fn` on the main thread (through the runtime's main executor) and returns its value.
// Abandonable like run_blocking. Fails with errors::kMainExecutorUnavailable when the runtime
// has no main executor, and with errors::kEventLoopClosed when the main loop has ended, before
// the post or with `fn` still queued.
template <class F>
asio::awaitable<AsResult<std::invoke_result_t<F&>>> run_on_main(F fn) {
  using R = std::invoke_result_t<F&>;
  Runtime& runtime = runtime_of(co_await asio::this_coro::executor);
  auto handoff = std::make_shared<detail::Handoff<R>>();
  Status posted = runtime.post_main(detail::MainJob<F>(handoff, std::move(fn)));
  if (!posted) co_return detail::runtime_failure<R>(std::move(posted).error());
  co_return co_await detail::await_handoff<R>(handoff);
}

// Runs `work` on `runtime` and blocks the calling OS thread until it ends or `limit` passes on
// the runtime's timers (then the work is cancelled and errors::kTimedOut returned at once). Must
// not be called on the runtime's own asynchronous workers (errors::kBlockOnWorker).
template <class T>
AsResult<T> block_on(Runtime& runtime, asio::awaitable<T> work, Duration limit) {
  if (runtime.on_async_worker()) return detail::runtime_failure<T>(errors::kBlockOnWorker);
  auto handle = spawn_joinable(runtime, timeout(limit, std::move(work)));
  return handle.state_->wait_blocking();
}

}  // namespace kestro::async
