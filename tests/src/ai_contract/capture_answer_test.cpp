/*
 * Covers the JSON side of a capture: reading the model's answer, turning it into a batch and
 * writing that batch out. Reading the model's answer is strict, and one unknown or repeated key
 * fails it, while the smaller records and the humanizer payload skip unknown keys. Data runs from
 * read_model_capture_batch through capture_batch, which adds the source, the capture id and the
 * generation time, to json::to_compact. The expected strings fix key names and key order, so a
 * renamed or moved field shows up here.
 */
#include "src/ai_contract/capture_answer.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestro::ai {
namespace {

// The quiz key comes first, which is also its place when a batch is written.
constexpr std::string_view kQuizTask =
    R"({"quiz":{"options":[{"id":"A","text":"Four"},{"id":"B","text":"Five"}],"selectedOptionIds":["A"]},)"
    R"("id":"t1","title":"Sum","kind":"quiz","question":"2+2?","answer":"4"})";

// Both arguments are spliced in as raw text. The tasks argument is the inside of the array, with
// its own commas between objects. A non-empty extra has to start with a comma, as in
// ,"confidence":1, because it lands right behind the closing bracket of the array.
std::string answer_with(std::string_view tasks, std::string_view extra = "") {
  return R"({"status":"ok","summary":"s","noteTitle":"n","tasks":[)" + std::string(tasks) + "]" +
         std::string(extra) + "}";
}

TEST(ModelCaptureBatch, ReadsTheModelsAnswer) {
  auto answer = read_model_capture_batch(answer_with(kQuizTask, R"(,"ignoredRegions":["menu","dock"])"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->status, CaptureStatus::kOk);
  EXPECT_EQ(answer->note_title, "n");
  // The count has to stop the test when wrong, since the lines below index the first task; the
  // same goes for has_value() before the quiz is dereferenced.
  ASSERT_EQ(answer->tasks.size(), 1u);
  EXPECT_EQ(answer->tasks[0].kind, CaptureTaskKind::kQuiz);
  ASSERT_TRUE(answer->tasks[0].quiz.has_value());
  EXPECT_EQ(answer->tasks[0].quiz->selected_option_ids, std::vector<std::string>{"A"});
  EXPECT_EQ(answer->ignored_regions.size(), 2u);

  // A missing list of ignored regions reads as empty; a task without "quiz" or with null has none;
  // "type" stands in for "kind".
  auto plain = read_model_capture_batch(
      answer_with(R"({"id":"1","title":"t","type":"code","question":"q","answer":"a"},)"
                  R"({"quiz":null,"id":"2","title":"t","kind":"general","question":"q","answer":"a"})"));
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_TRUE(plain->ignored_regions.empty());
  EXPECT_EQ(plain->tasks[0].kind, CaptureTaskKind::kCode);
  EXPECT_FALSE(plain->tasks[0].quiz.has_value());
  EXPECT_FALSE(plain->tasks[1].quiz.has_value());
}

TEST(ModelCaptureBatch, RefusesWhatTheContractDoesNotAllow) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  // The closing brace is left off so a case can append keys before adding it. To put a quiz in
  // front instead, task.substr(1) drops the opening brace: {"quiz":{...}, is followed by "id":"1"
  // and the rest, then "}".
  const std::string task = R"({"id":"1","title":"t","kind":"code","question":"q","answer":"a")";
  // Unknown keys are refused on all four levels: batch, task, quiz and option. "type" may replace
  // "kind" but not stand next to it, as both fill the same field. Enumeration values are matched
  // with exact case, so "OK" is not "ok".
  const Case cases[] = {
      {"unknown key at the top", answer_with(kQuizTask, R"(,"confidence":1)")},
      {"unknown key in a task", answer_with(task + R"(,"notes":""})")},
      {"unknown key in a quiz",
       answer_with(R"({"quiz":{"options":[],"selectedOptionIds":[],"multi":true},)" + task.substr(1) + "}")},
      {"unknown key in an option",
       answer_with(R"({"quiz":{"options":[{"id":"A","text":"x","hint":""}],"selectedOptionIds":[]},)" +
                   task.substr(1) + "}")},
      {"kind and type together", answer_with(task + R"(,"type":"code"})")},
      {"repeated key", answer_with(kQuizTask, R"(,"summary":"again")")},
      {"trailing text", answer_with(kQuizTask) + " thanks"},
      {"null ignored regions", answer_with(kQuizTask, R"(,"ignoredRegions":null)")},
      {"upper-case status", R"({"status":"OK","summary":"s","noteTitle":"n","tasks":[]})"},
      {"eighth task kind", answer_with(R"({"id":"1","title":"t","kind":"essay","question":"q","answer":"a"})")},
      {"missing note title", R"({"status":"ok","summary":"s","tasks":[]})"},
      {"number for a string", R"({"status":"ok","summary":1,"noteTitle":"n","tasks":[]})"},
  };
  for (const Case& c : cases) {
    // The reason for each refusal is printed for reading and not compared, so this table fixes
    // only that the text is refused.
    auto r = read_model_capture_batch(c.text); EXPECT_FALSE(r.ok()) << c.name; if (!r.ok()) std::cerr << c.name << ": " << r.error() << "\n";
  }
  // Several keys missing: the first in field order is named.
  auto missing = read_model_capture_batch(R"({"tasks":[]})");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("`status`"), std::string::npos) << missing.error();
}

