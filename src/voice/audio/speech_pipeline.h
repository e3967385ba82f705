// The speech engine of a Listen run: the asynchronous side of the speech pipeline. It checks the
// capture's sample rate, starts the segmenter and decoder threads, asks the transcript intake for
// admission once both are ready, opens the capture gate when admitted, and forwards device notices
// and finished turns to the intake until the session stops, a worker or the capture fails, or the
// decoder ends.
//
//   Status ended = co_await run_with(rate, std::move(audio), model, transcribe, activity, events, stop);
//
// Nothing captured before admission reaches the segmenter: the gate (CaptureCells::active) opens
// only after the intake answered Admit with success, with the origin and the last signal set to
// that moment first. Every send to the intake after the Admit itself, and the wait for the
// admission's answer, give way to the session's stop signal; an intake that has gone ends the run
// quietly. However the run ends, both threads are stopped and joined before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/async/watch.h"
#include "base/core/result.h"
#include "base/time/clock.h"
#include "src/voice/audio/audio.h"
#include "src/voice/audio/cloud_decoder.h"
#include "src/voice/audio/speech_activity.h"
#include "src/voice/transcripts/transcript_events.h"
#include "src/voice/audio/vad.h"

namespace kestro::voice {

inline constexpr std::uint32_t kLowestSampleRate = 8'000;
inline constexpr std::uint32_t kHighestSampleRate = 192'000;
// Followed by the rate and " Hz".
inline constexpr std::string_view kUnsupportedSampleRate = "Unsupported system audio sample rate: ";
inline constexpr std::string_view kListenStartupInterrupted = "Listen startup was interrupted";
inline constexpr std::string_view kTranscriptionStoppedUnexpectedly = "Cloud transcription stopped unexpectedly";
inline constexpr std::string_view kTranscriptionWorkerPanicked = "Cloud transcription worker panicked";

class SegmenterPeaks;

// What a run may have replaced, for tests; the defaults are the real ones.
struct EngineSeams {
  // Opens the segmenter's detector (none: the model at the given path).
  std::function<Result<StreamingVad>()> open_detector;
  RetryPolicy policy;
  // The host reading stamps the capture origin; the monotonic one times the workers.
  const time::Clock* clock = &time::system_clock();
  // How the decoder waits out a retry delay (none: a timer of the runtime, raced with the stop).
  std::function<void(std::chrono::nanoseconds)> sleep;
  // Where the segmenter keeps the run's peak load; none: not kept.
  std::shared_ptr<SegmenterPeaks> peaks;
  // Where the run's engine is listed and its threads counted, for the Listen area's stop; none:
  // neither.
  std::shared_ptr<SpeechWorkers> workers;
};

// Runs the speech pipeline of one Listen run over the capture `audio` reported at `sample_rate`.
// Success when it ended normally (a stop, the decoder's end, or an intake that has gone); the
// error text otherwise. The capture's rate is checked before any thread starts.
asio::awaitable<Status> run_with(std::uint32_t sample_rate, AudioReceiver audio, std::filesystem::path model,
                                 TranscribeTurn transcribe, std::shared_ptr<SpeechActivity> activity,
                                 TranscriptSender events, async::WatchReceiver<bool> stop, EngineSeams seams = {});

}  // namespace kestro::voice
