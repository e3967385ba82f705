// The context texts of listen answers and question detections: their exact JSON form, when a demo
// session answers from the demo material, and the demo material itself.
#include "src/listen_answers/voice_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/text/utf8.h"
#include "tests/support/temp_folder.h"

namespace kestro::listen_answers {
namespace {

namespace fs = std::filesystem;
using context::ContextMode;

// The tests in the fixture all pass this one question. The job prompt compared further down is
// built from the same text, so both sides change together.
constexpr std::string_view kVoiceQuestion = "How do you set priorities when every order is urgent?";

// Opens a built context for checks by key. EXPECT records a failure without leaving the function,
// so a failed build is read as the text null and the caller gets a null value instead of
// dereferencing an error.
json::Value parsed_context(const Result<std::string>& text) {
  EXPECT_TRUE(text.ok()) << text.error();
  auto value = json::parse(text.ok() ? *text : "null");
  EXPECT_TRUE(value.ok());
  return value.ok() ? *value : json::Value();
}

// Returns the keys in the order the object yields them. Comparing the list with an expected vector
// checks the order of the keys as well as their presence.
std::vector<std::string> object_keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// A context with a mode, a language and a length but no instructions, job or materials. That
// emptiness is what lets a demo session fall back to the demo material, so tests add their own
// content on top.
context::ProjectContext bare_context(ContextMode mode) {
  context::ProjectContext context;
  context.mode = mode;
  context.language = "de";
  context.responseLength = context::ResponseLength::kConcise;
  return context;
}

class VoiceContextTest : public ::testing::Test {
 protected:
  // Runs the real build against this test's own documents folder and cache. The history is
  // optional and empty by default, which gives an empty previous_suggestions list.
  Result<std::string> build(const context::ProjectContext& context, bool demo,
                            const std::vector<ai::SessionHistoryTurn>& history = {}) {
    return voice_context::build(context, documents.path(), kVoiceQuestion, demo, history, cache);
  }

