// Sequence: a serial queue on the runtime's blocking pool, and the checker that says which state
// belongs to it.
//
// A store whose state is touched only by the jobs of its sequence needs no lock: the jobs run one
// at a time, in the order posted, each on some thread of the blocking pool (two successive jobs
// may run on different threads, never at the same time). Coroutines hand work to it with run(),
// which answers the way run_blocking does (task.h); start-up code and tests use run_sync().
//
//   // journal.h
//   class Journal {
//    public:
//     explicit Journal(async::Runtime& rt) : sequence_(rt, "journal"), checker_(sequence_) {}
//     ~Journal() { sequence_.close(2s); }   // the queued appends end before lines_ goes
//     async::Sequence& sequence() { return sequence_; }
//     Result<void> append_on_sequence(const std::string& line);
//
//    private:
//     async::Sequence sequence_;
//     async::SequenceChecker checker_;
//     std::vector<std::string> lines_;      // touched only on sequence_
//   };
//
//   // journal.cpp
//   Result<void> Journal::append_on_sequence(const std::string& line) {
//     KESTRO_ON_SEQUENCE(checker_);         // in test builds, aborts when called off sequence_
//     lines_.push_back(line);
//     return write_lines(lines_);
//   }
//
//   // in a coroutine that takes `journal` and `line` by value:
//   auto body = [journal, line] { return journal->append_on_sequence(line); };
//   auto appended = co_await journal->sequence().run(body);
//   KESTRO_CO_TRY(std::move(appended));
//
// Every member may be called from any thread. A job of post() or post_after() that throws is
// reported through the runtime's failure hook; run() and run_sync() answer "TASK_FAILED: ..."
// instead.
//
// Checks. KESTRO_ON_SEQUENCE(checker) is what code writes where it touches state of a sequence.
// Whether a touch off the sequence stops the program is decided once per process: test runners
// turn the checks on (every test file sees KESTRO_SEQUENCE_CHECKS=1, which makes this header turn
// them on as the runner starts), the application leaves them off, so a slip found by no test costs
// the user nothing. The decision is a flag read at run time, not a macro, so that the libraries a
// runner links behave the same whichever runner links them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/async/as_result.h"
#include "base/async/detail/waiter.h"
#include "base/async/errors.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/async/unique_function.h"

namespace kestro::async {

namespace detail {
struct SequenceState;
}  // namespace detail

class Sequence {
 public:
  // What the destructor waits for queued jobs when the sequence was not closed before.
  static constexpr std::chrono::milliseconds kCloseOnDestroyLimit{2000};

  Sequence(Runtime& runtime, std::string name);
  ~Sequence();  // close(kCloseOnDestroyLimit)
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  Runtime& runtime() const;
  const std::string& name() const;

  // Queues `job` behind the jobs already posted. False (and `job` dropped) once closed.
  bool post(UniqueFunction<void()> job);

  // Queues `job` after `delay` on the runtime's timers; dropped when the sequence closes first.
  // False once closed.
  bool post_after(std::chrono::nanoseconds delay, UniqueFunction<void()> job);

  // Runs `fn` as a job of the sequence and gives its value as run_blocking does: a Result-
  // returning fn gives that Result, an exception "TASK_FAILED: <text>", a closed sequence
  // errors::kSequenceClosed. When the awaiting coroutine is cancelled, the job still runs in its
  // turn and its value is dropped.
  template <class F>
  asio::awaitable<AsResult<std::invoke_result_t<F&>>> run(F fn);

  // run() for a caller that must tell the job's own error from the runtime's failure: the value of
  // `fn` as it is (a Result stays whole), or a RuntimeError (kFailed when it threw, kClosed when the
  // sequence was closed).
  template <class F>
  asio::awaitable<Apart<std::invoke_result_t<F&>>> run_apart(F fn);

  // Runs `fn` as a job of the sequence and blocks the calling OS thread until it has run. Answers
  // like run(); errors::kRunSyncOnSequence when called from a job of this sequence, which would
  // wait on itself. For start-up code and tests.
  template <class F>
  AsResult<std::invoke_result_t<F&>> run_sync(F fn);

  // Runs `fn` at once, on the calling thread, as a job of the sequence, when the sequence is open
  // and has no job queued or running; answers like run() then. None otherwise: nothing is waited
  // for. For work that must refuse rather than wait behind the sequence's jobs.
  template <class F>
  std::optional<AsResult<std::invoke_result_t<F&>>> try_run_now(F fn);

