// Stopping the listen feature when the application exits, within fixed bounds: the speech workers
// get up to 5 s to release, and ending the cloud session gets what is left of 2 s counted from the
// moment the session was taken.
#pragma once

#include <chrono>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/time/clock.h"

namespace kestro::voice {

inline constexpr std::chrono::seconds kSpeechWorkersExitBound{5};
inline constexpr std::chrono::seconds kCloudEndExitBudget{2};
// Logged when the speech workers did not release within their bound.
inline constexpr std::string_view kSpeechWorkersStillActive = "Speech workers were still active at exit";

// What exit does to the Listen area, one step at a time: the voice component's stop works on the
// session it took (stop.cpp); a test records the steps.
class ExitWork {
 public:
  virtual ~ExitWork() = default;
  virtual void signal_stop() = 0;
  virtual void stop_system_audio() = 0;
  virtual void start_cloud_end() = 0;
  // Whether the speech workers ended within `bound`.
  virtual asio::awaitable<bool> speech_workers_ended(std::chrono::nanoseconds bound) = 0;
  // Whether the cloud end started above finished within `bound`.
  virtual asio::awaitable<bool> cloud_end_finished(std::chrono::nanoseconds bound) = 0;
};

// In this order: signals the session to stop, stops system-audio capture, starts ending the cloud
// session, waits up to kSpeechWorkersExitBound for the speech workers (logging
// kSpeechWorkersStillActive when they stay), then waits for the cloud-session end for what remains
// of kCloudEndExitBudget since the call began, as `clock` measures it. Never fails.
asio::awaitable<void> exit_in_order(ExitWork& work, const time::Clock& clock);

}  // namespace kestro::voice
