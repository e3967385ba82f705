// Start-up steps and timings.
//
// Every step of start-up is marked with startup_step: it leaves a breadcrumb of category
// "startup" with the milliseconds since the process started, moves the last step reached on the
// main thread (the hang watchdog names it in its reports) and fixes one of four milestone times
// when the step is a milestone. The times are measured from mark_process_start() on the monotonic
// clock; time_with_sleep reads the clock that keeps counting while the machine sleeps.
//
//   mark_process_start();              // first thing in the process, on the main thread
//   startup_step("setup_watchdog");    // any thread
//   startup_timings();                 // {elapsedMs, setupMs, readyMs, pageLoadedMs, presentedMs}
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/core/thread_mutex.h"
#include "base/json/json.h"
#include "base/time/clock.h"

namespace kestro::telemetry {

// Category of the start-up breadcrumbs.
inline constexpr std::string_view kStartupCategory = "startup";
// last_startup_step before the main thread has marked any step.
inline constexpr std::string_view kUnknownStartupStep = "unknown";

// The steps that fix the four milestones, in the order of the timings record.
inline constexpr std::string_view kSetupMilestoneStep = "setup_watchdog";
inline constexpr std::string_view kReadyMilestoneStep = "ready";
inline constexpr std::string_view kPageLoadedMilestoneStep = "workspace_page_load_finished";
inline constexpr std::string_view kPresentedMilestoneStep = "workspace_presented";

// A reading of the sleep-counting clock (CLOCK_BOOTTIME), split at whole seconds.
struct SleepCountingTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

// The reply of `startup_timings`: milliseconds since process start now, and each milestone's
// milliseconds since process start, or null while it has not happened.
struct StartupTimings {
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> setup_ms;
  std::optional<std::uint64_t> ready_ms;
  std::optional<std::uint64_t> page_loaded_ms;
  std::optional<std::uint64_t> presented_ms;

  static constexpr auto describe() {
    using T = StartupTimings;
    return json::record("StartupTimings", json::field(&T::elapsed_ms, "elapsedMs"),
                        json::field(&T::setup_ms, "setupMs"), json::field(&T::ready_ms, "readyMs"),
                        json::field(&T::page_loaded_ms, "pageLoadedMs"),
                        json::field(&T::presented_ms, "presentedMs"));
  }
};

// The start-up record of one process: the start instant, the main thread, the last step the main
// thread reached and the milestones. The process has one (startup_progress()); tests make their own
// over a manual clock. Thread-safe.
class StartupProgress {
 public:
  explicit StartupProgress(const time::Clock& clock = time::system_clock()) : clock_(&clock) {}
  StartupProgress(const StartupProgress&) = delete;
  StartupProgress& operator=(const StartupProgress&) = delete;

  // Fixes the start instant to now unless it is set already, and notes the calling thread as the
  // main thread unless one is noted already.
  void mark_process_start();
  void mark_main_thread();

  // Marks the step `name`: moves the last step when called on the main thread, fixes a milestone
  // (the first call wins; stored as at least 1 ms so that a step at 0 ms still counts as
  // happened) and leaves the "startup" breadcrumb {step, sinceProcessStartMs}.
  void step(std::string_view name);

  // The last step marked on the main thread, or kUnknownStartupStep.
  std::string last_step() const;

  // Milliseconds since the start instant, rounded down. A start instant that is still unset is
  // fixed to now by the first reader.
  std::uint64_t milliseconds_since_start() const;

  StartupTimings timings() const;

  // Every step marked so far, on any thread, oldest first.
  std::vector<std::string> steps_taken() const;

 private:
  std::chrono::nanoseconds since_start_locked(std::chrono::nanoseconds now) const KESTRO_REQUIRES(mutex_);

  const time::Clock* clock_;
  mutable ThreadMutex mutex_;
  mutable std::optional<std::chrono::nanoseconds> started_ KESTRO_GUARDED_BY(mutex_);
  std::optional<std::thread::id> main_thread_ KESTRO_GUARDED_BY(mutex_);
  std::optional<std::string> last_step_ KESTRO_GUARDED_BY(mutex_);
  std::vector<std::string> steps_ KESTRO_GUARDED_BY(mutex_);
  // setup, ready, page loaded, presented: ms since start, 0 while the step has not happened.
  std::array<std::atomic<std::uint64_t>, 4> milestones_{};
};

// The process's start-up record.
StartupProgress& startup_progress();

// The process-wide forms of StartupProgress's operations.
void mark_process_start();
void startup_step(std::string_view name);
std::string last_startup_step();
std::uint64_t milliseconds_since_process_start();
StartupTimings startup_timings();
std::vector<std::string> startup_steps_taken();

// The current reading of the sleep-counting clock of `clock` (host time).
SleepCountingTime time_with_sleep(const time::Clock& clock = time::system_clock());

}  // namespace kestro::telemetry
