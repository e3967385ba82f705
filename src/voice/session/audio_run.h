// The audio run of a live Listen session: from the captured system audio to transcript events.
// Spawned by the Listen start once the capture runs, it starts the level meter, the inactivity
// watch and the silent-tap watch, runs the speech engine with the per-turn transcription, and
// when the engine ends while the session is neither stopping nor finishing, ends the session with
// the engine's error (or "System audio capture stopped unexpectedly").
//
// The inactivity watch ends the session with the reason "silence" once 600 s have passed on the
// host clock since the last sound the capture let through (only chunks with a non-zero sample
// count as sound); before the capture is activated it only looks once a second.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/async/watch.h"
#include "src/voice/audio/audio.h"
#include "src/voice/session/listen_context.h"
#include "src/voice/session/listen_start.h"
#include "src/voice/audio/speech_pipeline.h"

namespace kestro::voice {

inline constexpr std::string_view kCaptureStoppedUnexpectedly = "System audio capture stopped unexpectedly";
inline constexpr std::chrono::seconds kInactivityLimit{600};
inline constexpr std::chrono::seconds kInactivityLook{1};

// The whole run; every outcome is reported through the session.
asio::awaitable<void> run_transcription(ListenContext context, LiveRun run, EngineSeams seams = {});

// Ends the session `session_id` with the reason "silence" after 600 s without sound; ends without
// action as soon as the stop signal changes (to any value) or its senders are gone.
asio::awaitable<void> watch_inactivity(ListenContext context, std::string session_id,
                                       std::shared_ptr<CaptureCells> cells, async::WatchReceiver<bool> stop);

}  // namespace kestro::voice
