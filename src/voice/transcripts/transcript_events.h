// What reaches the transcript intake of a Listen session, on one bounded channel: capture notices,
// the admission handshake, the start of listening and the finished turns, in the order each
// producer sent them. The intake holds the only receiving end; producers hold copies of the
// sender.
//
//   auto [events, intake] = transcript_channel();
//   auto [reply, answer] = async::oneshot<Result<void>>();
//   co_await events.send(TranscriptEvent{TranscriptEvent::Admit{std::move(reply)}});
//   auto admitted = co_await answer.recv();   // kChannelClosed: the intake has gone
//
// A send waits while 32 events are queued and fails at once (kChannelClosed) when the intake has
// gone; every producer takes that failure as the end of its own work.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/async/channel.h"
#include "base/async/oneshot.h"
#include "base/core/result.h"
#include "src/voice/transcripts/transcript_store.h"

namespace kestro::voice {

inline constexpr std::size_t kTranscriptChannelCapacity = 32;

struct TranscriptEvent {
  // The capture's device notice changed: the current message, or none when it was cleared.
  struct Notice {
    std::optional<std::string> text;
  };
  // Listening has begun (sent only after a successful Admit).
  struct Listening {};
  // Asks the intake to create the transcript and admit the session; it answers exactly once,
  // with success or an error text.
  struct Admit {
    async::OneshotSender<Result<void>> reply;
  };
  // One finished turn.
  struct Turn {
    // As cleaned by the decoder; never empty from the speech engine.
    std::string text;
    // Monotonic instant at which transcription of the turn began; none for demo turns.
    std::optional<std::chrono::nanoseconds> recognized_at;
    // Milliseconds on the session's audio timeline (from the capture origin).
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    Source source = Source::system;
  };

  std::variant<Notice, Listening, Admit, Turn> kind;
};

using TranscriptSender = async::Sender<TranscriptEvent>;
using TranscriptReceiver = async::Receiver<TranscriptEvent>;

// The session's channel, with room for kTranscriptChannelCapacity events.
inline std::pair<TranscriptSender, TranscriptReceiver> transcript_channel() {
  return async::channel<TranscriptEvent>(kTranscriptChannelCapacity);
}

}  // namespace kestro::voice
