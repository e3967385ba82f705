/*
 * Records how far startup has got: each step is timed from the first start mark, added to a list
 * and passed to record. The mutex guards the start time, main thread, last step and list, while
 * milestone times sit in atomic slots that timings() reads without it. The free functions forward
 * to one process-wide StartupProgress.
 */
#include "src/telemetry/startup_steps.h"

#include <cstddef>

#include "src/telemetry/main_thread_stack.h"
#include "src/telemetry/reporting.h"

namespace kestro::telemetry {
namespace {

// The order is fixed: timings() reads the slots by index, 0 for setup through 3 for presented.
constexpr std::array<std::string_view, 4> kMilestoneSteps{
    kSetupMilestoneStep, kReadyMilestoneStep, kPageLoadedMilestoneStep, kPresentedMilestoneStep};

// Truncates, so 1,999,999 ns is 1 ms; negative spans become 0 rather than wrapping.
std::uint64_t whole_milliseconds(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::optional<std::uint64_t> milestone(const std::atomic<std::uint64_t>& slot) {
  const std::uint64_t ms = slot.load();
  if (ms == 0) return std::nullopt;
  return ms;
}

}  // namespace

void StartupProgress::mark_process_start() {
  const auto now = clock_->monotonic();
  ThreadLock lock(mutex_);
  if (!started_) started_ = now;
  if (!main_thread_) main_thread_ = std::this_thread::get_id();
}

void StartupProgress::mark_main_thread() {
  ThreadLock lock(mutex_);
  if (!main_thread_) main_thread_ = std::this_thread::get_id();
}

std::chrono::nanoseconds StartupProgress::since_start_locked(std::chrono::nanoseconds now) const {
  // Without an earlier mark, the first query becomes the start and yields 0. The caller must hold
  // mutex_.
  if (!started_) started_ = now;
  return now - *started_;
}

void StartupProgress::step(std::string_view name) {
  const auto now = clock_->monotonic();
  std::uint64_t ms = 0;
  {
    ThreadLock lock(mutex_);
    ms = whole_milliseconds(since_start_locked(now));
    // Steps from other threads join the list but leave last_step_ alone, as do steps taken before
    // the main thread is known.
    if (main_thread_ && *main_thread_ == std::this_thread::get_id()) last_step_ = std::string(name);
    steps_.emplace_back(name);
  }
  for (std::size_t i = 0; i < kMilestoneSteps.size(); ++i) {
    if (name != kMilestoneSteps[i]) continue;
    std::uint64_t unset = 0;
    // The exchange succeeds only on an empty slot, so a repeated milestone keeps its first time.
    // Zero means unset, so 0 ms is stored as 1.
    milestones_[i].compare_exchange_strong(unset, ms == 0 ? 1 : ms);
  }
  record(kStartupCategory, json::Value{{"step", name}, {"sinceProcessStartMs", ms}});
}

std::string StartupProgress::last_step() const {
  ThreadLock lock(mutex_);
  return last_step_.value_or(std::string(kUnknownStartupStep));
}

std::uint64_t StartupProgress::milliseconds_since_start() const {
  const auto now = clock_->monotonic();
  ThreadLock lock(mutex_);
  return whole_milliseconds(since_start_locked(now));
}

StartupTimings StartupProgress::timings() const {
  StartupTimings timings;
  timings.elapsed_ms = milliseconds_since_start();
  timings.setup_ms = milestone(milestones_[0]);
  timings.ready_ms = milestone(milestones_[1]);
  timings.page_loaded_ms = milestone(milestones_[2]);
  timings.presented_ms = milestone(milestones_[3]);
  return timings;
}

std::vector<std::string> StartupProgress::steps_taken() const {
  ThreadLock lock(mutex_);
  return steps_;
}

StartupProgress& startup_progress() {
  // Never destroyed, so it stays usable while other statics are torn down at exit.
  static auto* progress = new StartupProgress();
  return *progress;
}

void mark_process_start() {
  startup_progress().mark_process_start();
  fill_main_thread();
}
void startup_step(std::string_view name) { startup_progress().step(name); }
std::string last_startup_step() { return startup_progress().last_step(); }
std::uint64_t milliseconds_since_process_start() { return startup_progress().milliseconds_since_start(); }
StartupTimings startup_timings() { return startup_progress().timings(); }
std::vector<std::string> startup_steps_taken() { return startup_progress().steps_taken(); }

SleepCountingTime time_with_sleep(const time::Clock& clock) {
  const auto host = clock.host().count();
  // 1,500,000,000 ns gives 1 s and 500,000,000 ns; zero or negative readings give the default
  // value.
  if (host <= 0) return {};
  return SleepCountingTime{static_cast<std::uint64_t>(host / 1'000'000'000),
                           static_cast<std::uint32_t>(host % 1'000'000'000)};
}

}  // namespace kestro::telemetry
