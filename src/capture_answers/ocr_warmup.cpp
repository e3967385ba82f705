/*
 * Supervises a child process that warms up text recognition, from a one-time scheduling call to
 * the outcome it reports. Scheduling spawns a coroutine on the task scope, which hands each
 * attempt to a blocking thread; the attempt obtains a command, starts the process, polls it until
 * it ends, and turns the result into an event, telemetry and the warmed-up flag. The coroutine,
 * the attempts and the handle share one state object, whose mutex guards the child slot, the stop
 * flag and the attempt count. A stop from another thread empties the slot, and the polling loop
 * takes the empty slot as its sign to give up. Workers must be configured before the first
 * scheduling call, since that call uses up the one chance.
 */
#include "src/capture_answers/ocr_warmup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/async/task.h"
#include "base/async/time.h"
#include "base/core/os_error.h"
#include "base/json/value.h"
#include "base/time/rfc3339.h"
#include "src/capture_answers/errors.h"
#include "src/capture_answers/ocr_warmup_worker.h"
#include "src/capture_answers/performance_log.h"
#include "src/telemetry/reporting.h"

extern char** environ;

namespace kestro::capture_answers {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Rounds down to whole milliseconds, so 1,999,999 ns gives 1. A negative duration becomes 0;
// without the clamp the unsigned conversion would turn it into a huge number.
std::uint64_t warmup_whole_ms(nanoseconds duration) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<milliseconds>(duration).count()));
}

// How a worker ended, in the notation of the system's process status: "exit status: 3",
// "signal: 9 (SIGKILL)".
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(signal);
    // The lookup gives null for a signal without an abbreviation, such as a real-time one; the
    // text then carries the number alone.
    if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "unrecognised wait status: " + std::to_string(status);
}

// Starts `command` in a process group of its own, with standard input and output on the null
// device, standard error shared and no other descriptor of this process; the system's error text
// when it cannot.
Result<pid_t> spawn_warmup_worker(const WorkerCommand& command) {
  // The argument array needs writable char pointers, so the strings are copied. Both copies must
  // stay alive and unresized until the spawn call returns, because argv points into them.
  std::string program = command.program.string();
  std::vector<std::string> args = command.args;
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Runs in the child after the two opens, so descriptors 0 to 2 remain and everything from 3 up
  // is closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  // The call returns the error number itself instead of setting errno. The program is taken as a
  // path, with no PATH search, and the child inherits this process's environment.
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return Err(os_error_text(failed));
  return pid;
}

}  // namespace

Result<WorkerCommand> warmup_worker_command() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return Err(error.message());
  return WorkerCommand{std::move(executable), {std::string(kOcrWarmupWorkerSwitch)}};
}

WarmupWorker::WarmupWorker(PerformanceSink record) { shared_->record = std::move(record); }

WarmupWorker::~WarmupWorker() { stop(); }

void WarmupWorker::use_workers(async::Runtime& runtime, WarmupOptions options) {
  {
    ThreadLock lock(shared_->mutex);
    shared_->options = std::move(options);
  }
  // The two mutexes are taken one after the other, not nested, so they impose no lock order.
  ThreadLock lock(scope_mutex_);
  scope_ = std::make_shared<async::TaskScope>(runtime, "ocr-warmup");
}

bool WarmupWorker::schedule_text_recognition_warm_up() {
  // The flag is raised before the scope is looked at, so a call made without workers also counts
  // as the first, and later calls return false.
  if (scheduled_.exchange(true)) return false;
  std::shared_ptr<async::TaskScope> scope;
  {
    // The scope pointer is copied out so that the lock is not held while the task is spawned.
    ThreadLock lock(scope_mutex_);
    scope = scope_;
  }
  if (!scope || stopped()) return false;
  milliseconds retry_pause;
  const time::Clock* clock;
  std::function<void()> ended;
  {
    ThreadLock lock(shared_->mutex);
    retry_pause = shared_->options.retry_pause;
    clock = shared_->options.clock;
    ended = shared_->options.ended;
  }
  // The task and its blocking attempts hold the shared state: an attempt may outlive a stop that
  // gave up waiting for it.
  return scope->spawn(warm_up_task(shared_, clock, retry_pause, std::move(ended)));
}

