// TaskScope: the owner of a component's long-running tasks.
//
// Every task a component starts goes into its scope; stopping the component closes the scope,
// which cancels the tasks and waits for them, with a bound. Nothing is left detached and nothing
// runs into the component's destruction.
//
//   class Indexer {
//    public:
//     explicit Indexer(async::Runtime& rt) : scope_(rt, "indexer") {}
//     bool start() {   // false: the scope is closing
//       if (!scope_.spawn(watch_folder(this))) return false;   // runs until the scope closes
//       auto rescan = [this] { return rescan_all(this); };
//       return scope_.spawn_after(10min, std::move(rescan)) &&  // a task started later
//              scope_.post_after(30s, [this] { log_idle(); });  // a short timer body
//     }
//     // The owner stops the indexer before dropping it (not from an asynchronous worker).
//     bool stop() { return scope_.close(2s); }
//
//    private:
//     ...                         // the state the tasks use
//     async::TaskScope scope_;    // the last member, destroyed first: even without stop(), the
//                                 // tasks are cancelled before the state they use goes
//   };
//
// Each task runs on its own strand of the runtime, as spawn() does (task.h). close() cancels
// every task at its next suspension point (the cancellation a JoinHandle's cancel() sends) and
// drops every delayed start that has not fired. An exception that escapes a task goes to the
// runtime's failure hook; the cancellation a closing scope causes does not.
//
// Every member may be called from any thread, close() with the exception below.
//
// The scope's bookkeeping lives in a shared object that the tasks hold, so a task still running
// after the scope was destroyed (its close ran out of time) touches no freed memory. What the
// task itself uses is the owner's business: close(), and check what it returns, before the
// members the tasks use go away.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/async/runtime.h"
#include "base/async/unique_function.h"

namespace kestro::async {

namespace detail {
struct ScopeState;
}  // namespace detail

class TaskScope {
 public:
  // What the destructor waits for the tasks when the scope was not closed before.
  static constexpr std::chrono::milliseconds kCloseOnDestroyLimit{2000};

  TaskScope(Runtime& runtime, std::string name);
  // Closes the scope if it is still open (waiting at most kCloseOnDestroyLimit; on an
  // asynchronous worker that aborts, as close() does). Tasks still running after that are
  // reported through the runtime's failure hook.
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  Runtime& runtime() const;
  const std::string& name() const;

  // Starts `task` on its own strand, owned by the scope. False once the scope is closing or
  // closed: the task is dropped without being started. A task of the scope may spawn more.
  // A false answer is the caller's to act on (end what the task was to finish, report it); where
  // none is needed, spawn_unless_closing says so.
  [[nodiscard]] bool spawn(asio::awaitable<void> task);

  // spawn() where a refusal needs no answer: the caller is itself a task of this scope (the close
  // that refuses the task cancels the caller too), or nothing waits on the task and the close
  // gives its work up anyway (say what covers it at the call). A refused task is dropped without
  // being started.
  void spawn_unless_closing(asio::awaitable<void> task);

  // After `delay` on the runtime's timers, calls `start()` on the task's strand and owns the task
  // it returns. A start that has not happened when the scope closes never happens. False (and
  // `start` dropped) once the scope is closing or closed.
  [[nodiscard]] bool spawn_after(std::chrono::nanoseconds delay,
                                 UniqueFunction<asio::awaitable<void>()> start);

  // After `delay` on the runtime's timers, runs `fn` on an asynchronous worker, unless the scope
  // closed first. For short timer bodies; `fn` must not block. Counts as a task while it runs.
  [[nodiscard]] bool post_after(std::chrono::nanoseconds delay, UniqueFunction<void()> fn);

  // Closes the scope to new work, drops the delayed starts, cancels every running task and
  // blocks the calling thread (at most `limit`, in real time) until the tasks have ended. True
  // when every task ended. Idempotent: a later call waits again.
  //
  // Must not be called on one of the runtime's asynchronous workers, where it could wait on the
  // very worker its tasks need: it prints a line naming the scope and aborts. A coroutine uses
  // close_async().
  bool close(std::chrono::milliseconds limit);

  // close() for a coroutine: the wait suspends instead of blocking, and `limit` passes on the
  // runtime's timers. True when every task ended. Must not be awaited by a task of this scope
  // (it would be cancelled by its own close).
  asio::awaitable<bool> close_async(std::chrono::milliseconds limit);

  // Tasks started and not yet ended (delayed starts that have not fired are not counted).
  std::size_t running() const;

 private:
  std::shared_ptr<detail::ScopeState> state_;
};

}  // namespace kestro::async
