// The answers' port over a scripted project lookup: the detection context of the project or the
// lookup's error unchanged, and the answer contexts (a live answer's and the demo's) built from the
// resolved project.
#include "src/listen_answers/listen_answers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "src/listen_answers/voice_context.h"

namespace kestro::listen_answers {
namespace {

// The language differs from the mode in that the detection context leaves it out, which the test
// below shows.
context::ProjectContext coding_interview() {
  context::ProjectContext context;
  context.mode = context::ContextMode::kCodingInterview;
  context.language = "de";
  return context;
}

// Knows a single project, "p1". Any other id gives a fixed error text that the test can recognise
// again at the far end.
asio::awaitable<Result<context::ResolvedProjectContext>> resolve(std::string project_id) {
  if (project_id != "p1") co_return Err(std::string("Invalid project id"));
  co_return context::ResolvedProjectContext{coding_interview(), std::filesystem::path("/nowhere")};
}

TEST(ListenAnswersContexts, ResolveTheProjectOrPassItsErrorOn) {
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2}};
  auto documents = std::make_shared<documents::MaterialCache>();
  // The same document cache is used below to build the expected contexts.
  ListenAnswers answers(AnswerSources{resolve, documents, nullptr});
  const auto limit = std::chrono::seconds(30);

  auto found = async::block_on(runtime, answers.detection_context("p1"), limit);
  ASSERT_TRUE(found.ok()) << found.error();
  // Detection gets the mode alone, without the language or the project's folder.
  EXPECT_EQ(*found, R"({"mode":"codingInterview"})");

  auto live = async::block_on(runtime, answers.answer_context("p1", "Why this role?", {}, false), limit);
  ASSERT_TRUE(live.ok()) << live.error();
  // Compared with what the builder gives for the same inputs, so this checks the arguments passed
  // on, not the wording of the context.
  EXPECT_EQ(*live, *voice_context::build(coding_interview(), "/nowhere", "Why this role?", false, {}, *documents));
  auto demo = async::block_on(runtime, answers.demo_answer_context("p1"), limit);
  ASSERT_TRUE(demo.ok()) << demo.error();
  // The demo has no question yet, so it passes an empty one and sets the flag that is false for a
  // live answer.
  EXPECT_EQ(*demo, *voice_context::build(coding_interview(), "/nowhere", "", true, {}, *documents));

  // All three calls finish before the loop starts, and each must fail with the lookup's own text.
  for (auto missing : {async::block_on(runtime, answers.detection_context("p2"), limit),
                       async::block_on(runtime, answers.answer_context("p2", "Why?", {}, false), limit),
                       async::block_on(runtime, answers.demo_answer_context("p2"), limit)}) {
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Invalid project id");
  }
}

}  // namespace
}  // namespace kestro::listen_answers
