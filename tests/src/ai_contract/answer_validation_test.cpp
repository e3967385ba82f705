/*
 * Checks the rules a capture answer has to meet once it is read, the wording of the errors, and
 * the comparison of a rewritten payload with the one it came from. Small builders supply an answer
 * that passes, and the cases then change single fields. Where a case holds two faults, the
 * expected message shows which rule is tested first, so the tables fix the order of the checks as
 * well as their results. Parsing ends in the same rules and adds a prefix for the stage that
 * failed.
 */
#include "src/ai_contract/answer_validation.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestro::ai {
namespace {

// The defaults are non-blank and no quiz is set, so a plain task() passes and a case overrides
// only what it is about. The order is id, title, question, answer: task("2", " ", "q", "") has a
// blank title and an empty answer.
CaptureTask task(std::string id = "1", std::string title = "t", std::string question = "q",
                 std::string answer = "a") {
  return CaptureTask{std::nullopt, std::move(id), std::move(title), CaptureTaskKind::kGeneral, std::move(question),
                     std::move(answer)};
}

// Summary and note title default to non-blank text, which leaves the status and the number of
// tasks to decide the result unless a case passes its own.
ModelCaptureBatch batch(CaptureStatus status, std::vector<CaptureTask> tasks, std::string summary = "s",
                        std::string note_title = "n") {
  return ModelCaptureBatch{status, std::move(summary), std::move(note_title), std::move(tasks), {}};
}

// Title, question and answer keep the valid defaults of task(), so a failure can come only from
// the quiz or from an id the case blanks.
CaptureTask quiz_task(std::vector<QuizOption> options, std::vector<std::string> selected, std::string id = "1") {
  CaptureTask t = task(std::move(id));
  t.kind = CaptureTaskKind::kQuiz;
  t.quiz = QuizAnswer{std::move(options), std::move(selected)};
  return t;
}

// Turns a pass into an empty string, so one comparison with the expected text covers both results.
std::string message(const ModelCaptureBatch& answer) {
  Status valid = validate_capture_batch(answer);
  return valid.ok() ? "" : valid.error();
}

TEST(ValidateCaptureBatch, RulesInTheirOrder) {
  using S = CaptureStatus;
  struct Case {
    std::string_view name;
    ModelCaptureBatch answer;
    std::string_view expected;  // empty: passes
  };
  // The order fixed here is the note title before the rule on tasks, that rule before the summary,
  // and within a task the quiz before the id and the title before the answer. For example,
  // needs_recapture with a task and a blank summary reports the task. Text of whitespace only
  // counts as empty, including the Unicode space U+2003. An empty summary passes for ok and
  // text_only.
  const Case cases[] = {
      {"blank note title before the task rule", batch(S::kOk, {}, "s", " \n"), "noteTitle is empty"},
      {"ok without tasks", batch(S::kOk, {}), "status ok requires at least one task"},
      {"ok with an empty summary", batch(S::kOk, {task()}, ""), ""},
      {"needs_recapture: tasks before the summary", batch(S::kNeedsRecapture, {task()}, " "),
       "status needs_recapture must not contain tasks"},
      {"needs_recapture with a blank summary", batch(S::kNeedsRecapture, {}, "\t"),
       "status needs_recapture requires a non-empty summary"},
      {"needs_recapture with a summary", batch(S::kNeedsRecapture, {}), ""},
      {"text_only with tasks", batch(S::kTextOnly, {task()}), "status text_only must not contain tasks"},
      {"text_only with an empty summary", batch(S::kTextOnly, {}, ""), ""},
      {"second task: title before answer", batch(S::kOk, {task(), task("2", " ", "q", "")}),
       "task 2 has an empty title"},
      {"blank id", batch(S::kOk, {task("")}), "task 1 has an empty id"},
      {"whitespace-only question", batch(S::kOk, {task("1", "t", "\u2003")}), "task 1 has an empty question"},
      {"blank answer", batch(S::kOk, {task("1", "t", "q", "")}), "task 1 has an empty answer"},
      {"bad quiz before a blank id", batch(S::kOk, {quiz_task({{"A", "x"}}, {}, "")}), "INVALID_QUIZ_SELECTION"},
  };
  // Messages number tasks by position from 1, which is why a task whose id is blank can still be
  // reported as task 1.
  for (const Case& c : cases) EXPECT_EQ(message(c.answer), c.expected) << c.name;
}

TEST(ValidateCaptureBatch, QuizRules) {
  // Sits exactly on the length limit: these 32 characters pass as an id, and id32 + "x" with 33
  // fails.
  const std::string id32(32, 'x');
  struct Case {
    std::string_view name;
    std::vector<QuizOption> options;
    std::vector<std::string> selected;
    bool valid;
  };
  // One option is too few, while an empty selection is valid and means undecided. Ids compare with
  // exact case: "a" and "A" may stand side by side, but selecting "a" where only "A" exists fails.
  // Non-Latin letters and digits are allowed, as are hyphen and underscore; a space, dot or
  // parenthesis is refused.
  const Case cases[] = {
      {"single answer", {{"A", "x"}, {"B", "y"}}, {"B"}, true},
      {"multiple selection", {{"A", "x"}, {"B", "y"}}, {"A", "B"}, true},
      {"undecided", {{"A", "x"}, {"B", "y"}}, {}, true},
      {"one option", {{"A", "x"}}, {"A"}, false},
      {"repeated option id", {{"A", "x"}, {"A", "y"}}, {}, false},
      {"ids differing in case", {{"a", "x"}, {"A", "y"}}, {"a"}, true},
      {"selected id in another case", {{"A", "x"}, {"B", "y"}}, {"a"}, false},
      {"selected twice", {{"A", "x"}, {"B", "y"}}, {"A", "A"}, false},
      {"empty id", {{"", "x"}, {"B", "y"}}, {}, false},
      {"32-character id", {{id32, "x"}, {"B", "y"}}, {}, true},
      {"33-character id", {{id32 + "x", "x"}, {"B", "y"}}, {}, false},
      {"trailing space in an id", {{"A ", "x"}, {"B", "y"}}, {}, false},
      {"dot or parenthesis in an id", {{"A.", "x"}, {"(B)", "y"}}, {}, false},
      {"hyphen, underscore and digits", {{"opt-1", "x"}, {"opt_2", "y"}}, {}, true},
      {"non-Latin letters and digits", {{"\u0411", "x"}, {"\u0663", "y"}}, {}, true},
      {"whitespace-only text", {{"A", " \n"}, {"B", "y"}}, {}, false},
  };
  for (const Case& c : cases) {
    const std::string got = message(batch(CaptureStatus::kOk, {quiz_task(c.options, c.selected)}));
    // Every refusal has the same fixed text with no hint of the broken rule, so only the case name
    // tells the failures apart.
    EXPECT_EQ(got, c.valid ? "" : "INVALID_QUIZ_SELECTION") << c.name;
  }
}

TEST(ParseCaptureBatch, WordsEachStageWithTheProvidersLabel) {
  // Passes by itself, so the variants built from it below fail because of the code fence or the
  // extra words, not because of their content.
  const std::string valid =
      R"({"status":"ok","summary":"s","noteTitle":"n","tasks":[{"id":"1","title":"t","kind":"code","question":"q","answer":"a"}]})";
  EXPECT_TRUE(parse_capture_batch(AiProvider::kGroq, "\n " + valid + " \n").ok());

  struct Case {
    AiProvider provider;
    std::string text;
    std::string_view prefix;
  };
  // The first two texts are not pure JSON, the third is JSON with a key the contract does not
  // know, and the last has the right shape but breaks a rule of validate_capture_batch. Each stage
  // has its own wording: invalid JSON, invalid structured, incomplete.
  const Case cases[] = {
      {AiProvider::kGemini, "```json\n" + valid + "\n```", "Google AI returned invalid JSON capture data: "},
      {AiProvider::kOpenAi, valid + " Hope this helps!", "OpenAI returned invalid JSON capture data: "},
      {AiProvider::kAlibaba, R"({"status":"ok","summary":"s","noteTitle":"n","tasks":[],"extra":1})",
       "Alibaba Cloud returned invalid structured capture data: "},
      {AiProvider::kOpenRouter, R"({"status":"ok","summary":"s","noteTitle":"n","tasks":[]})",
       "OpenRouter returned incomplete capture data: status ok requires at least one task"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_capture_batch(c.provider, c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    // Only the start is compared, because details of the parse error may follow it.
    EXPECT_TRUE(parsed.error().starts_with(c.prefix)) << parsed.error();
  }
  // Read as a generic value first: a repeated key keeps its last value here.
  auto repeated = parse_capture_batch(
      AiProvider::kGroq, R"({"status":"text_only","summary":"first","noteTitle":"n","tasks":[],"summary":"last"})");
  // text_only without tasks is a valid combination, so the repeated key is the only thing that
  // could fail here. The strict read_model_capture_batch refuses such a key when it gets the text
  // directly.
  ASSERT_TRUE(repeated.ok()) << repeated.error();
  EXPECT_EQ(repeated->summary, "last");
}

TEST(HumanizerShape, KeepsIdsKindsAndContentByPosition) {
  // The second answer is empty on purpose, so the cases can tell an answer that stays empty from
  // one that is emptied.
  const HumanizerCapturePayload validated{
      "s", "n", {{"1", CaptureTaskKind::kCode, "t1", "a1"}, {"2", CaptureTaskKind::kMath, "t2", ""}}};
  struct Case {
    std::string_view name;
    HumanizerCapturePayload finalized;
    bool matches;
  };
  // Tasks are compared place by place, so the same two tasks in another order do not match. Prose
  // may change, but a title or an answer that had content may not become blank. The empty answer
  // of task 2 may turn into " ", as whitespace still counts as empty. The note title may be
  // emptied, the summary may not.
  const Case cases[] = {
      {"same shape, new prose, empty answer kept empty",
       {"better", "", {{"1", CaptureTaskKind::kCode, "T1", "A1"}, {"2", CaptureTaskKind::kMath, "T2", " "}}},
       true},
      {"blank summary", {" ", "n", validated.tasks}, false},
      {"tasks reordered",
       {"s", "n", {{"2", CaptureTaskKind::kMath, "t2", ""}, {"1", CaptureTaskKind::kCode, "t1", "a1"}}},
       false},
      {"task dropped", {"s", "n", {{"1", CaptureTaskKind::kCode, "t1", "a1"}}}, false},
      {"kind changed",
       {"s", "n", {{"1", CaptureTaskKind::kGeneral, "t1", "a1"}, {"2", CaptureTaskKind::kMath, "t2", ""}}},
       false},
      {"answer emptied",
       {"s", "n", {{"1", CaptureTaskKind::kCode, "t1", ""}, {"2", CaptureTaskKind::kMath, "t2", ""}}},
       false},
      {"title emptied",
       {"s", "n", {{"1", CaptureTaskKind::kCode, "", "a1"}, {"2", CaptureTaskKind::kMath, "t2", ""}}},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capture_humanizer_shape_matches(validated, c.finalized), c.matches) << c.name;
  }
}

}  // namespace
}  // namespace kestro::ai
