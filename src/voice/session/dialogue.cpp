/*
 * Keeps the recent turns in a deque and works out from their numbers what still awaits an answer
 * and what is due for compression. record_source appends, may advance the cursor and then trims,
 * while pending and compression_window only read. Questions pass through tokens both when stored
 * and when checked, so the two sides compare alike. No lock is taken here; callers hold the
 * dialogue's mutex.
 */
#include "src/voice/session/dialogue.h"

#include <algorithm>
#include <utility>

#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kestro::voice {
namespace {

bool is_pending_system(const Turn& turn, std::uint64_t cursor) {
  return turn.number >= cursor && turn.source == Source::system;
}

// "ё" (U+0451) written as "е" (U+0435), so both spellings of a word are one word.
std::string fold_io(std::string word) {
  static constexpr std::string_view kIo = "\xD1\x91";
  static constexpr std::string_view kIe = "\xD0\xB5";
  for (std::size_t at = word.find(kIo); at != std::string::npos; at = word.find(kIo, at + kIe.size())) {
    word.replace(at, kIo.size(), kIe);
  }
  return word;
}

}  // namespace

Turn TranscriptLedger::record_source(std::string text, Source source, std::uint64_t start_ms, std::uint64_t end_ms,
                                     std::chrono::nanoseconds now) {
  Turn turn{std::move(text), now, next_number, start_ms, end_ms, source};
  ++next_number;
  if (source == Source::system) latest_system_end_ms = std::max(latest_system_end_ms, end_ms);
  turns_.push_back(turn);
  // While a system turn is pending the cursor stays put, since moving it past this turn would drop
  // that system turn from the window.
  if (source == Source::microphone && !has_pending_system_turn()) cursor = next_number;
  trim();
  return turn;
}

bool TranscriptLedger::has_pending_system_turn() const {
  return std::any_of(turns_.begin(), turns_.end(), [this](const Turn& turn) { return is_pending_system(turn, cursor); });
}

void TranscriptLedger::trim() {
  std::size_t total = 0;
  for (const Turn& turn : turns_) total += text::scalar_count(turn.text) + 1;
  while (total > kKeptChars && !turns_.empty()) {
    const Turn& oldest = turns_.front();
    // Turns leave only from the front, so the first one at or above the cursor ends trimming even
    // if the total is still over the limit.
    if (oldest.number >= cursor) break;
    total -= text::scalar_count(oldest.text) + 1;
    turns_.pop_front();
  }
}

std::optional<PendingWindow> TranscriptLedger::pending() const {
  const Turn* first = nullptr;
  const Turn* last = nullptr;
  std::string text;
  for (const Turn& turn : turns_) {
    if (!is_pending_system(turn, cursor)) continue;
    if (first == nullptr) {
      first = &turn;
    } else {
      text += ' ';
    }
    text += turn.text;
    last = &turn;
  }
  if (first == nullptr) return std::nullopt;
  const Turn& newest = turns_.back();
  // The span runs to the newest turn of either source: a first start of 10,000 and a newest end of
  // 55,000 give 45,000, which is ready. An end before the start counts as 0 instead of wrapping
  // around.
  const std::uint64_t span = newest.end_ms > first->start_ms ? newest.end_ms - first->start_ms : 0;
  const bool ready = span >= kReadySpanMs || text::scalar_count(text) >= kReadyChars;
  return PendingWindow{std::move(text), first->recorded_at, last->recorded_at, newest.number, cursor, ready};
}

std::optional<TurnRange> TranscriptLedger::compression_window(std::uint64_t from) const {
  auto first = std::find_if(turns_.begin(), turns_.end(), [from](const Turn& turn) { return turn.number >= from; });
  if (first == turns_.end()) return std::nullopt;
  std::size_t chars = 0;
  std::size_t count = 0;
  std::uint64_t covered_end = first->number;
  for (auto turn = first; turn != turns_.end(); ++turn) {
    chars += text::scalar_count(turn->text);
    ++count;
    // Characters are summed over all the turns found, but the range stops after the first 100:
    // with 150 turns numbered from 0 it is [0, 100), and the rest wait for a later call.
    if (count <= kCompressionTurns) covered_end = turn->number + 1;
  }
  if (chars < kCompressionChars && count < kCompressionTurns) return std::nullopt;
  return TurnRange{first->number, covered_end};
}

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> words;
  std::string piece;
  const auto flush = [&] {
    if (piece.empty()) return;
    words.push_back(fold_io(text::to_lower(piece)));
    piece.clear();
  };
  for (std::size_t at = 0; at < text.size();) {
    const text::Utf8Step step = text::decode_utf8_at(text, at);
    if (step.valid && text::is_alphanumeric(step.scalar)) {
      piece.append(text.substr(at, step.length));
    } else {
      // Invalid UTF-8 ends a word just as punctuation does.
      flush();
    }
    at += step.length;
  }
  flush();
  // Sorting and removing duplicates makes equal word sets equal vectors, which is_repeat relies
  // on: "Why, why not?" and "Not why" both give "not", "why".
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

void AnsweredQuestions::record(std::string_view question) {
  std::vector<std::string> words = tokens(question);
  if (words.empty()) return;
  sets_.push_back(std::move(words));
  while (sets_.size() > kCapacity) sets_.pop_front();
}

bool AnsweredQuestions::is_repeat(std::string_view question) const {
  const std::vector<std::string> words = tokens(question);
  if (words.empty()) return true;
  return std::find(sets_.begin(), sets_.end(), words) != sets_.end();
}

}  // namespace kestro::voice
