// The asynchronous runtime: where coroutines, blocking work and main-thread work run.
//
//  - A pool of asynchronous workers ("kestro-async") runs the coroutines. Every task gets its own
//    strand, so one task never runs on two workers at once, while different tasks run in
//    parallel.
//  - A separate pool of blocking workers ("kestro-blocking") runs file, credential and native
//    work handed over with run_blocking (task.h); the asynchronous workers never block.
//  - The main executor runs closures on the main thread (the framework's main queue in the
//    application, a ManualMainExecutor or ThreadMainExecutor in tests).
//  - Every timer waits on the runtime's Timers (timers.h), so tests can drive time.
//
// The coroutine type is asio::awaitable<T>; cancellation uses Asio's per-operation cancellation
// slots. default_runtime() is the process-wide instance; tests construct their own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/async/detail/blocking_pool.h"
#include "base/async/main_executor.h"
#include "base/async/timers.h"
#include "base/async/unique_function.h"
#include "base/core/result.h"
#include "base/core/thread_mutex.h"

namespace kestro::async {

using Executor = asio::any_io_executor;

// Receives the text of an exception that escaped a detached task.
using TaskFailureHook = std::function<void(const std::string& what)>;

struct RuntimeOptions {
  // Asynchronous workers; 0 means one per processor, at least 2.
  std::size_t async_threads = 0;
  // Upper bound of the blocking pool, which grows on demand.
  std::size_t max_blocking_threads = 64;
  // How long an idle blocking worker stays before it leaves.
  std::chrono::milliseconds blocking_keep_alive = std::chrono::seconds{10};
  // Timer service; default: SystemTimers over the system clock.
  std::shared_ptr<Timers> timers = nullptr;
  // Main-thread executor; may also be installed later with set_main_executor.
  std::shared_ptr<MainExecutor> main = nullptr;
  // Where failures of detached tasks go; default: a line on standard error.
  TaskFailureHook on_task_failure = nullptr;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Stops the workers: queued blocking jobs still run to their end, coroutines that have not
  // finished are destroyed without resuming. Pending timers are dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A new strand on the asynchronous workers; each task runs on its own.
  Executor executor();

  Timers& timers() { return *timers_; }

  // Hands `job` to the blocking pool.
  void post_blocking(UniqueFunction<void()> job);

  // Posts `task` to the main thread; fails with errors::kMainExecutorUnavailable when no main
  // executor is installed, and with the executor's error when it refuses the task.
  Status post_main(UniqueFunction<void()> task);
  void set_main_executor(std::shared_ptr<MainExecutor> main);

  void set_task_failure_hook(TaskFailureHook hook);
  // Passes `what` to the failure hook.
  void report_task_failure(const std::string& what);

  // True on one of this runtime's asynchronous workers.
  bool on_async_worker() const;

  // The runtime whose workers run `executor`, or nullptr for a foreign executor.
  static Runtime* from(const Executor& executor);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::shared_ptr<Timers> timers_;
  detail::BlockingPool blocking_;
  std::vector<std::thread> workers_;

  mutable ThreadMutex hooks_mutex_;  // guards main_ and failure_hook_
  std::shared_ptr<MainExecutor> main_ KESTRO_GUARDED_BY(hooks_mutex_);
  TaskFailureHook failure_hook_ KESTRO_GUARDED_BY(hooks_mutex_);
};

// The process-wide runtime, created on first use and never destroyed.
Runtime& default_runtime();

// The runtime of `executor`, or the default runtime when the executor is not one of a runtime.
Runtime& runtime_of(const Executor& executor);

}  // namespace kestro::async
