/*
 * Checks how earlier question and answer turns are shortened before being written as JSON. The
 * truncation cases fix the rules for a single string, and the compaction tests then apply them to
 * whole histories under two sets of limits, one for capture and one for listen. Input and output
 * both run from oldest to newest, while selection starts at the newest turn and works back. The
 * last test covers the JSON form of the turns.
 */
#include "src/ai_contract/session_history.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/utf8.h"

namespace kestro::ai {
namespace {

// Numbers start at 1 and the highest is the newest, so turns(3) gives q1/a1, q2/a2, q3/a3.
std::vector<SessionHistoryTurn> turns(int count) {
  std::vector<SessionHistoryTurn> history;
  for (int i = 1; i <= count; ++i) history.push_back({"q" + std::to_string(i), "a" + std::to_string(i)});
  return history;
}

// Flattens the questions into one string so that a single comparison shows both which turns
// survived and their order. Each question leaves a space after it, including the last.
std::string questions(const std::vector<SessionHistoryTurn>& history) {
  std::string out;
  for (const auto& turn : history) out += turn.question + " ";
  return out;
}

TEST(TruncateChars, TrimsThenCutsWithAnEllipsis) {
  struct Case {
    std::string_view text;
    std::size_t limit;
    std::string_view expected;
  };
  // The limit includes the ellipsis: "abcdef" with limit 4 keeps three characters and adds "…".
  // With limit 1 the one place goes to text instead, giving "a", and limit 0 gives an empty
  // string. Trimming comes before measuring, so padded text that fits once trimmed gets no
  // ellipsis.
  const Case cases[] = {
      {"  hello \n", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello world", 7, "hello\u2026"},   // the cut falls after the space, which is removed
      {"abcdef", 4, "abc\u2026"},
      {"abcdef", 1, "a"},
      {"abcdef", 0, ""},
      {" \t ", 10, ""},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},  // code points, not bytes
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_chars(c.text, c.limit), c.expected) << c.text << " " << c.limit;
}

TEST(CompactHistory, KeepsTheNewestTurnsOldestFirst) {
  EXPECT_TRUE(compact_history({}, kCaptureHistoryLimits).empty());
  // The same six turns show the two turn limits: capture keeps four and listen keeps three.
  EXPECT_EQ(questions(compact_history(turns(6), kCaptureHistoryLimits)), "q3 q4 q5 q6 ");
  EXPECT_EQ(questions(compact_history(turns(6), kListenHistoryLimits)), "q4 q5 q6 ");

  // Whitespace goes even without a cut.
  auto trimmed = compact_history({{"  q  ", "\na\n"}}, kCaptureHistoryLimits);
  ASSERT_EQ(trimmed.size(), 1u);
  EXPECT_EQ(trimmed[0], (SessionHistoryTurn{"q", "a"}));

  // A newest turn that cannot be kept ends the walk, whatever the older turns hold.
  auto history = turns(3);
  // Whitespace trims to nothing, so the newest turn has no answer left. The two older turns are
  // valid, yet the result is empty, because the walk stops there instead of skipping the turn.
  history.back().answer = "  ";
  EXPECT_TRUE(compact_history(history, kCaptureHistoryLimits).empty());
}

TEST(CompactHistory, TheBudgetDecidesHowMuchOfTheOlderTurnsSurvives) {
  std::vector<SessionHistoryTurn> history{
      {"old", "old"},
      {std::string(600, 'q'), std::string(2000, 'a')},
      {std::string(500, 'Q'), std::string(1000, 'A')},
  };
  // Newest first, 500 + 1000 characters are kept whole. The next question is cut from 600 to 500
  // and its answer gets the 400 that remain, for a total of 2400. Nothing is left for the "old"
  // turn, although three turns would fit the capture turn limit.
  auto kept = compact_history(history, kCaptureHistoryLimits);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].question, std::string(500, 'Q'));  // whole, no ellipsis
  EXPECT_EQ(kept[1].answer, std::string(1000, 'A'));
  EXPECT_EQ(kept[0].question, std::string(499, 'q') + "\u2026");
  EXPECT_EQ(kept[0].answer, std::string(399, 'a') + "\u2026");

  // Three full listen turns fill the budget exactly.
  std::vector<SessionHistoryTurn> full(4, {std::string(300, 'q'), std::string(500, 'a')});
  // Each turn costs 300 + 500 = 800 characters, so three come to 2400 and the fourth is left out.
  auto listen = compact_history(full, kListenHistoryLimits);
  ASSERT_EQ(listen.size(), 3u);
  for (const auto& turn : listen) EXPECT_EQ(turn.answer.size(), 500u);

  // A 501-character question is cut to 499 characters, trailing whitespace removed, and "…".
  auto cut = compact_history({{std::string(498, 'q') + " " + std::string(2, 'q'), "a"}}, kCaptureHistoryLimits);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].question, std::string(498, 'q') + "\u2026");

  // 500 non-ASCII characters are kept whole.
  std::string cyrillic;
  // Each of these letters takes two bytes in UTF-8, so the string is 1000 bytes long. A limit
  // counted in bytes would cut it.
  for (int i = 0; i < 500; ++i) cyrillic += "\u0436";
  auto wide = compact_history({{cyrillic, "a"}}, kCaptureHistoryLimits);
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].question, cyrillic);
  EXPECT_EQ(text::scalar_count(wide[0].question), 500u);
}

TEST(CompactHistory, WritesTurnsAsQuestionAnswerObjects) {
  EXPECT_EQ(json::write_compact(history_json({{"q", "a"}})), R"([{"question":"q","answer":"a"}])");
}

}  // namespace
}  // namespace kestro::ai
