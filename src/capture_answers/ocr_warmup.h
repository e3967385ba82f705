// Scheduling the OCR warm-up, and the supervision of its worker process.
//
// The warm-up runs text recognition once in a worker process (the same executable started with
// --kestro-ocr-warmup-worker, see ocr_warmup_worker.h) so that the first capture does not pay for
// loading the recognizer. It is scheduled at most once per process: by the workspace's first
// render, or by the fallback timer of setup. The warm-up task makes at most two attempts, the
// second 60 s after the first failed; each attempt runs one worker on a blocking worker thread
// and gives it 180 s. Until an attempt succeeds captures recognize at the fast level, afterwards at
// the accurate one. Failures never reach the user: they are logged, reported and written to the
// performance log as an "ocr_warmup" event.
//
// At exit `stop` marks the worker stopped and kills a running worker process at once; no worker
// starts after that. An attempt the exit stopped has no outcome: nothing of it is logged, reported
// or written. The worker leads a process group of its own, so that Ctrl+C in the terminal the
// application was started from reaches the application (whose exit stops the worker) and not the
// worker, which would die of it as of a failure.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/runtime.h"
#include "base/async/task_scope.h"
#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "base/core/unique_fd.h"
#include "base/time/clock.h"
#include "src/capture_answers/performance_log.h"

namespace kestro::capture_answers {

// How long one worker may run before it is killed.
inline constexpr std::chrono::milliseconds kWarmupWorkerLimit{180'000};
// The pause between a failed first attempt and the second.
inline constexpr std::chrono::milliseconds kWarmupRetryPause{60'000};
inline constexpr int kWarmupAttempts = 2;
// How often a running worker is looked at; it is also looked at as soon as it ends.
inline constexpr std::chrono::milliseconds kWarmupPollInterval{50};
// How long stop waits for the warm-up task once the worker was killed.
inline constexpr std::chrono::milliseconds kWarmupStopLimit{500};

// A process to start: the program, and the arguments after the program path.
struct WorkerCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// The running executable with the worker switch as its only argument; the system's error text
// when the path of the running executable cannot be read.
Result<WorkerCommand> warmup_worker_command();

// Where and how the warm-up starts its workers; the defaults are the application's.
struct WarmupOptions {
  // Never empty.
  std::function<Result<WorkerCommand>()> command = warmup_worker_command;
  std::chrono::milliseconds worker_limit = kWarmupWorkerLimit;
  std::chrono::milliseconds retry_pause = kWarmupRetryPause;
  // Durations and the events' timestamps.
  const time::Clock* clock = &time::system_clock();
  // Called on the runtime once the warm-up has ended, with success or after its last attempt;
  // not when the exit stopped it. May be empty.
  std::function<void()> ended;
};

// The OCR warm-up of this application: whether it was scheduled and succeeded, and its worker
// process. One per application, held by the capture answers area. Thread-safe.
class WarmupWorker {
 public:
  // A warm-up that starts no worker until use_workers: a test runner must not start copies of
  // itself, so only the application's own launch asks for workers. The attempts' "ocr_warmup"
  // events go to `record` (none: they are not recorded).
  explicit WarmupWorker(PerformanceSink record = {});
  // Stops the worker (see stop).
  ~WarmupWorker();
  WarmupWorker(const WarmupWorker&) = delete;
  WarmupWorker& operator=(const WarmupWorker&) = delete;

  // From now on the warm-up task runs on `runtime` and starts its workers as `options` say. Called
  // once, before anything schedules the warm-up.
  void use_workers(async::Runtime& runtime, WarmupOptions options = {});

  // Starts the warm-up task unless the warm-up was scheduled before; returns at once. True when
  // this call started it (only the first call ever does, and only with workers to start and
  // before stop).
  bool schedule_text_recognition_warm_up();
  bool scheduled() const { return scheduled_.load(); }

  // Whether a warm-up succeeded in this process: captures then recognize at the accurate level,
  // before (and when no warm-up ever succeeds) at the fast one. Never cleared.
  void set_warmed_up() { shared_->warmed_up.store(true); }
  bool warmed_up() const { return shared_->warmed_up.load(); }

  // Runs `command` as the worker, in a process group of its own, with its standard input and output
  // on the null device and its standard error shared with this process, and waits for it to end,
  // at most `limit`. Fails when the worker is stopped or already running, cannot be started, was
  // stopped meanwhile, ran out of time (it is killed), or ended other than with status 0.
  // Blocking; never holds the lock while it waits.
  Status run(const WorkerCommand& command, std::chrono::milliseconds limit);

  // Marks the worker stopped, so that no worker starts again and the warm-up task ends, and kills
  // and reaps a running worker, whose run then fails with "OCR warm-up was stopped" (an attempt that
  // ends so tells nothing). Then waits a little (kWarmupStopLimit) for that attempt and the warm-up
  // task to end. Called from the exit handler, before the performance log closes, not from an
  // asynchronous worker.
  void stop();
  bool stopped() const;
  // Whether no attempt is under way.
  bool idle() const;

 private:
  struct Child {
    pid_t pid = -1;
    unique_fd pidfd;  // readable once the process ended; none where the system has no pidfd
  };
  // What the warm-up task and a blocking attempt share with the handle.
  struct Shared {
    mutable ThreadMutex mutex;
    std::condition_variable attempt_ended;  // an attempt has ended
    std::optional<Child> child KESTRO_GUARDED_BY(mutex);
    bool stopped KESTRO_GUARDED_BY(mutex) = false;
    int attempts KESTRO_GUARDED_BY(mutex) = 0;  // attempts under way
    WarmupOptions options KESTRO_GUARDED_BY(mutex);
    PerformanceSink record;  // set before the handle is shared, then only read
    std::atomic<bool> warmed_up{false};

    Status run(const WorkerCommand& command, std::chrono::milliseconds limit);
    bool attempt(std::chrono::nanoseconds scheduled_at, int attempt);
    // An attempt has ended (whether or not it wrote an outcome).
    void end_attempt();
    void stop();
    // Waits at most `limit` for the attempts under way to end.
    void await_attempts(std::chrono::milliseconds limit);
    bool is_stopped() const;
  };

  // Kills and reaps the child in `slot`, if any, and leaves the slot empty.
  static void terminate(std::optional<Child>& slot);
  static asio::awaitable<void> warm_up_task(std::shared_ptr<Shared> shared, const time::Clock* clock,
                                            std::chrono::milliseconds retry_pause, std::function<void()> ended);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::atomic<bool> scheduled_{false};
  ThreadMutex scope_mutex_;
  // The warm-up task's owner; none until use_workers.
  std::shared_ptr<async::TaskScope> scope_ KESTRO_GUARDED_BY(scope_mutex_);
};

}  // namespace kestro::capture_answers
