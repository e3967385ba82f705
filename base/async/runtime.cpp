/*
 * Runs coroutines on worker threads that share one io_context, and routes blocking jobs,
 * main-thread closures and failure reports to a separate pool, an executor and a hook. A service
 * registered in the io_context points back at its owner, so code holding only an executor can find
 * the runtime. The main executor and the hook are replaceable, so they are copied under
 * hooks_mutex_ and called after it is released.
 */
#include "base/async/runtime.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/strand.hpp>

#include "base/async/errors.h"
#include "base/async/thread.h"

namespace kestro::async {
namespace {

thread_local const Runtime* tls_worker_of = nullptr;

// Links an io_context back to the Runtime that owns it, so that code holding only an executor
// finds the runtime's timers and blocking pool.
class RuntimeLink final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit RuntimeLink(asio::execution_context& context) : service(context) {}
  Runtime* runtime = nullptr;

 private:
  void shutdown() override {}
};

void default_failure_hook(const std::string& what) {
  std::fprintf(stderr, "kestro: a detached task failed: %s\n", what.c_str());
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : io_(),
      keep_running_(io_.get_executor()),
      timers_(options.timers ? std::move(options.timers) : std::make_shared<SystemTimers>()),
      blocking_(options.max_blocking_threads, options.blocking_keep_alive, "kestro-blocking"),
      main_(std::move(options.main)),
      failure_hook_(options.on_task_failure ? std::move(options.on_task_failure)
                                            : TaskFailureHook(default_failure_hook)) {
  // Linked before the threads start, so the first handler can already look the runtime up.
  asio::use_service<RuntimeLink>(io_).runtime = this;
  std::size_t count = options.async_threads;
  // hardware_concurrency() may return 0 when the count is unknown: 0 or 1 gives 2 workers, 8 gives
  // 8.
  if (count == 0) count = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    workers_.emplace_back([this] {
      set_current_thread_name("kestro-async");
      tls_worker_of = this;
      io_.run();
      tls_worker_of = nullptr;
    });
  }
}

Runtime::~Runtime() {
  keep_running_.reset();
  // Makes run() return without draining the queue; each worker finishes only the handler it is in.
  // Since the workers are joined next, the destructor must run on some other thread.
  io_.stop();
  for (auto& t : workers_) t.join();
  // Pending timers hold suspended coroutines of this runtime; they go before the io_context.
  timers_->clear();
}

// Each call makes a new strand: handlers on one executor never overlap, while those on two
// executors can run in parallel.
Executor Runtime::executor() { return asio::make_strand(io_.get_executor()); }

void Runtime::post_blocking(UniqueFunction<void()> job) { blocking_.submit(std::move(job)); }

Status Runtime::post_main(UniqueFunction<void()> task) {
  std::shared_ptr<MainExecutor> main;
  {
    ThreadLock lock(hooks_mutex_);
    main = main_;
  }
  if (!main) return Err(errors::kMainExecutorUnavailable);
  return main->post(std::move(task));
}

void Runtime::set_main_executor(std::shared_ptr<MainExecutor> main) {
  ThreadLock lock(hooks_mutex_);
  main_ = std::move(main);
}

void Runtime::set_task_failure_hook(TaskFailureHook hook) {
  ThreadLock lock(hooks_mutex_);
  // An empty hook restores the default, so report_task_failure() has one to call.
  failure_hook_ = hook ? std::move(hook) : TaskFailureHook(default_failure_hook);
}

void Runtime::report_task_failure(const std::string& what) {
  TaskFailureHook hook;
  {
    ThreadLock lock(hooks_mutex_);
    hook = failure_hook_;
  }
  try {
    hook(what);
  } catch (...) {
    // A failing reporter must not take the worker down with it.
  }
}

bool Runtime::on_async_worker() const { return tls_worker_of == this; }

Runtime* Runtime::from(const Executor& executor) {
  if (!executor) return nullptr;
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  // use_service() would create a missing service, leaving a link with a null runtime in a foreign
  // context, so its presence is checked first.
  if (!asio::has_service<RuntimeLink>(context)) return nullptr;
  return asio::use_service<RuntimeLink>(context).runtime;
}

Runtime& default_runtime() {
  // Never destroyed: detached tasks may still run while the process exits.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime& runtime_of(const Executor& executor) {
  Runtime* runtime = Runtime::from(executor);
  return runtime ? *runtime : default_runtime();
}

}  // namespace kestro::async