// Takes its inputs by value because it outlives the scheduling call; the clock is a bare pointer
// and must outlive the task.
asio::awaitable<void> WarmupWorker::warm_up_task(std::shared_ptr<Shared> shared, const time::Clock* clock,
                                                milliseconds retry_pause, std::function<void()> ended) {
  for (int attempt = 1; attempt <= kWarmupAttempts; ++attempt) {
    if (attempt > 1) co_await async::sleep(retry_pause);
    // Asked after the pause, so a stop raised during it ends the task without a second attempt.
    if (shared->is_stopped()) co_return;
    const nanoseconds scheduled_at = clock->monotonic();
    auto job = [shared, scheduled_at, attempt] { return shared->attempt(scheduled_at, attempt); };
    auto attempted = co_await async::run_blocking(std::move(job));
    // A blocking call that itself failed counts like a failed attempt: the loop goes on to the
    // next one, if any is left.
    if (attempted.ok() && *attempted) break;
  }
  if (ended && !shared->is_stopped()) ended();
}

Status WarmupWorker::run(const WorkerCommand& command, milliseconds limit) { return shared_->run(command, limit); }

void WarmupWorker::stop() {
  // The kill comes first, because it is what lets a waiting attempt finish within the limit. The
  // attempts and the scope are then given 500 ms each, one after the other.
  shared_->stop();
  shared_->await_attempts(kWarmupStopLimit);
  std::shared_ptr<async::TaskScope> scope;
  {
    ThreadLock lock(scope_mutex_);
    scope = scope_;
  }
  if (scope) (void)scope->close(kWarmupStopLimit);
}

bool WarmupWorker::stopped() const { return shared_->is_stopped(); }

bool WarmupWorker::idle() const {
  ThreadLock lock(shared_->mutex);
  return shared_->attempts == 0;
}

// The caller holds the mutex that guards the slot. A killed process keeps its pid until it is
// reaped, so the wait here also prevents a zombie; it is repeated when a signal interrupts it.
void WarmupWorker::terminate(std::optional<Child>& slot) {
  if (!slot) return;
  Child child = std::move(*slot);
  slot.reset();
  (void)::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Status WarmupWorker::Shared::run(const WorkerCommand& command, milliseconds limit) {
  // The run's own copy of the pidfd: stop closes the child's while this run may be waiting on it.
  unique_fd watched;
  {
    ThreadLock lock(mutex);
    // Checking the flag and filling the slot happen under one lock: a stop either comes first and
    // prevents the start, or comes later and finds the child to kill.
    if (stopped || child) return Err(kWarmupStoppedOrRunning);
    auto started = spawn_warmup_worker(command);
    if (!started.ok()) return Err(std::string(kCouldNotStartWarmupWorker) + started.error());
    Child spawned;
    spawned.pid = *started;
    spawned.pidfd = unique_fd(static_cast<int>(::syscall(SYS_pidfd_open, spawned.pid, 0)));
    if (spawned.pidfd) watched = unique_fd(::fcntl(spawned.pidfd.get(), F_DUPFD_CLOEXEC, 0));
    child = std::move(spawned);
  }
  // The limit is measured on the steady clock, not on the clock from the options, which serves the
  // reported durations.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    milliseconds wait = kWarmupPollInterval;
    {
      ThreadLock lock(mutex);
      // While this run is under way, nothing but a stop empties the slot from outside, and the
      // stop has already reaped the process.
      if (!child) return Err(kWarmupStopped);
      int status = 0;
      // Does not block: 0 means the worker is still running. That case and an interrupted call
      // both fall through to the limit check. Since the exit is looked at first, a worker found
      // ended counts by its status even if the limit has just passed.
      const pid_t ended = ::waitpid(child->pid, &status, WNOHANG);
      if (ended < 0) {
        const int error = errno;
        if (error != EINTR) {
          terminate(child);
          return Err(os_error_text(error));
        }
      } else if (ended == child->pid) {
        child.reset();
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
        return Err(std::string(kWarmupWorkerExitedWith) + describe_status(status));
      }
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed >= limit) {
        terminate(child);
        return Err(kWarmupWorkerTimedOut);
      }
      // Shortens the last wait to the time left: with 19.6 ms remaining, it is 20 ms instead of
      // 50. Rounding up matters, as a remainder under 1 ms would otherwise become 0 and make the
      // loop spin.
      wait = std::min(wait, std::chrono::ceil<milliseconds>(limit - elapsed));
    }
    // Woken as soon as the worker ends (or is killed by stop); without a pidfd, after the interval.
    pollfd ending{.fd = watched ? watched.get() : -1, .events = POLLIN, .revents = 0};
    (void)::poll(&ending, 1, static_cast<int>(wait.count()));
  }
}

