/*
 * Checks how model text becomes voice decisions, finished answers and partial answers. A finished
 * decision or answer is parsed strictly and fails with a stable error code. A partial answer is
 * decoded leniently, giving whatever text is certain so far. Finished answers are tested twice,
 * first through the batch builder itself and then through an action snapshot that supplies the id,
 * source and result.
 */
#include "src/listen_answers/voice_decisions.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestro::listen_answers {
namespace {

// Flattens a decision into one string so the table can compare errors and outcomes alike. Each
// question adds a bar, its title, a colon and its text, so a question with both fields empty adds
// just "|:".
std::string decision_of(std::string_view text) {
  auto decision = cloud_voice_decision(text);
  if (!decision.ok()) return decision.error();
  if (std::holds_alternative<decision::Defer>(*decision)) return "defer";
  if (std::holds_alternative<decision::None>(*decision)) return "none";
  std::string out = "answer";
  for (const auto& q : std::get<decision::Answer>(*decision).questions) out += "|" + q.note_title + ":" + q.question;
  return out;
}

TEST(CloudVoiceDecision, Table) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // Unknown keys are ignored and empty question strings are kept, but an answer needs at least one
  // question, each with a noteTitle. A defer or none may carry an empty list or no list, though
  // not null. Words must match exactly in case and spacing, a repeated key is refused, and after
  // the object only white space may follow.
  const Case cases[] = {
      {R"({"decision":"answer","questions":[{"question":"Why?","noteTitle":"Why","confidence":1}],"extra":true})",
       "answer|Why:Why?"},
      {R"({"decision":"answer","questions":[{"question":"a","noteTitle":"A"},{"question":"","noteTitle":""}]})",
       "answer|A:a|:"},
      {R"({"decision":"answer","questions":[]})", "INVALID_AI_RESULT"},
      {R"({"decision":"answer"})", "INVALID_AI_RESULT"},
      {R"({"decision":"defer"})", "defer"},
      {R"({"decision":"defer","questions":[{"question":"a","noteTitle":"A"}]})", "INVALID_AI_RESULT"},
      {R"({"decision":"none","questions":[]})", "none"},
      {R"({"decision":"None"})", "INVALID_AI_RESULT"},
      {R"({"decision":" none"})", "INVALID_AI_RESULT"},
      {R"({"decision":"none","questions":null})", "INVALID_AI_RESULT"},
      {R"({"decision":"answer","questions":[{"question":"a"}]})", "INVALID_AI_RESULT"},
      {R"({"decision":"none","decision":"none"})", "INVALID_AI_RESULT"},
      {R"({"decision":"none"} {})", "INVALID_AI_RESULT"},
      {"{\"decision\":\"none\"}\r\n\t ", "none"},
      {"not json", "INVALID_AI_RESULT"},
  };
  for (const Case& c : cases) EXPECT_EQ(decision_of(c.text), c.expected) << c.text;
}

TEST(VoiceAnswerBatch, BuildsTheOneTaskBatch) {
  const codec::Uuid id = codec::Uuid::v4();
  const DetectedVoiceQuestion question{"Title", "What is it?"};
  const ai::AnalysisSource source{"m-1", ai::AiProvider::kOpenAi};
  // The answer is padded with blanks on purpose: the batch must keep them, although an answer of
  // blanks alone is refused further down.
  auto batch = voice_answer_batch({id, source, R"({"answer":"  It is.  "})"}, question);
  ASSERT_TRUE(batch.ok()) << batch.error();
  const std::string text = id.to_string();
  // The usual text form of a UUID has 36 characters. The same text must appear in the batch both
  // as captureId and as the id of its one task.
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(json::to_compact(*batch),
            R"({"analysisSource":{"model":"m-1","provider":"openai"},"captureId":")" + text +
                R"(","generationMs":null,"ignoredRegionCount":0,"noteTitle":"Title","status":"ok","summary":"",)"
                R"("tasks":[{"quiz":null,"id":")" +
                text + R"(","title":"Title","kind":"spoken","question":"What is it?","answer":"  It is.  "}]})");

  struct Case {
    LiveAnswerResult finished;
    std::string_view expected;
  };
  // The first row lacks both source and result and reports the source, which fixes the order of
  // the checks. The others have a source and fail on a missing result, an extra key, a blank
  // answer and text after the object.
  const Case failures[] = {
      {{id, std::nullopt, std::nullopt}, "ACTION_SOURCE_UNAVAILABLE"},
      {{id, source, std::nullopt}, "RESULT_EXPIRED"},
      {{id, source, R"({"answer":"a","note":"b"})"}, "INVALID_AI_RESULT"},
      {{id, source, R"({"answer":"  "})"}, "INVALID_AI_RESULT"},
      {{id, source, R"({"answer":"a"}x)"}, "INVALID_AI_RESULT"},
  };
  for (const Case& c : failures) {
    auto failed = voice_answer_batch(c.finished, question);
    ASSERT_FALSE(failed.ok()) << c.expected;
    EXPECT_EQ(failed.error(), c.expected);
  }
}

TEST(VoiceAnswerBatch, FromTheFinishedSnapshot) {
  cloud_actions::ActionSnapshot snapshot;
  snapshot.id = codec::Uuid::v4();
  snapshot.status = cloud_actions::ActionStatus::kCompleted;
  snapshot.result = R"({"answer":"Yes."})";
  // The snapshot's source lists the provider first and the model second. The written analysis
  // source has them the other way round, so the values must be matched by name and not by
  // position.
  snapshot.source = cloud_actions::ActionSource{ai::AiProvider::kGemini, "g-2"};
  auto batch = cloud_voice_batch(snapshot, {"T", "Q?"});
  ASSERT_TRUE(batch.ok()) << batch.error();
  EXPECT_EQ(batch->capture_id, snapshot.id.to_string());
  EXPECT_EQ(json::to_compact(batch->analysis_source), R"({"model":"g-2","provider":"gemini"})");
  EXPECT_EQ(batch->tasks.at(0).answer, "Yes.");

  // The source is looked at before the result.
  snapshot.source.reset();
  snapshot.result.reset();
  EXPECT_EQ(cloud_voice_batch(snapshot, {"T", "Q?"}).error(), "ACTION_SOURCE_UNAVAILABLE");
}

TEST(PartialAnswer, DecodesWhatHasArrived) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {R"({"ans)", std::nullopt},
      {R"({"answer")", std::nullopt},
      {R"({"answer" :)", std::nullopt},
      {R"({"answer": null)", std::nullopt},
      {R"({"answer": ")", ""},
      {R"({"answer":"Hello, wor)", "Hello, wor"},
      {R"({"answer":"a\"b\\c\/d\n\te"})", "a\"b\\c/d\n\te"},
      {R"({"answer":"done"} trailing "more")", "done"},
      {R"({"answer":"abc\)", "abc"},
      {R"({"answer":"abc\u00)", "abc"},
      {R"({"answer":"abc\x")", "abc"},
      {R"({"answer":"caf\u00E9")", "caf\u00e9"},
      {R"({"answer":"\ud83d\ude00!")", "\U0001F600!"},
      {R"({"answer":"x\ud83d\u0041")", "x"},
      {R"({"answer":"x\ud83d)", "x"},
      {R"({"answer":"x\ude00")", "x"},
      {R"({"type":"answer","answer":"real"})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = partial_answer(c.text);
    if (!c.expected) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      // Stops the test here, because the next line dereferences the value.
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.expected) << c.text;
    }
  }
}

}  // namespace
}  // namespace kestro::listen_answers
