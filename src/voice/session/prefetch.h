// Question detections sent together with a turn's transcription, so that the coordinator finds
// the detection of a window already running when it needs it.
//
// The transcription task asks the Prefetcher for a Plan before it sends a turn of the other party;
// the plan's body rides on the transcription request. Once the transcription part of the reply is
// back, the detection becomes a Prefetch (the plan's request, the transcribed text and the channel
// its result arrives on) and is queued in the session's Prefetches. When the intake commits the
// turn with the same sequence number and text, that prefetch becomes the ready one; the
// coordinator takes it only for exactly the window, finality and context it was planned for.
//
// Windows use transcript sequence numbers: `after_seq` is the last turn the coordinator has dealt
// with (0 when none), `through_seq` the number the turn being transcribed will receive. Ledger
// turn n is sequence n + 1, so the ledger's cursor is `after_seq` and its next number + 1 is
// `through_seq`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/async/mutex.h"
#include "base/async/oneshot.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "src/cloud_actions/action_records.h"

namespace kestro::voice {

class CloudSession;
class VoiceStore;
struct Dialogue;
using SharedDialogue = std::shared_ptr<async::Mutex<Dialogue>>;

// How long the coordinator waits for a prefetched detection's result.
inline constexpr std::chrono::seconds kPrefetchWait{4};
// Transcribed but not yet committed prefetches kept, oldest dropped first.
inline constexpr std::size_t kQueuedPrefetches = 4;
// Detections of the classification window always left for the coordinator's own.
inline constexpr std::uint64_t kCoordinatorReserve = 2;
// Turns before the window a detection carries for context.
inline constexpr std::uint64_t kDetectionContextTurns = 12;

// The detection's final snapshot, or how it ended.
using DetectionResult = Result<cloud_actions::ActionSnapshot>;
using DetectionSender = async::OneshotSender<DetectionResult>;
using DetectionReceiver = async::OneshotReceiver<DetectionResult>;

// A planned detection.
struct Plan {
  // A fresh question detection of `session_id` over (after_seq, through_seq], not final, with the
  // detection context `context`; `transcript` is the array of turn objects sent with it.
  Plan(std::uint64_t after_seq, std::uint64_t through_seq, std::string context, codec::Uuid session_id,
       json::Value transcript);

  // {"id", "after_seq", "through_seq", "context", "transcript"}: the transcription request's
  // "detection".
  json::Value body() const;

  cloud_actions::ActionRequest request;
  json::Value transcript;
};

// A detection that went out with its turn's transcription.
struct Prefetch {
  // Takes the plan's request; the plan's transcript is released.
  Prefetch(Plan plan, std::string text, DetectionReceiver result);

  // The request's window; a request without one is a programming error.
  const cloud_actions::AudioInput& window() const;

  // The detection's result, or none when it does not arrive within 4 s or its sender is gone.
  asio::awaitable<std::optional<DetectionResult>> outcome();

  cloud_actions::ActionRequest request;
  // What the transcription returned for the turn.
  std::string text;
  DetectionReceiver result;
};

// The session's prefetches: at most one ready (its turn committed with the same text), and the
// transcribed ones waiting for their commit, oldest first. Releasing a prefetch only drops its
// result channel; the detection itself is not stopped.
class Prefetches {
 public:
  // Queues a transcribed prefetch; the oldest go beyond four.
  void transcribed(Prefetch prefetch);

  // The intake committed turn `seq`. The ready prefetch is released; a microphone turn releases the
  // queued prefetches up to `seq`; a turn of the other party makes the prefetch of `seq` ready when
  // its transcribed text is byte for byte `text`, releasing the older ones and a mismatching one.
  void committed(std::uint64_t seq, bool from_microphone, std::string_view text);

  // Takes the ready prefetch (the slot is empty afterwards): it when its window, finality and
  // context are exactly these, else none.
  std::optional<Prefetch> take(std::uint64_t after_seq, std::uint64_t through_seq, bool final,
                               std::string_view context);

  const std::optional<Prefetch>& ready() const { return ready_; }
  const std::deque<Prefetch>& queue() const { return queue_; }

 private:
  std::optional<Prefetch> ready_;
  std::deque<Prefetch> queue_;
};

// Whether the session's classification window admits one more action now with `reserve` of its
// limit left over: false for a limit of `reserve` or less, for any wait and for an unusable limit.
// The lease lock and the window's lock are taken one after the other, never together.
asio::awaitable<bool> has_spare_turns(std::shared_ptr<CloudSession> session, std::uint64_t reserve,
                                      std::chrono::nanoseconds now);

// What planning asks of the running application.
struct PrefetchContext {
  std::shared_ptr<VoiceStore> store;
  // The application data folder, which holds the transcripts; an error when it cannot be resolved.
  std::function<Result<std::filesystem::path>()> data_directory;
  // The detection context of a project, or the lookup's error. The answer side builds it; the
  // shell hands it in.
  std::function<asio::awaitable<Result<std::string>>(std::string project_id)> detection_context;
  // Monotonic time for the rate window.
  const time::Clock* clock = &time::system_clock();
};

// The transcription task's side of the prefetches of one live session.
class Prefetcher {
 public:
  Prefetcher(PrefetchContext context, std::string project_id, std::string session_id, SharedDialogue dialogue);

  // A detection to send with the turn about to be transcribed, or none: while the coordinator holds
  // a window, without an admitted session or while it finishes, without spare classification turns,
  // without a detection context, or when the transcript cannot be read. Failures are silent.
  asio::awaitable<std::optional<Plan>> plan();

  // Queues the prefetch of a transcribed turn.
  asio::awaitable<void> transcribed(Prefetch prefetch);

  const SharedDialogue& dialogue() const { return dialogue_; }

 private:
  PrefetchContext context_;
  std::string project_id_;
  std::string session_id_;
  SharedDialogue dialogue_;
};

}  // namespace kestro::voice