bool WarmupWorker::Shared::attempt(nanoseconds scheduled_at, int attempt) {
  std::function<Result<WorkerCommand>()> command_of;
  milliseconds limit;
  const time::Clock* clock;
  {
    ThreadLock lock(mutex);
    // Each way out below must call end_attempt once, or a stop would wait out its whole limit and
    // idle would stay false.
    ++attempts;
    command_of = options.command;
    limit = options.worker_limit;
    clock = options.clock;
  }
  const nanoseconds began = clock->monotonic();
  // The time the attempt spent waiting for a blocking thread, from the task's reading to this one.
  const std::uint64_t queue_ms = warmup_whole_ms(began - scheduled_at);
  // Called without the lock, through the copy taken above, so a slow command function does not
  // hold up a stop.
  auto command = command_of();
  const Status outcome = command.ok() ? run(*command, limit) : Status(Err(command.error()));
  // A success counts even if a stop was raised meanwhile; it is also still recorded below.
  if (outcome.ok()) warmed_up.store(true);
  // Stopped by the exit: no failure, and no outcome to tell.
  if (!outcome.ok() && is_stopped()) {
    end_attempt();
    return false;
  }

  json::Value event = json::Value::object();
  event["schemaVersion"] = 1;
  event["eventType"] = "ocr_warmup";
  event["profile"] = kWarmupProfile;
  event["executionMode"] = "child_process";
  event["timestampUnixMs"] = time::unix_ms_or_zero(clock->wall());
  event["durationMs"] = warmup_whole_ms(clock->monotonic() - began);
  event["workerQueueMs"] = queue_ms;
  event["attempt"] = attempt;
  event["status"] = outcome.ok() ? "ok" : "error";
  if (record) record(std::move(event));

  json::Value data = json::Value::object();
  data["durationMs"] = warmup_whole_ms(clock->monotonic() - began);
  data["ok"] = outcome.ok();
  data["attempt"] = attempt;
  telemetry::record(kWarmupCategory, std::move(data));
  if (!outcome.ok()) {
    telemetry::log_error(std::string(kWarmupAttemptPrefix) + std::to_string(attempt) + std::string(kWarmupAttemptFailed) +
                         outcome.error());
  }
  // Comes after the event and the telemetry, so that a stop waiting for the count to reach 0 also
  // waits for them to be handed over.
  end_attempt();
  return outcome.ok();
}

void WarmupWorker::Shared::end_attempt() {
  {
    // Lowered under the mutex the waiter holds while testing the count, so the notification cannot
    // slip in between its test and its wait.
    ThreadLock lock(mutex);
    --attempts;
  }
  attempt_ended.notify_all();
}

// May be called again, as the destructor does after an explicit stop: the flag stays set and an
// empty slot is left alone.
void WarmupWorker::Shared::stop() {
  ThreadLock lock(mutex);
  stopped = true;
  terminate(child);
}

void WarmupWorker::Shared::await_attempts(milliseconds limit) {
  ThreadLock lock(mutex);
  // One fixed deadline for the whole loop, so wake-ups that leave attempts under way do not extend
  // the wait. Running out of time is not reported to the caller.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (attempts != 0) {
    if (!lock.wait_until(attempt_ended, deadline)) return;
  }
}

bool WarmupWorker::Shared::is_stopped() const {
  ThreadLock lock(mutex);
  return stopped;
}

}  // namespace kestro::capture_answers