  // True inside a job of this sequence.
  bool is_current() const;

  // Refuses new jobs, drops the delayed ones, lets the queued ones run to their end and waits for
  // them (at most `limit`, in real time). True when the queue drained. Idempotent. Called from a
  // job of this sequence it does not wait (the calling job has not ended) and answers false.
  bool close(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<detail::SequenceState> state_;
};

// Names the sequence whose jobs alone may touch some state; see KESTRO_ON_SEQUENCE.
class SequenceChecker {
 public:
  explicit SequenceChecker(const Sequence& sequence) : sequence_(&sequence) {}

  // With the checks on, off the sequence, prints "kestro: <file>:<line> touched the state of
  // sequence <name> off it" and aborts. With them off, does nothing.
  void check(std::source_location where = std::source_location::current()) const;

 private:
  const Sequence* sequence_;
};

#define KESTRO_ON_SEQUENCE(checker) (checker).check()

// Turns the checks of SequenceChecker on or off for the whole process (off by default).
void set_sequence_checks(bool on);
bool sequence_checks();

#if defined(KESTRO_SEQUENCE_CHECKS) && KESTRO_SEQUENCE_CHECKS
namespace detail {
// Set before main() in every program with test code that includes this header.
inline const bool sequence_checks_turned_on = (set_sequence_checks(true), true);
}  // namespace detail
#endif

// ---- Implementation

namespace detail {

// Posts `job` to the sequence of `state`; false when it is closed.
bool sequence_post(const std::shared_ptr<SequenceState>& state, UniqueFunction<void()> job);

// Runs `job` on the calling thread as a job of the sequence of `state` when that is open and idle;
// false (and `job` not run) otherwise.
bool sequence_run_now(const std::shared_ptr<SequenceState>& state, UniqueFunction<void()> job);

template <class F>
asio::awaitable<AsResult<std::invoke_result_t<F&>>> run_on_sequence(
    std::shared_ptr<SequenceState> state, F fn) {
  using R = std::invoke_result_t<F&>;
  auto handoff = std::make_shared<Handoff<R>>();
  if (!sequence_post(state, blocking_job(handoff, std::move(fn)))) {
    co_return runtime_failure<R>(errors::kSequenceClosed);
  }
  co_return co_await await_handoff<R>(handoff);
}

template <class F>
asio::awaitable<Apart<std::invoke_result_t<F&>>> run_apart_on_sequence(std::shared_ptr<SequenceState> state, F fn) {
  using R = std::invoke_result_t<F&>;
  auto job = owning(std::move(fn));
  auto running = run_on_sequence(std::move(state), std::move(job));
  auto answer = co_await std::move(running);
  co_return apart<R>(std::move(answer));
}

}  // namespace detail

template <class F>
asio::awaitable<AsResult<std::invoke_result_t<F&>>> Sequence::run(F fn) {
  return detail::run_on_sequence(state_, std::move(fn));
}

template <class F>
asio::awaitable<Apart<std::invoke_result_t<F&>>> Sequence::run_apart(F fn) {
  return detail::run_apart_on_sequence(state_, std::move(fn));
}

template <class F>
AsResult<std::invoke_result_t<F&>> Sequence::run_sync(F fn) {
  using R = std::invoke_result_t<F&>;
  if (is_current()) return detail::runtime_failure<R>(errors::kRunSyncOnSequence);
  auto handoff = std::make_shared<detail::Handoff<R>>();
  if (!detail::sequence_post(state_, detail::blocking_job(handoff, std::move(fn)))) {
    return detail::runtime_failure<R>(errors::kSequenceClosed);
  }
  auto waiter = std::make_shared<detail::BlockingWaiter<detail::Empty>>();
  {
    ThreadLock lock(handoff->mutex);
    if (handoff->result) waiter->grant({});
    else handoff->waiters.push(waiter);
  }
  waiter->wait();
  ThreadLock lock(handoff->mutex);
  return std::move(*handoff->result);
}

template <class F>
std::optional<AsResult<std::invoke_result_t<F&>>> Sequence::try_run_now(F fn) {
  using R = std::invoke_result_t<F&>;
  std::optional<AsResult<R>> answer;
  auto job = [&answer, &fn] { answer.emplace(detail::invoke_as_result(fn)); };
  if (!detail::sequence_run_now(state_, job)) return std::nullopt;
  return answer;
}

}  // namespace kestro::async
