// The dialogue ledger's windows, its trimming and cursor rules, and the word sets that recognise a
// question answered before.
#include "src/voice/session/dialogue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestro::voice {
namespace {

using namespace std::chrono_literals;

// Turn times are plain offsets, so the same small number can be used when recording a turn and
// when checking a window's time.
std::chrono::nanoseconds at_second(int second) { return std::chrono::seconds(second); }

TEST(TranscriptLedger, EmptyLedgerHasNoWindows) {
  TranscriptLedger ledger;
  EXPECT_FALSE(ledger.pending());
  EXPECT_FALSE(ledger.compression_window(0));
}

TEST(TranscriptLedger, MicrophoneTurnsAloneNeverOpenAWindow) {
  TranscriptLedger ledger;
  ledger.record_source("hello", Source::microphone, 0, 100, at_second(1));
  ledger.record_source("again", Source::microphone, 100, 200, at_second(2));
  EXPECT_FALSE(ledger.pending());
  // With no system turn pending, a microphone turn moves the cursor past itself. The cursor
  // therefore equals next_number after both turns, and neither is left to deal with.
  EXPECT_EQ(ledger.cursor, 2u);
  EXPECT_EQ(ledger.next_number, 2u);
}

TEST(TranscriptLedger, PendingWindowJoinsSystemTurnsAndSpansToTheNewestTurn) {
  TranscriptLedger ledger;
  const Turn first = ledger.record_source("What is", Source::system, 1'000, 2'000, at_second(1));
  EXPECT_EQ(first.number, 0u);
  ledger.record_source("um", Source::microphone, 2'000, 2'500, at_second(2));
  // A microphone turn while a system turn is pending leaves the cursor.
  EXPECT_EQ(ledger.cursor, 0u);
  ledger.record_source("your name", Source::system, 3'000, 4'000, at_second(3));
  ledger.record_source("well", Source::microphone, 4'000, 46'000, at_second(4));

  const auto window = ledger.pending();
  ASSERT_TRUE(window);
  // Only the system turns supply text, joined by one space. The microphone's "um" falls between
  // them and is left out.
  EXPECT_EQ(window->text, "What is your name");
  EXPECT_EQ(window->first_recorded_at, at_second(1));
  // The two ends of the window follow different turns. last_recorded_at is the time of the last
  // system turn, 3 s, while through is the number of the newest turn of either source, 3, which
  // was recorded at 4 s.
  EXPECT_EQ(window->last_recorded_at, at_second(3));
  EXPECT_EQ(window->through, 3u);
  EXPECT_EQ(window->after, 0u);
  // The later microphone turn's end counts in the span: 46,000 - 1,000 ms.
  EXPECT_TRUE(window->ready);
  // The microphone's end at 46,000 ms widens the window's span but must not move this field, which
  // follows system turns alone.
  EXPECT_EQ(ledger.latest_system_end_ms, 4'000u);
}

// A window is ready at 2,400 characters of joined text or at a span of 45,000 ms, whichever comes
// first. From a start of 1,000 ms, an end of 45,999 gives 44,999 and falls short, while 46,000
// gives exactly 45,000.
TEST(TranscriptLedger, ReadyFromCharactersOrSpan) {
  struct Case {
    std::vector<std::string> texts;
    std::uint64_t start_ms;
    std::uint64_t end_ms;
    bool ready;
  };
  std::string cyrillic;
  // Each letter takes two bytes, so the text is 4,798 bytes long and would pass 2,400 if bytes
  // were counted.
  for (int n = 0; n < 2399; ++n) cyrillic += "\xD0\xB4";
  const std::vector<Case> cases = {
      {{std::string(2399, 'a')}, 0, 10, false},
      {{std::string(2400, 'a')}, 0, 10, true},
      // The joining space counts: 1200 + 1 + 1199.
      {{std::string(1200, 'a'), std::string(1199, 'b')}, 0, 10, true},
      {{std::string(1199, 'a'), std::string(1199, 'b')}, 0, 10, false},
      // Characters, not bytes: 2399 two-byte letters.
      {{cyrillic}, 0, 10, false},
      {{"short"}, 1'000, 45'999, false},
      {{"short"}, 1'000, 46'000, true},
      // An end before the start is a span of zero.
      {{"short"}, 50'000, 10, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TranscriptLedger ledger;
    for (const std::string& text : cases[i].texts) {
      ledger.record_source(text, Source::system, cases[i].start_ms, cases[i].end_ms, at_second(1));
    }
    const auto window = ledger.pending();
    // pending returns a window as soon as a system turn waits. Whether it is large enough is told
    // by ready alone, so callers have to check both.
    ASSERT_TRUE(window) << i;
    EXPECT_EQ(window->ready, cases[i].ready) << "case " << i;
  }
}

// Recording a turn trims from the oldest end while the total is above 8,000 characters, but stops
// at the first turn that is not below the cursor. Pending text can therefore keep the ledger above
// the limit.
TEST(TranscriptLedger, TrimDropsOnlyTurnsAlreadyDealtWith) {
  TranscriptLedger ledger;
  // Five turns of 1999 characters: 2000 each with the separator.
  for (int i = 0; i < 5; ++i) ledger.record_source(std::string(1999, 'a' + i), Source::system, 0, 10, at_second(i));
  // All pending: 10,000 characters are kept.
  EXPECT_EQ(ledger.turns().size(), 5u);

  // Marks turns 0 to 2 as dealt with. Moving the cursor drops nothing by itself; the trimming runs
  // when the next turn is recorded.
  ledger.cursor = 3;
  ledger.record_source("x", Source::system, 0, 10, at_second(6));
  // 10,002 > 8000: turn 0 goes (8002 left), then turn 1 (6002 left).
  ASSERT_EQ(ledger.turns().size(), 4u);
  EXPECT_EQ(ledger.turns().front().number, 2u);

  ledger.record_source(std::string(9000, 'z'), Source::system, 0, 10, at_second(7));
  // Turn 2 is below the cursor and goes; turns 3 and up are pending and stay.
  ASSERT_EQ(ledger.turns().size(), 4u);
  // The new turn brings the total to 15,003, and dropping turn 2 leaves 13,003. That is still
  // above 8,000, yet the cursor at 3 protects what remains.
  EXPECT_EQ(ledger.turns().front().number, 3u);
}

// A window is due once the turns from the given number on reach 100 in count or 2,000 in
// characters. The range is half-open: 20 turns of 100 characters give 0 to 20, and from 200 the
// last 50 short turns are not enough.
TEST(TranscriptLedger, CompressionWindowCoversAtMostAHundredTurns) {
  struct Case {
    std::size_t turns;
    std::size_t chars_each;
    std::uint64_t from;
    std::optional<TurnRange> window;
  };
  const std::vector<Case> cases = {
      {150, 10, 0, TurnRange{0, 100}},
      {20, 100, 0, TurnRange{0, 20}},
      {99, 1, 0, std::nullopt},
      {100, 1, 0, TurnRange{0, 100}},
      // 1999 characters in all.
      {1, 1999, 0, std::nullopt},
      {250, 1, 100, TurnRange{100, 200}},
      {250, 1, 200, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TranscriptLedger ledger;
    for (std::size_t n = 0; n < cases[i].turns; ++n) {
      // System turns stay pending, so trimming cannot remove any of them before the window is
      // asked for.
      ledger.record_source(std::string(cases[i].chars_each, 'a'), Source::system, 0, 10, at_second(1));
    }
    EXPECT_EQ(ledger.compression_window(cases[i].from), cases[i].window) << "case " << i;
  }
}

TEST(TranscriptLedger, CompressionCountsEveryCharacterButCoversTheFirstHundred) {
  TranscriptLedger ledger;
  for (int n = 0; n < 99; ++n) ledger.record_source(std::string(15, 'a'), Source::system, 0, 10, at_second(1));
  // 99 turns and 1485 characters: not due.
  EXPECT_FALSE(ledger.compression_window(0));
  ledger.record_source(std::string(15, 'a'), Source::system, 0, 10, at_second(1));
  // The hundredth turn makes the window due by count; the text is only 1,500 characters long.
  EXPECT_EQ(ledger.compression_window(0), (TurnRange{0, 100}));
  ledger.record_source(std::string(600, 'b'), Source::microphone, 0, 10, at_second(1));
  // The range still ends at 100, so the long turn, number 100, is left for a later window.
  EXPECT_EQ(ledger.compression_window(0), (TurnRange{0, 100}));
}

// The apostrophe splits "What's" into "what" and "s", and the second "What" adds nothing.
// Lower-casing leaves the sharp s alone, so the two spellings of the German word remain different
// words.
TEST(Tokens, WordsAreLowerCasedSortedAndDistinct) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"What's your NAME? What", {"name", "s", "what", "your"}},
      {"?!", {}},
      {"", {}},
      // Full Unicode lower-casing; the Cyrillic io spelled as ie.
      {"\xD0\x81\xD0\x96 \xD1\x91\xD0\xB6", {"\xD0\xB5\xD0\xB6"}},
      {"STRASSE stra\xC3\x9F" "e", {"strasse", "stra\xC3\x9F" "e"}},
      // Numbers of any script are words; one letter counts.
      {"a 7 \xD9\xA3 x-y", {"7", "a", "x", "y", "\xD9\xA3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens(c.text), c.words) << c.text;
}

TEST(AnsweredQuestions, RepeatsIgnoreCasePunctuationOrderAndRepeatedWords) {
  AnsweredQuestions answered;
  // A question without words counts as a repeat even when nothing has been recorded.
  EXPECT_TRUE(answered.is_repeat("?!"));
  EXPECT_FALSE(answered.is_repeat("Why did you leave?"));
  answered.record("why did YOU leave");
  EXPECT_TRUE(answered.is_repeat("Why did you leave?"));
  EXPECT_TRUE(answered.is_repeat("leave, you did why? why!"));
  // The word sets must be equal. One word more, or one word fewer as in the next check, makes it a
  // new question.
  EXPECT_FALSE(answered.is_repeat("Why did you leave your job?"));
  EXPECT_FALSE(answered.is_repeat("Why did you"));
  answered.record("...");
  // Text without words is not stored, so it takes no place among the kept questions.
  EXPECT_EQ(answered.size(), 1u);
}

// The number is a word of its own, so all 257 questions have different word sets. Recording the
// last one pushes out only the oldest, question 0.
TEST(AnsweredQuestions, KeepsTheNewest256) {
  AnsweredQuestions answered;
  for (int i = 0; i < 257; ++i) answered.record("question " + std::to_string(i));
  EXPECT_EQ(answered.size(), 256u);
  EXPECT_FALSE(answered.is_repeat("question 0"));
  EXPECT_TRUE(answered.is_repeat("question 1"));
  EXPECT_TRUE(answered.is_repeat("QUESTION 256"));
}

}  // namespace
}  // namespace kestro::voice
