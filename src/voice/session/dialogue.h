// The shared state of one listen session's answering: the recent transcript turns with the
// coordinator's cursor (TranscriptLedger), the questions already answered (AnsweredQuestions),
// the detections that went out with transcription (Prefetches), the earlier question/answer pairs
// and the timing marks the coordinator waits on.
//
// Numbering: the ledger numbers turns from 0 in the order the intake records them, while the
// session's transcript numbers them from 1, so ledger turn n is transcript turn n + 1. The cursor
// is therefore the sequence number of the last turn dealt with, and a window's `through` + 1 is the
// sequence number of its newest turn.
//
// One asynchronous mutex guards the whole Dialogue (SharedDialogue). Every operation here is short
// and runs under it; nothing waits while holding it. Everything is in memory and ends with the
// session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/mutex.h"
#include "src/ai_contract/capture_answer.h"
#include "src/voice/session/prefetch.h"
#include "src/voice/transcripts/transcript_store.h"

namespace kestro::voice {

// How long after a turn's recognition (or, without one, its recording) the coordinator waits for
// the transcript to continue: the intake sets the dialogue's settle deadline this far ahead.
inline constexpr std::chrono::milliseconds kSettleDelay{350};

// Whether speech is being heard and how far it has been transcribed; the speech pipeline's record,
// shared with the session and read without the dialogue's lock.
struct SpeechActivity;

// One recorded turn.
struct Turn {
  std::string text;
  // Monotonic instant the ledger recorded it.
  std::chrono::nanoseconds recorded_at{0};
  std::uint64_t number = 0;
  // Milliseconds since the session start.
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  Source source = Source::system;
};

// The unanswered turns of the other party, as the coordinator examines them.
struct PendingWindow {
  // The pending system turns' texts, oldest first, joined with one space.
  std::string text;
  std::chrono::nanoseconds first_recorded_at{0};
  std::chrono::nanoseconds last_recorded_at{0};
  // Number of the newest turn in the ledger, of either source.
  std::uint64_t through = 0;
  // The cursor when the window was taken.
  std::uint64_t after = 0;
  // Large enough to be examined at once.
  bool ready = false;
};

// Turn numbers [start, end).
struct TurnRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const TurnRange&, const TurnRange&) = default;
};

class TranscriptLedger {
 public:
  // Characters (plus one separator per turn) kept of turns already dealt with.
  static constexpr std::size_t kKeptChars = 8000;
  // A pending window spanning this much speech, or holding this many characters, is ready.
  static constexpr std::uint64_t kReadySpanMs = 45'000;
  static constexpr std::size_t kReadyChars = 2400;
  // Turns not yet compressed are due for compression from this many characters or turns; one
  // compression covers at most kCompressionTurns of them.
  static constexpr std::size_t kCompressionChars = 2000;
  static constexpr std::size_t kCompressionTurns = 100;

  // Records a finished turn at monotonic instant `now` and returns it with its number. A
  // microphone turn moves the cursor past itself when no system turn is pending, so the user's own
  // words never open a window by themselves.
  Turn record_source(std::string text, Source source, std::uint64_t start_ms, std::uint64_t end_ms,
                     std::chrono::nanoseconds now);

  // The pending system turns (numbered at or above the cursor), or none.
  std::optional<PendingWindow> pending() const;

  // The turns numbered at or above `from` that are due for compression, at most the first 100 of
  // them; none while they hold fewer than 2000 characters and number fewer than 100.
  std::optional<TurnRange> compression_window(std::uint64_t from) const;

  // Drops the oldest turns already dealt with while all turns hold more than 8000 characters
  // (one separator counted per turn). Never drops a turn at or above the cursor.
  void trim();

  const std::deque<Turn>& turns() const { return turns_; }

  // Number given to the next recorded turn.
  std::uint64_t next_number = 0;
  // Number of the first turn the coordinator has not dealt with; only moves forward.
  std::uint64_t cursor = 0;
  // The largest end_ms of any system turn recorded.
  std::uint64_t latest_system_end_ms = 0;

 private:
  bool has_pending_system_turn() const;

  std::deque<Turn> turns_;  // oldest first
};

// The words of a text, each lower-cased (full Unicode case mapping, "ё" written "е"), distinct and
// in byte order. Words are the runs of letters and numbers; everything else separates them.
std::vector<std::string> tokens(std::string_view text);

// The word sets of the questions answered in a session, the newest 256.
class AnsweredQuestions {
 public:
  static constexpr std::size_t kCapacity = 256;

  // Remembers an answered question (a question without words is not stored).
  void record(std::string_view question);
  // Whether the question needs no answer: it has no words, or one stored set has exactly its words.
  bool is_repeat(std::string_view question) const;

  std::size_t size() const { return sets_.size(); }

 private:
  std::deque<std::vector<std::string>> sets_;  // oldest first
};

struct Dialogue {
  // Detections that went out with transcription, waiting for the coordinator.
  Prefetches prefetches;
  // The coordinator holds a pending window; no detection is planned meanwhile.
  bool coordinator_busy = false;
  AnsweredQuestions answered;
  TranscriptLedger ledger;
  // Earlier question/answer pairs, the context of the next answers.
  std::vector<ai::SessionHistoryTurn> history;
  // Monotonic instant 350 ms after the last recorded turn; none before the first.
  std::optional<std::chrono::nanoseconds> settle_at;
  std::shared_ptr<SpeechActivity> speech_activity;
  // Turns numbered below it are covered by a compression.
  std::uint64_t compressed_through = 0;
};

}  // namespace kestro::voice
