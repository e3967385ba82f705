// The level meter of a live Listen session: every 33 ms it takes the capture's loudness peak (and
// leaves 0 behind) and sends it to the workspace window as "voice-audio-level" {sessionId, level}.
// While the audio stays silent it sends nothing, except one event with level 0 right after sound,
// so an idle session does not flood the front end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/async/watch.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "src/voice/audio/audio.h"

namespace kestro::voice::level_meter {

inline constexpr std::string_view kAudioLevelEvent = "voice-audio-level";
inline constexpr std::chrono::milliseconds kPeriod{33};

// Sends one event to the window "main"; its failure is ignored.
using EmitToMain = std::function<Status(std::string_view event, const json::Value& payload)>;

// {"sessionId", "level"}, the level written in the shortest form that reads back as the same f32.
json::Value level_event(std::string_view session_id, float level);

// Runs until the stop signal reads true or its senders are gone.
asio::awaitable<void> run(EmitToMain emit, std::string session_id, std::shared_ptr<CaptureCells> cells,
                          async::WatchReceiver<bool> stop);

}  // namespace kestro::voice::level_meter
