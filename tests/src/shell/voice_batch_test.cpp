// The batch of a recovered voice answer, as the shell builds it for the cloud-action area from
// the live-answer reply.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "src/shell/shell.h"

namespace kestro::app {
namespace {

constexpr std::string_view kLiveAnswerId = "22222222-2222-4222-8222-222222222222";

// Builds a completed action whose result is the JSON text of the answer. Passing nullopt gives an
// action that completed but has no result to read any more, which is the "RESULT_EXPIRED" case
// below.
cloud_actions::ActionSnapshot live_answer_snapshot(std::optional<std::string> result) {
  cloud_actions::ActionSnapshot snapshot;
  snapshot.id = *codec::Uuid::parse(kLiveAnswerId);
  snapshot.status = cloud_actions::ActionStatus::kCompleted;
  snapshot.result = std::move(result);
  snapshot.source = cloud_actions::ActionSource{ai::AiProvider::kOpenAi, "gpt-x"};
  return snapshot;
}

// The title appears twice in the expected batch, as the note's title and as the task's, and the
// question becomes the question of that one task.
const cloud_actions::VoiceRecovery kAnsweredRecovery{std::nullopt, "project-1", "Capital cities",
                                             "What is the capital of France?"};

TEST(RecoveredVoiceBatch, IsTheOneTaskBatchOfTheLiveAnswer) {
  auto batch = recovered_voice_batch(live_answer_snapshot(R"({"answer":"Paris."})"), kAnsweredRecovery);
  ASSERT_TRUE(batch.ok()) << batch.error();
  // The live answer's id serves as both the capture id and the id of the single task. The
  // comparison is on compact text, so a change in member order fails it too.
  EXPECT_EQ(json::write_compact(*batch),
            R"({"analysisSource":{"model":"gpt-x","provider":"openai"},"captureId":")" + std::string(kLiveAnswerId) +
                R"(","generationMs":null,"ignoredRegionCount":0,"noteTitle":"Capital cities","status":"ok",)"
                R"("summary":"","tasks":[{"quiz":null,"id":")" +
                std::string(kLiveAnswerId) +
                R"(","title":"Capital cities","kind":"spoken","question":"What is the capital of France?",)"
                R"("answer":"Paris."}]})");
}

TEST(RecoveredVoiceBatch, RefusesWhatIsNoAnswer) {
  struct Case {
    const char* name;
    cloud_actions::ActionSnapshot snapshot;
    std::string error;
  };
  // The result stays valid and only the source is taken away, so the refusal can come from nothing
  // else.
  cloud_actions::ActionSnapshot no_source = live_answer_snapshot(R"({"answer":"Paris."})");
  no_source.source.reset();
  const Case cases[] = {
      {"no source", no_source, "ACTION_SOURCE_UNAVAILABLE"},
      {"no result", live_answer_snapshot(std::nullopt), "RESULT_EXPIRED"},
      {"a blank answer", live_answer_snapshot(R"({"answer":" \n"})"), "INVALID_AI_RESULT"},
      {"more than the answer", live_answer_snapshot(R"({"answer":"Paris.","x":1})"), "INVALID_AI_RESULT"},
  };
  for (const Case& c : cases) {
    // Puts the case's name into any failure message below, since the cases share the same
    // assertions.
    SCOPED_TRACE(c.name);
    auto batch = recovered_voice_batch(c.snapshot, kAnsweredRecovery);
    // A fatal check, because the error may be read only when the call has failed.
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error(), c.error);
  }
}

}  // namespace
}  // namespace kestro::app
