/*
 * Runs the exit steps in a fixed order, skipping any that is unset; the cloud wait shares its time
 * budget with everything before it.
 */
#include "src/voice/exit.h"

#include "src/telemetry/reporting.h"

namespace kestro::voice {

void stop_workers_before_exit(const ExitSteps& steps, const time::Clock& clock) {
  const auto started = clock.monotonic();
  if (steps.signal_stop) steps.signal_stop();
  if (steps.stop_system_audio) steps.stop_system_audio();
  if (steps.start_cloud_end) steps.start_cloud_end();
  if (steps.wait_speech_workers && !steps.wait_speech_workers(kSpeechWorkersExitBound)) {
    telemetry::log_error(kSpeechWorkersStillActive);
  }
  const std::chrono::nanoseconds spent = clock.monotonic() - started;
  const std::chrono::nanoseconds budget = kCloudEndExitBudget;
  // If the earlier steps took 3 s, left is zero and the cloud wait is still called.
  const auto left = spent >= budget ? std::chrono::nanoseconds::zero() : budget - spent;
  if (steps.wait_cloud_end) (void)steps.wait_cloud_end(left);
}

}  // namespace kestro::voice
