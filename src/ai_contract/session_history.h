// Bounding the session history that goes with capture and listen requests: the newest turns
// only, each question and answer cut to the caller's limits, and all kept text within 2400
// characters. Characters are Unicode code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/ai_contract/capture_answer.h"

namespace kestro::ai {

inline constexpr std::size_t kHistoryBudgetChars = 2400;

struct HistoryLimits {
  std::size_t max_turns;
  std::size_t max_question_chars;
  std::size_t max_answer_chars;
};

// Capture input, regeneration input and the own-key capture answers.
inline constexpr HistoryLimits kCaptureHistoryLimits{4, 500, 1000};
// The start of a listen session and the voice answer coordinator.
inline constexpr HistoryLimits kListenHistoryLimits{3, 300, 500};

// `text` trimmed of White_Space; when longer than `limit` code points, its first limit - 1 code
// points with trailing white space removed and "…" appended (limits 0 and 1 cut without it).
std::string truncate_chars(std::string_view text, std::size_t limit);

// The kept turns, oldest first. The walk goes from the newest turn back and stops at the first
// turn whose cut question or answer is empty, or when the turns or the budget run out.
std::vector<SessionHistoryTurn> compact_history(std::vector<SessionHistoryTurn> history, HistoryLimits limits);

// The bounded history as a JSON list of {"question", "answer"} objects.
json::Value history_json(const std::vector<SessionHistoryTurn>& history);

}  // namespace kestro::ai
