// Stopping the listen feature when the application exits, within fixed bounds: the speech workers
// get up to 5 s to release, and ending the cloud session gets what is left of 2 s counted from the
// start of the call.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/time/clock.h"
#include "src/voice/voice_store.h"

namespace kestro::voice {

inline constexpr std::chrono::seconds kSpeechWorkersExitBound{5};
inline constexpr std::chrono::seconds kCloudEndExitBudget{2};
// Logged when the speech workers did not release within their bound.
inline constexpr std::string_view kSpeechWorkersStillActive = "Speech workers were still active at exit";

// The parts of a listen session that exit touches. Each wait returns true when what it waits for
// happened within `bound`.
struct ExitSteps {
  std::function<void()> signal_stop;
  std::function<void()> stop_system_audio;
  std::function<void()> start_cloud_end;
  std::function<bool(std::chrono::nanoseconds bound)> wait_speech_workers;
  std::function<bool(std::chrono::nanoseconds bound)> wait_cloud_end;
};

// In this order: signals the session to stop, stops system-audio capture, starts ending the cloud
// session, waits up to kSpeechWorkersExitBound for the speech workers (logging
// kSpeechWorkersStillActive when they stay), then waits for the cloud-session end for what remains
// of kCloudEndExitBudget since the start of the call, as `clock` measures it. Never fails.
void stop_workers_before_exit(const ExitSteps& steps, const time::Clock& clock = time::system_clock());

}  // namespace kestro::voice
