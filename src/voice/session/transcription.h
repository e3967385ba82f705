// The per-turn transcription of a Listen run and the run's entry point. Each speech turn goes to
// the platform as one request (cloud_transcription.h); a turn of the other party may carry a
// question detection planned by the session's prefetcher, whose outcome is then queued for the
// coordinator. A lease or network failure marks the listen session as reconnecting (or wakes its
// heartbeat) and waits up to 10 s for the connection before the code goes back to the decoder,
// which decides on retries; while the session stops those failures read "LISTEN_FINISHING".
//
//   auto context = std::make_shared<const transcription::CloudSession>(...);
//   TranscribeTurn turn = transcription::transcriber(context);
//   Status ended = co_await transcription::run(context, rate, std::move(audio), model, events, activity, stop);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/watch.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "src/voice/audio/audio.h"
#include "src/voice/audio/cloud_decoder.h"
#include "src/voice/session/cloud_transcription.h"
#include "src/voice/session/prefetch.h"
#include "src/voice/audio/speech_activity.h"
#include "src/voice/audio/speech_pipeline.h"
#include "src/voice/transcripts/transcript_events.h"

namespace kestro::voice {

class CloudSession;

namespace transcription {

inline constexpr std::string_view kNetworkUnavailable = "NETWORK_UNAVAILABLE";
inline constexpr std::string_view kLeaseRequired = "LISTEN_LEASE_REQUIRED";
inline constexpr std::string_view kFinishing = "LISTEN_FINISHING";
// The longest wait for the connection after a lease or network failure.
inline constexpr std::chrono::seconds kConnectionWait{10};

// What every turn of one Listen run shares, read-only.
struct CloudSession {
  // The platform, the listen store, the clocks and the scope of the detecting requests.
  TranscriptionContext transcription;
  std::string session_id;
  // A code recognition_language accepts; none: the service recognizes the language itself.
  std::optional<std::string> language;
  // The session's stop signal.
  async::WatchReceiver<bool> stop;
  // The account the session belongs to; every request checks the transport is still its.
  codec::Uuid owner;
  // None: no detection is ever planned.
  std::shared_ptr<Prefetcher> prefetcher;
};

// The per-turn function over `context`.
TranscribeTurn transcriber(std::shared_ptr<const CloudSession> context);

// One turn: its text, or an upper-case code.
asio::awaitable<Result<std::string>> transcribe_turn(std::shared_ptr<const CloudSession> context,
                                                     std::vector<std::uint8_t> wav, Source source);

// Runs the speech engine of a Listen run with the per-turn function over `context`.
asio::awaitable<Status> run(std::shared_ptr<const CloudSession> context, std::uint32_t sample_rate,
                            AudioReceiver audio, std::filesystem::path model, TranscriptSender events,
                            std::shared_ptr<SpeechActivity> activity, async::WatchReceiver<bool> stop,
                            EngineSeams seams = {});

// The code as a language of the service (one of its 98 two-letter codes, byte for byte), or none.
std::optional<std::string> recognition_language(std::string_view code);

struct Classified {
  bool wait_for_connection = false;
  std::string code;
};

// How a failed turn is reported: a timeout while reconnecting counts as a network failure; a
// network or lease failure waits for the connection, or reads "LISTEN_FINISHING" while stopping;
// anything else goes back unchanged without a wait.
Classified classify_failure(std::string_view code, bool stopping, bool reconnecting);

// Marks `client` as reconnecting (when `code` is not a network failure, or it already reconnects)
// or else wakes its heartbeat, then waits for the connection (see wait_for_connection) within 10 s.
asio::awaitable<void> await_connection(std::shared_ptr<voice::CloudSession> client, async::WatchReceiver<bool> stop,
                                       std::string_view code);

// Unless `marked`: until the session generation changes or the stop signal is set (done), or the
// reconnecting flag is set (on to the next step). Then until the stop signal is set or the flag
// is cleared. Senders that are gone: in the first step a closed generation or flag goes on to
// the second and a closed stop signal ends the wait; in the second either ends it.
asio::awaitable<void> wait_for_connection(async::WatchReceiver<std::uint64_t> generation,
                                          async::WatchReceiver<bool> reconnecting, async::WatchReceiver<bool> stop,
                                          bool marked);

}  // namespace transcription
}  // namespace kestro::voice