  test_support::TempFolder documents;
  documents::MaterialCache cache;
};

TEST_F(VoiceContextTest, AnEmptyCallProjectGivesEmptyValuesInTheFixedOrder) {
  const Result<std::string> text = build(bare_context(ContextMode::kCall), false);
  ASSERT_TRUE(text.ok()) << text.error();
  // Compared as whole text, so the key order, the absence of spaces and the empty strings and
  // lists are all fixed. A key with nothing to say stays in the object instead of being left out.
  EXPECT_EQ(*text,
            R"({"mode":"call","output_language":"de","response_length":"concise","custom_instructions":"",)"
            R"("job_context":"","materials":[],"previous_suggestions":[]})");
}

TEST_F(VoiceContextTest, ValuesComeFromTheContextItsDocumentsAndTheHistory) {
  context::ProjectContext context = bare_context(ContextMode::kInterview);
  // The blanks at both ends are deliberate: the instructions must come back below exactly as
  // typed.
  context.customInstructions = "  Answer briefly.  ";
  context.job.description = "We need a manager who sets priorities for urgent orders.";
  context.materials.push_back(context::ProjectMaterial{});
  context.materials.back().id = "m1";
  context.materials.back().fileName = "notes.txt";
  context.materials.back().localFileName = "m1.txt";
  context.materials.back().mimeType = "text/plain";
  // The material is found through its localFileName, so the file is written under m1.txt and not
  // under the shown name notes.txt.
  std::ofstream(documents.path() / "m1.txt") << "I set priorities by delivery date.";
  const std::vector<ai::SessionHistoryTurn> history = {{"First?", "One."}, {"Second?", "Two."}};

  // Built with demo set to true. The context has content of its own, so the flag must not replace
  // any of it.
  const json::Value object = parsed_context(build(context, true, history));
  EXPECT_EQ(object_keys(object), (std::vector<std::string>{"mode", "output_language", "response_length",
                                                    "custom_instructions", "job_context", "materials",
                                                    "previous_suggestions"}));
  EXPECT_EQ(object["mode"].get<std::string>(), "interview");
  // A demo session on a project with a context of its own uses that context.
  EXPECT_EQ(object["custom_instructions"].get<std::string>(), "  Answer briefly.  ");
  // The expected text comes from the job's own prompt call with the same mode and question, so
  // this checks that the two agree and does not fix the wording.
  EXPECT_EQ(object["job_context"].get<std::string>(), context.job.prompt(ContextMode::kInterview, kVoiceQuestion));
  // Must hold before element 0 is read in the next lines.
  ASSERT_EQ(object["materials"].size(), 1u);
  EXPECT_EQ(object["materials"][0]["material_id"].get<std::string>(), "m1");
  EXPECT_EQ(object_keys(object["materials"][0]),
            (std::vector<std::string>{"material_id", "file_name", "start_byte", "end_byte", "total_bytes", "text"}));
  // Turns are written in the order given, First before Second, each as question and then answer.
  EXPECT_EQ(json::write_compact(object["previous_suggestions"]),
            R"([{"question":"First?","answer":"One."},{"question":"Second?","answer":"Two."}])");
}

TEST_F(VoiceContextTest, ADemoOnAnEmptyProjectAnswersFromTheDemoMaterial) {
  struct Case {
    ContextMode mode;
    bool job_block;
  };
  // The two interview modes bring the demo job posting along. The quiz and call modes leave
  // job_context empty but still get the instruction and the CV.
  const std::vector<Case> cases = {{ContextMode::kInterview, true},
                                   {ContextMode::kCodingInterview, true},
                                   {ContextMode::kQuizTest, false},
                                   {ContextMode::kCall, false}};
  for (const Case& c : cases) {
    const json::Value object = parsed_context(build(bare_context(c.mode), true));
    EXPECT_EQ(object["custom_instructions"].get<std::string>(), voice_context::kDemoInstruction);
    // Language and length still come from the project, even when the instruction and the material
    // are the demo's.
    EXPECT_EQ(object["output_language"].get<std::string>(), "de");
    EXPECT_EQ(object["response_length"].get<std::string>(), "concise");
    // Both sides are booleans: for kCall the job context is empty, so the left side is false and
    // equals job_block.
    EXPECT_EQ(!object["job_context"].get<std::string>().empty(), c.job_block);
    // The number of excerpts is left open, but there must be at least one, since the loop below
    // would pass on an empty list without checking anything.
    ASSERT_GE(object["materials"].size(), 1u);
    for (const auto& excerpt : object["materials"]) {
      EXPECT_EQ(excerpt["material_id"].get<std::string>(), voice_context::kDemoCvId);
      EXPECT_EQ(excerpt["file_name"].get<std::string>(), voice_context::kDemoCvFileName);
    }
  }
}

TEST_F(VoiceContextTest, OnlyBlankInstructionsKeepTheDemoPath) {
  context::ProjectContext spaces = bare_context(ContextMode::kCall);
  // Spaces and a tab count as blank, and so does the job link of one space below. Neither makes
  // the project one with its own content.
  spaces.customInstructions = "   \t";
  spaces.job.link = " ";
  EXPECT_TRUE(voice_context::uses_demo_material(spaces));
  EXPECT_EQ(parsed_context(build(spaces, true))["custom_instructions"].get<std::string>(), voice_context::kDemoInstruction);

  context::ProjectContext own = spaces;
  // One visible character is enough to leave the demo path. The leading spaces are kept in the
  // output, so blanks are ignored for the decision but not removed from the text.
  own.customInstructions = "  .";
  EXPECT_FALSE(voice_context::uses_demo_material(own));
  const json::Value object = parsed_context(build(own, true));
  EXPECT_EQ(object["custom_instructions"].get<std::string>(), "  .");
  EXPECT_EQ(object["materials"].size(), 0u);

  context::ProjectContext with_document = bare_context(ContextMode::kCall);
  with_document.materials.push_back(context::ProjectMaterial{});
  with_document.materials.back().id = "gone";
  with_document.materials.back().fileName = "gone.txt";
  with_document.materials.back().localFileName = "gone.txt";
  // Listing a document is enough to count as own content. The decision is given the context
  // without the documents folder, so a missing file does not bring the demo back.
  EXPECT_FALSE(voice_context::uses_demo_material(with_document));
  // The listed file is missing: left out, and the build goes on.
  EXPECT_EQ(parsed_context(build(with_document, true))["materials"].size(), 0u);
}

TEST_F(VoiceContextTest, DetectionContextIsTheModeAlone) {
  EXPECT_EQ(*voice_context::detection(bare_context(ContextMode::kQuizTest)), R"({"mode":"quizTest"})");
  context::ProjectContext full = bare_context(ContextMode::kInterview);
  // Instructions are set to show that they do not leak into the detection text, which carries the
  // mode and nothing else.
  full.customInstructions = "Be brief.";
  EXPECT_EQ(*voice_context::detection(full), R"({"mode":"interview"})");
}

TEST(DemoMaterial, HasItsFormAndNamesNobodyReal) {
  // Sizes are in bytes, not characters. They pin the texts, so an edit that changes a length fails
  // here until the number is updated too.
  EXPECT_EQ(voice_context::kDemoJobPosting.size(), 1287u);
  EXPECT_EQ(voice_context::kDemoInstruction.size(), 605u);
  EXPECT_EQ(voice_context::kDemoCv.size(), 2232u);
  EXPECT_EQ(voice_context::kDemoCvId, "kestro-demo-cv");
  // The three escaped bytes are the UTF-8 form of the em dash.
  EXPECT_EQ(voice_context::kDemoCvFileName, "Demo CV \xE2\x80\x94 Jordan Ellery.md");
  EXPECT_TRUE(voice_context::kDemoCv.starts_with("# Jordan Ellery"));
  EXPECT_TRUE(voice_context::kDemoJobPosting.starts_with("# "));
  for (std::string_view section : {"## Company and role", "## Responsibilities", "## Requirements",
                                   "## Success in the first three months"}) {
    EXPECT_NE(voice_context::kDemoJobPosting.find(section), std::string_view::npos) << section;
  }
  for (std::string_view section : {"## Background", "## Responsibilities and skills", "## Practical examples",
                                   "## Motivation"}) {
    EXPECT_NE(voice_context::kDemoCv.find(section), std::string_view::npos) << section;
  }
  // The posting, the instruction and the CV must each say in their own text that they are
  // fictional, as each can be read apart from the others.
  for (std::string_view text : {voice_context::kDemoJobPosting, voice_context::kDemoInstruction, voice_context::kDemoCv}) {
    EXPECT_TRUE(text::is_valid_utf8(text));
    EXPECT_NE(text.find("fictional"), std::string_view::npos);
  }
}

}  // namespace
}  // namespace kestro::listen_answers