TEST(CaptureBatch, IsWrittenByteForByteInItsOrder) {
  // The keys arrive shuffled and "type" stands for "kind", so the string expected below shows that
  // order and naming come from the writer and not from the input.
  auto answer = read_model_capture_batch(
      answer_with(R"({"type":"code","answer":"a","question":"q","title":"t","id":"1"})", R"(,"ignoredRegions":["x"])"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The answer is moved from here, so it must not be read afterwards. The ignored regions survive
  // only as their count, here 1 for ["x"].
  CaptureBatch batch = capture_batch(std::move(answer).value(), AnalysisSource{"gpt-x", AiProvider::kOpenRouter},
                                     "cap-1", std::nullopt);
  // The top-level keys are in alphabetical order, those of a task are not: quiz leads, then id,
  // title, kind, question, answer. Missing values are written as null and not left out.
  EXPECT_EQ(json::to_compact(batch),
            R"({"analysisSource":{"model":"gpt-x","provider":"openrouter"},"captureId":"cap-1","generationMs":null,)"
            R"("ignoredRegionCount":1,"noteTitle":"n","status":"ok","summary":"s",)"
            R"("tasks":[{"quiz":null,"id":"1","title":"t","kind":"code","question":"q","answer":"a"}]})");

  batch.generation_ms = 1234;
  // An empty selection is written as [], which keeps an undecided quiz distinct from a task
  // without a quiz, where the whole key is null.
  batch.tasks[0].quiz = QuizAnswer{{{"A", "x"}, {"B", "y"}}, {}};
  EXPECT_NE(json::to_compact(batch).find(R"("generationMs":1234,)"), std::string::npos);
  EXPECT_NE(json::to_compact(batch).find(
                R"("tasks":[{"quiz":{"options":[{"id":"A","text":"x"},{"id":"B","text":"y"}],"selectedOptionIds":[]},)"),
            std::string::npos);
}

TEST(LenientRecords, SkipUnknownKeysButKeepEnumerationsStrict) {
  auto source = json::from_text<AnalysisSource>(R"({"provider":"gemini","model":"m","region":"us"})");
  ASSERT_TRUE(source.ok()) << source.error();
  EXPECT_EQ(source->provider, AiProvider::kGemini);
  // A provider given by its label is refused, naming the value and the allowed ones.
  auto label = json::from_text<AnalysisSource>(R"({"provider":"Google AI","model":"m"})");
  // Leniency ends at enumerations: kGemini is read from "gemini", not from its label.
  ASSERT_FALSE(label.ok());
  EXPECT_NE(label.error().find("groq"), std::string::npos) << label.error();

  auto turns = json::from_text<std::vector<SessionHistoryTurn>>(R"([{"question":"q","answer":"a","at":1}])");
  ASSERT_TRUE(turns.ok()) << turns.error();
  // The unknown key "at" is dropped without an error, so the turn equals one built from question
  // and answer alone.
  EXPECT_EQ(turns->front(), (SessionHistoryTurn{"q", "a"}));

  auto finalized = read_humanizer_payload(
      R"({"summary":"s","noteTitle":"n","tasks":[{"id":"1","kind":"math","title":"t","answer":"a","x":0}],"y":1})");
  // Unknown keys are skipped on both levels, "x" inside the task and "y" beside the list.
  ASSERT_TRUE(finalized.ok()) << finalized.error();
  EXPECT_EQ(finalized->tasks[0].kind, CaptureTaskKind::kMath);
  // The prose pass names the kind "kind" only.
  EXPECT_FALSE(read_humanizer_payload(R"({"summary":"s","noteTitle":"n","tasks":[{"id":"1","type":"math",)"
                                      R"("title":"t","answer":"a"}]})")
                   .ok());
}

TEST(AiProvider, ValuesAndLabelsInTheirOrder) {
  std::string values;
  std::string labels;
  // Joining everything into one string checks order and number together: adding, dropping or
  // moving an entry of kAiProviders changes both strings.
  for (AiProvider provider : kAiProviders) {
    values += std::string(value_of(provider)) + ",";
    labels += std::string(label(provider)) + ",";
    // JSON carries the value and not the label, so changing a value also changes the written data,
    // while a label can change without touching it.
    EXPECT_EQ(json::to_compact(provider), "\"" + std::string(value_of(provider)) + "\"");
  }
  EXPECT_EQ(values, "groq,openai,openrouter,gemini,alibaba,");
  EXPECT_EQ(labels, "Groq,OpenAI,OpenRouter,Google AI,Alibaba Cloud,");
}

}  // namespace
}  // namespace kestro::ai
