/*
 * Cuts single texts by code points, then uses that cut to fit whole turns into one shared budget,
 * spending it on the newest turns first.
 */
#include "src/ai_contract/session_history.h"

#include <algorithm>
#include <utility>

#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kestro::ai {

std::string truncate_chars(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = text::trim(text);
  if (text::scalar_count(trimmed) <= limit) return std::string(trimmed);
  // Returning here keeps limit - 1 below from wrapping round at 0 and from leaving a lone ellipsis
  // at 1.
  if (limit <= 1) return std::string(text::truncate_scalars(trimmed, limit));
  std::string cut(text::trim_end(text::truncate_scalars(trimmed, limit - 1)));
  cut += "\u2026";
  return cut;
}

std::vector<SessionHistoryTurn> compact_history(std::vector<SessionHistoryTurn> history, HistoryLimits limits) {
  std::size_t budget = kHistoryBudgetChars;
  std::vector<SessionHistoryTurn> kept;
  for (auto turn = history.rbegin(); turn != history.rend(); ++turn) {
    if (kept.size() >= limits.max_turns || budget < 2) break;
    // Holding back one character leaves the answer room for at least one. With the capture limits,
    // a full newest turn takes 500 + 1000 and leaves 900; the next gets 500 + 400, and the walk
    // ends.
    std::string question = truncate_chars(turn->question, std::min(budget - 1, limits.max_question_chars));
    const std::size_t q = text::scalar_count(question);
    const std::size_t room = budget > q ? budget - q : 0;
    std::string answer = truncate_chars(turn->answer, std::min(room, limits.max_answer_chars));
    const std::size_t a = text::scalar_count(answer);
    if (question.empty() || answer.empty()) break;
    budget = budget > q + a ? budget - (q + a) : 0;
    kept.push_back(SessionHistoryTurn{std::move(question), std::move(answer)});
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

json::Value history_json(const std::vector<SessionHistoryTurn>& history) { return json::to_value(history); }

}  // namespace kestro::ai
