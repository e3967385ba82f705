// The decoder thread of a Listen run ("kestro-voice-decoder"): takes each speech segment from the
// decode queue, encodes it as WAV, has the per-turn transcription function transcribe it (with
// retries under a fixed policy), cleans the text of non-speech annotations, drops texts without
// words or ending in a runaway repetition, and hands every accepted turn to the speech engine.
//
// Retries: platform codes that mean "not now" are retried for up to 120 s from the job's first
// failure (delays 0.5 s, 1 s, 1.5 s ... 5 s); provider failures are retried twice (0.5 s, 1 s),
// after which the turn is dropped with a notice and the run goes on; any other code ends the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/runtime.h"
#include "base/core/result.h"
#include "base/time/clock.h"
#include "src/voice/audio/decode_queue.h"
#include "src/voice/audio/speech_activity.h"
#include "src/voice/audio/speech_workers.h"
#include "src/voice/transcripts/transcript_records.h"  // Source

namespace kestro::voice {

// Codes with which the transcription function says the run is ending: the job is dropped quietly.
inline constexpr std::string_view kTranscriptionStopped = "CLOUD_TRANSCRIPTION_STOPPED";
inline constexpr std::string_view kListenFinishing = "LISTEN_FINISHING";
inline constexpr std::string_view kTurnDroppedOperation = "voice_turn_dropped";
inline constexpr std::string_view kTurnDroppedMessage = "A Listen turn was dropped after the provider kept failing";
// Provider failures retried before a turn is dropped.
inline constexpr std::uint32_t kProviderRetries = 2;

// The per-turn transcription: a turn's WAV bytes and source to its text, or an upper-case code.
using TranscribeTurn = std::function<asio::awaitable<Result<std::string>>(std::vector<std::uint8_t> wav, Source source)>;

struct RetryPolicy {
  std::chrono::milliseconds base_delay{500};
  std::chrono::milliseconds transient_window{std::chrono::seconds{120}};
};

// What the decoder thread works with.
struct CloudDecoderRun {
  // Runs the transcription function; the decoder thread blocks on it.
  async::Runtime* runtime = nullptr;
  TranscribeTurn transcribe;
  std::shared_ptr<DecodeQueue> queue;
  EngineSender events;
  std::shared_ptr<SpeechActivity> activity;
  StopFlag stop;
  RetryPolicy policy;
  // The monotonic clock of retry windows and recognition instants. A retry delay waits on a timer
  // of `runtime`, which the run's stop ends at once; `sleep`, when set, waits it out instead (tests
  // move a manual clock in it).
  const time::Clock* clock = &time::system_clock();
  std::function<void(std::chrono::nanoseconds)> sleep;
  // Counts the thread as live; none: not counted.
  std::shared_ptr<SpeechWorkers> workers;
};

// The thread body: returns when the run ends, after sending DecoderStopped.
void run_cloud_decoder(CloudDecoderRun run);

// A RIFF WAVE file of 16 kHz mono 16-bit PCM with the 44-byte header. Each sample is clamped to
// ±1.0, multiplied by 32,767 and truncated toward zero (NaN becomes 0), so -32,768 never occurs.
Result<std::vector<std::uint8_t>> encode_wav(std::span<const float> samples);

// The transcript without non-speech annotations ("[BLANK_AUDIO]", "(music)", "♪ ♪", ...), each
// replaced by a space, and with runs of white space collapsed to one space and both ends trimmed.
// Brackets around anything else stay.
std::string clean_transcript(std::string_view text);

// True when the text's last 4n words (n from 1 to 12) are one n-word sequence four times over.
// Words are compared lower-cased, without the punctuation around them.
bool has_runaway_repetition(std::string_view text);

}  // namespace kestro::voice
