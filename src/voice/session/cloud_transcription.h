// The transcription of a listen session's speech turns by the platform: each turn's WAV data goes
// base64-encoded to "sessions/<id>/transcribe" and comes back as its text. A question detection
// planned for the turn can travel in the same request; its outcome then arrives later on a
// channel of its own, while the text is returned as soon as it is known.
//
//   auto transcribing = transcribe(context, session_id, owner, wav, language, plan);
//   Result<Transcription> done = co_await std::move(transcribing);
//
// The platform may refuse a part of the request with INVALID_BODY: the recognition language, or
// the detection. The request is then made once more without that part, and when that succeeds the
// part is never sent again by this process (see RejectedParts).
//
// Time limits, on the runtime's timers, each giving PROVIDER_TIMEOUT: 25 s for a plain request
// (from waiting for the account gate to the parsed reply); for a detecting request 25 s to the
// reply's headers, 20 s to read the detection, and 25 s for the caller's wait for the text.
//
// A plain request holds the account gate's work side until its reply is parsed, a detecting one
// until the reply's headers have arrived. The request of a detecting transcription runs as a task
// of the listen tasks' scope: it outlives a caller that gave up, reads the detection to its end,
// records it in the session's classification window and then ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/oneshot.h"
#include "base/async/time.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "src/cloud_actions/action_records.h"
#include "src/voice/session/listen_context.h"
#include "src/voice/session/prefetch.h"

namespace kestro::voice {

inline constexpr std::string_view kProviderTimeout = "PROVIDER_TIMEOUT";

inline constexpr std::chrono::seconds kTranscriptionLimit{25};
inline constexpr std::chrono::seconds kDetectionReadLimit{20};

// The parts of a transcription request the platform has refused for good. Both move from false to
// true at most once and are never reset; they are read and written without ordering, so a request
// that started before a flag was set still sends its part. The application keeps one for all its
// sessions (ListenContext::rejected_parts).
struct RejectedParts {
  std::atomic<bool> language{false};   // no "language" is sent any more
  std::atomic<bool> detection{false};  // no detection is sent any more
};

// What a transcription needs of the running application.
struct TranscriptionContext {
  // The platform, the listen store (which session is current), the clocks, the data folder (where
  // a detection's result is saved) and the scope that owns the detecting requests.
  ListenContext listen;
  // Never none.
  std::shared_ptr<RejectedParts> rejected = std::make_shared<RejectedParts>();
};

// The reply to a transcription: an object with `text` (required) and `timing` (any value, null
// when absent; other keys ignored, a key given twice refused), or an array [text] or
// [text, timing].
struct Transcript {
  std::string text;
  json::Value timing;

  static constexpr auto describe() {
    return json::record("Transcript", json::field(&Transcript::text, "text"),
                        json::field(&Transcript::timing, "timing").optional());
  }
};

// A JSON value as a Transcript; INVALID_PLATFORM_RESPONSE when it is none.
Result<Transcript> read_transcript(const json::Value& value);

struct Transcription {
  std::string text;
  // Present only when the planned detection was sent: its request, the turn's text and the
  // channel on which the detection's snapshot, or the code it ended with, arrives.
  std::optional<Prefetch> detection;
};

// Turns an expired limit into PROVIDER_TIMEOUT.
template <class T>
asio::awaitable<Result<T>> within_transcription_timeout(std::chrono::nanoseconds limit,
                                                        asio::awaitable<Result<T>> work) {
  auto limited = async::timeout(limit, std::move(work));
  Result<T> done = co_await std::move(limited);
  if (!done.ok() && done.error() == async::errors::kTimedOut) co_return Err(std::string(kProviderTimeout));
  co_return done;
}

// "sessions/<id>/transcribe".
std::string transcribe_path(std::string_view session_id);

// One turn: `wav` base64-encoded; the language unless it was refused before; the plan, unless
// detections were refused before, through transcribe_detecting, falling back to transcribe_plain
// without it when the platform refuses the request's body.
asio::awaitable<Result<Transcription>> transcribe(TranscriptionContext context, std::string session_id,
                                                  codec::Uuid owner, std::vector<std::uint8_t> wav,
                                                  std::optional<std::string> language,
                                                  std::optional<Plan> plan);

// transcribe_once, and once more without the language when a request with a language was refused
// with INVALID_BODY (a success then rejects the language for good).
asio::awaitable<Result<std::string>> transcribe_plain(TranscriptionContext context, std::string session_id,
                                                      codec::Uuid owner, std::string audio,
                                                      std::optional<std::string> language);

// One plain request: {"audio"[, "language"]} within 25 s; its text.
asio::awaitable<Result<std::string>> transcribe_once(TranscriptionContext context, std::string session_id,
                                                     codec::Uuid owner, std::string audio,
                                                     std::optional<std::string> language);

// One request {"audio", "detection"[, "language"]} for the current session `session_id`
// (ACTION_CANCELLED when it is not the current one): the text as soon as it arrives, within 25 s
// (NETWORK_UNAVAILABLE when the request ended without one), and the detection on its way.
asio::awaitable<Result<Transcription>> transcribe_detecting(TranscriptionContext context, std::string session_id,
                                                            codec::Uuid owner, std::string audio,
                                                            std::optional<std::string> language, Plan plan);

}  // namespace kestro::voice
