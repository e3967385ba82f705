/*
 * Runs the exit steps strictly in order and charges the time spent waiting for the speech workers
 * to the cloud end's budget.
 */
#include "src/voice/session/exit.h"

#include "src/telemetry/reporting.h"

namespace kestro::voice {

asio::awaitable<void> exit_in_order(ExitWork& work, const time::Clock& clock) {
  const auto started = clock.monotonic();
  work.signal_stop();
  work.stop_system_audio();
  work.start_cloud_end();
  auto releasing = work.speech_workers_ended(kSpeechWorkersExitBound);
  if (!co_await std::move(releasing)) telemetry::log_error(kSpeechWorkersStillActive);
  const std::chrono::nanoseconds spent = clock.monotonic() - started;
  const std::chrono::nanoseconds budget = kCloudEndExitBudget;
  // Workers that took 0.5 s leave 1.5 s; from 2 s on the bound is zero, never negative.
  const auto left = spent >= budget ? std::chrono::nanoseconds::zero() : budget - spent;
  auto ending = work.cloud_end_finished(left);
  (void)co_await std::move(ending);
}

}  // namespace kestro::voice
