// Capture answers on the cloud road: the input built from the pending capture (or from chosen
// questions) over a project's effective context and documents, and the reading of the cloud's
// reply into the answer the workspace keeps.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "src/ai_contract/session_history.h"
#include "src/capture_answers/autopilot_host.h"
#include "src/capture_answers/cloud_input.h"
#include "src/capture_answers/cloud_result.h"
#include "src/documents/material_cache.h"
#include "tests/src/capture_answers/quiet_host.h"
#include "tests/support/temp_folder.h"

namespace kestro::capture_answers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The application as the input commands see it: effective contexts by project, and a record of
// the projects asked for.
class ContextHost final : public testing::QuietHost {
 public:
  // Holds the mutex for the whole body, which has no suspension point. The id is recorded before
  // the lookup, so a refused project such as "../p" also lands in `resolved`.
  asio::awaitable<Result<context::ResolvedProjectContext>> resolve_project_context(std::string project_id) override {
    std::lock_guard lock(mutex);
    resolved.push_back(project_id);
    const auto found = contexts.find(project_id);
    // A project is unknown here just because no test registered it. The tests expect this exact
    // text to come out of the input commands unchanged.
    if (found == contexts.end()) co_return Err(std::string("Invalid project identifier"));
    co_return found->second;
  }
  // Fails each call, so an input that came to depend on the platform would get an error here and
  // not made-up data.
  asio::awaitable<Result<json::Value>> platform_get(std::string) override { co_return Err(std::string("no platform")); }

  std::mutex mutex;
  std::map<std::string, context::ResolvedProjectContext> contexts;
  std::vector<std::string> resolved;
};

// The serialized form of two_blocks(), and the two must change together. The second block has no
// confidence, and its key is left out, not written as null.
constexpr const char* kTwoBlocksJson =
    R"([{"text":"What is \"2+2\"?","confidence":0.25,"box":[0.1,0.75,0.5,0.125]},)"
    R"({"text":"lower line","box":[0.0,0.0,1.0,1.0]}])";

// The quotes in the first text make the tests cover JSON escaping; the second block covers a block
// without confidence.
std::vector<OcrBlock> two_blocks() {
  return {OcrBlock{"What is \"2+2\"?", 0.25, OcrBox{0.1, 0.75, 0.5, 0.125}},
          OcrBlock{"lower line", std::nullopt, OcrBox{0.0, 0.0, 1.0, 1.0}}};
}

class CloudInput : public ::testing::Test {
 protected:
  // Store and host are shared with the context, so what a test puts into them is what the commands
  // read. The clock moves on an hour so that a capture can be dated back: an age of 700 s still
  // falls 2,900 s after the clock's starting point.
  CloudInput() {
    context.store = store;
    context.data_directory = data.path();
    context.host = host;
    context.clock = &clock;
    clock.advance(1h);
  }

  // A project with its own documents folder; `documents` maps file names to their stored text.
  context::ResolvedProjectContext project(const std::string& id, const std::map<std::string, std::string>& documents = {}) {
    context::ResolvedProjectContext resolved;
    // Each project id gets its own folder, so documents of two projects cannot mix.
    resolved.documents_directory = data.path() / ("docs-" + id);
    fs::create_directories(resolved.documents_directory);
    for (const auto& [name, text] : documents) {
      // The listed size is the byte count of the text written below. For notes.txt the id becomes
      // "m-notes.txt", which the expected inputs spell out.
      resolved.context.materials.push_back({"m-" + name, name, "text/plain", name, text.size()});
      test_support::write_text(resolved.documents_directory / name, text);
    }
    // A fixed language keeps output_language independent of the machine's locale; the regeneration
    // test relies on "en".
    resolved.context.language = "en";
    set(id, resolved);
    // The caller gets a copy. Changes made to it reach the commands after another set() with the
    // same id, which replaces the stored context.
    return resolved;
  }
  // Takes the same mutex as resolve_project_context, because that coroutine reads the map on
  // behalf of a running command.
  void set(const std::string& id, const context::ResolvedProjectContext& resolved) {
    std::lock_guard lock(host->mutex);
    host->contexts[id] = resolved;
  }

  // Replaces whatever capture is pending. The age is subtracted from the manual clock, so a
  // capture stays exactly that old until a test advances the clock.
  void pend(const std::string& id, std::vector<OcrBlock> blocks, std::chrono::nanoseconds age = 0s) {
    store->with_runtime([&](AutopilotRuntime& runtime) {
      PendingCapture capture;
      capture.id = id;
      capture.blocks = std::move(blocks);
      capture.captured_at = clock.monotonic() - age;
      runtime.pending_capture = std::move(capture);
    });
  }
  // Looks at the pending capture without consuming it. No value means that none was set or that a
  // command took it.
  std::optional<std::string> pending_id() {
    return store->with_runtime([](AutopilotRuntime& runtime) -> std::optional<std::string> {
      if (!runtime.pending_capture) return std::nullopt;
      return runtime.pending_capture->id;
    });
  }

  // Runs the coroutine to its end on behalf of the test thread, with a limit of 60 s, so a test
  // can read the result like that of a plain call.
  Result<std::string> input(const std::string& capture_id, const std::string& project_id,
                            std::vector<ai::SessionHistoryTurn> history = {}) {
    return async::block_on(runtime, autopilot_cloud_input(context, capture_id, project_id, std::move(history)), 60s);
  }
  Result<std::string> regeneration(const std::string& project_id, std::vector<std::string> questions,
                                   std::vector<ai::SessionHistoryTurn> history = {}) {
    return async::block_on(
        runtime, autopilot_regeneration_input(context, project_id, std::move(questions), std::move(history)), 60s);
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed input is
  // reported and then read as a null value. The error text is evaluated just when the check fails.
  static json::Value parsed(const Result<std::string>& text) {
    EXPECT_TRUE(text.ok()) << text.error();
    return text.ok() ? json::parse(*text).value() : json::Value();
  }

  // The documents of project `id` as the cache loads them.
  std::vector<documents::SharedDocument> documents(const std::string& id) {
    // Loads through the cache that the command's context carries, so a test's own selection starts
    // from the same documents. The project must have been set before, since at() throws for an
    // unknown id.
    std::lock_guard lock(host->mutex);
    const auto& resolved = host->contexts.at(id);
    return documents::session_context(resolved.context, resolved.documents_directory, *context.materials).value().documents;
  }

  // Members are destroyed in reverse order: the context goes first, while the clock it points to,
  // the runtime and the temporary folder still exist.
  test_support::TempFolder data;
  async::Runtime runtime;
  time::ManualClock clock;
  std::shared_ptr<AutopilotStore> store = std::make_shared<AutopilotStore>();
  std::shared_ptr<ContextHost> host = std::make_shared<ContextHost>();
  AutopilotContext context;
};

TEST_F(CloudInput, IsTheEightKeysOfThePendingCaptureInOrderAndConsumesIt) {
  // The four settings below differ from what project() leaves (balanced, interview, no
  // instructions, "en"), so a value that was not carried over would show in the text.
  auto resolved = project("p1", {{"notes.txt", "Paris is the capital."}});
  resolved.context.mode = context::ContextMode::kCodingInterview;
  resolved.context.responseLength = context::ResponseLength::kDetailed;
  resolved.context.customInstructions = "Answer in \"short\" form.\n";
  resolved.context.language = "de";
  set("p1", resolved);
  pend("capture-1", two_blocks());

  // Two turns, so that the order of previous_suggestions is checked as well.
  const std::vector<ai::SessionHistoryTurn> history = {{"First question?", "First answer."},
                                                       {"Second?", "Second answer."}};
  auto text = input("capture-1", "p1", history);
  ASSERT_TRUE(text.ok()) << text.error();
  // The byte range covers this heading as well as the stored text: 29 bytes of heading and blank
  // line plus 21 of text give end_byte and total_bytes 50.
  const std::string document = "PROJECT DOCUMENT: notes.txt\n\nParis is the capital.";
  // Compared as text, because a parsed comparison could miss a change of key order or number
  // format. job_context is empty since the project has no job, even though the mode is one that
  // can show a job block.
  EXPECT_EQ(*text, std::string(R"({"ocr":)") + kTwoBlocksJson +
                       R"(,"output_language":"de","response_length":"detailed","mode":"codingInterview",)"
                       R"("custom_instructions":"Answer in \"short\" form.\n","job_context":"",)"
                       R"("project_materials":[{"material_id":"m-notes.txt","file_name":"notes.txt","start_byte":0,)"
                       R"("end_byte":)" + std::to_string(document.size()) +
                       R"(,"total_bytes":)" + std::to_string(document.size()) +
                       R"(,"text":"PROJECT DOCUMENT: notes.txt\n\nParis is the capital."}],)"
                       R"("previous_suggestions":[{"question":"First question?","answer":"First answer."},)"
                       R"({"question":"Second?","answer":"Second answer."}]})");
  // A successful input takes the capture out of the store; the refusals tested further down leave
  // it there.
  EXPECT_FALSE(pending_id());

  // Consumed: the same capture again is not available.
  auto again = input("capture-1", "p1", history);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "CAPTURE_NOT_AVAILABLE");
}

TEST_F(CloudInput, TheJobBlockReadsTheBlocksJsonAndTheExcerptsTheTextsJoinedByLineFeeds) {
  // A job whose later sentences only the blocks' JSON (its keys "confidence" and "box") matches,
  // and a document too large for the budget whose middle only the joined texts match.
  std::string description;
  // The filler makes the description long, so the sentence that matters comes last and has to be
  // picked by its match with the query.
  for (int i = 0; i < 60; ++i) description += "Filler sentence number " + std::to_string(i) + " says little here. ";
  description += "Every reviewer gives a confidence score per box.";
  std::string manual;
  // This loop writes 7,690 bytes, the matching line adds 40 and the closing loop 7,290, so 15,020
  // bytes compete for a budget of 6,000. Taking 6,000 bytes from either end would miss the
  // matching line.
  for (int i = 0; i < 200; ++i) manual += "Unrelated paragraph " + std::to_string(i) + " of the manual.\n";
  manual += "The capital 2+2 sits on the lower line.\n";
  for (int i = 0; i < 200; ++i) manual += "Closing paragraph " + std::to_string(i) + " of the manual.\n";

  auto resolved = project("p1", {{"manual.txt", manual}});
  resolved.context.mode = context::ContextMode::kInterview;
  resolved.context.job = context::JobContext::prepare(context::JobContext{{}, description, std::nullopt}).value();
  set("p1", resolved);

  const std::string blocks_json = kTwoBlocksJson;
  // The recognized texts alone, with plain quotes and one line feed between blocks. The words
  // "confidence" and "box" do not occur in it.
  const std::string joined = "What is \"2+2\"?\nlower line";
  const auto job = resolved.context.job;
  // The two readings differ for this job and these documents, so the input tells them apart.
  ASSERT_NE(job.prompt(resolved.context.mode, blocks_json), job.prompt(resolved.context.mode, joined));
  // Must come after the context is set, since the helper reads it back from the host.
  const auto docs = documents("p1");
  const json::Value by_text = json::to_value(documents::material_retrieval::select(docs, joined, 6000));
  // A precondition of the test: if both queries selected the same excerpts, the check on
  // project_materials below would pass whichever query the command used.
  ASSERT_NE(by_text, json::to_value(documents::material_retrieval::select(docs, blocks_json, 6000)));

  pend("capture-2", two_blocks());
  const json::Value value = parsed(input("capture-2", "p1"));
  EXPECT_EQ(value.at("job_context"), job.prompt(resolved.context.mode, blocks_json));
  EXPECT_TRUE(value.at("job_context").get<std::string>().starts_with("JOB BACKGROUND: "));
  EXPECT_EQ(value.at("project_materials"), by_text);
  // The budget applies to the whole compact JSON array, with keys, offsets and escapes, and not
  // just to the excerpt text.
  EXPECT_LE(json::write_compact(value.at("project_materials")).size(), 6000u);
}

TEST_F(CloudInput, ModesLanguageAndEmptyPartsFollowTheEffectiveContext) {
  struct Case {
    context::ContextMode mode;
    std::string language;
    // Null when the project names a language itself; otherwise the value LANG has while the input
    // is built.
    const char* language_env;
    std::string mode_name;
    bool job_block;
    std::string output_language;
  };
  // With "auto" the language comes from the environment: pt_BR.UTF-8 loses its encoding and gets a
  // hyphen, giving pt-BR, while the C locale gives en. Each case has a job, yet the job block is
  // expected in the two interview modes alone.
  const Case cases[] = {
      {context::ContextMode::kInterview, "fr", nullptr, "interview", true, "fr"},
      {context::ContextMode::kQuizTest, "fr", nullptr, "quizTest", false, "fr"},
      {context::ContextMode::kCall, "auto", "pt_BR.UTF-8", "call", false, "pt-BR"},
      {context::ContextMode::kCodingInterview, "auto", "C", "codingInterview", true, "en"},
  };
  // By the usual locale rules the first three take precedence over LANG, so one left over from the
  // machine would decide the "auto" cases.
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(variable);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode_name + " " + c.language);
    // Removed again as soon as the input is built, so one case's locale does not reach the next.
    if (c.language_env) ::setenv("LANG", c.language_env, 1);
    auto resolved = project("p");
    resolved.context.mode = c.mode;
    resolved.context.language = c.language;
    resolved.context.job = context::JobContext::prepare(context::JobContext{{}, "A backend role.", std::nullopt}).value();
    set("p", resolved);
    // A capture whose blocks are all empty still yields an input.
    pend("empty", {OcrBlock{"", std::nullopt, OcrBox{}}});
    const json::Value value = parsed(input("empty", "p"));
    ::unsetenv("LANG");
    EXPECT_EQ(value.at("mode"), c.mode_name);
    EXPECT_EQ(value.at("output_language"), c.output_language);
    // A mode without a job block still writes the key, with an empty string.
    EXPECT_EQ(value.at("job_context").get<std::string>().empty(), !c.job_block);
    // An empty block is kept, its default box is written as four zeros, and the absent confidence
    // is left out.
    EXPECT_EQ(value.at("ocr").dump(), R"([{"text":"","box":[0.0,0.0,0.0,0.0]}])");
    EXPECT_EQ(value.at("project_materials"), json::Value::array());
    EXPECT_EQ(value.at("previous_suggestions"), json::Value::array());
  }
}

TEST_F(CloudInput, RefusalsLeaveThePendingCaptureInPlace) {
  project("p1", {{"notes.txt", "Notes."}});
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> age;  // none: no pending capture
    std::string capture_id;
    std::string project_id;
    std::string error;
  };
  // The age limit excludes 600 s itself; the capture of 599 s further down is still accepted. Age
  // is judged before the id, so a capture that is both expired and a different one reports
  // CAPTURE_NOT_AVAILABLE and not CAPTURE_MISMATCH.
  const Case cases[] = {
      {"nothing pending", std::nullopt, "c1", "p1", "CAPTURE_NOT_AVAILABLE"},
      {"600 s old", 600s, "c1", "p1", "CAPTURE_NOT_AVAILABLE"},
      {"another capture", 10s, "c2", "p1", "CAPTURE_MISMATCH"},
      {"expired and another capture", 700s, "c2", "p1", "CAPTURE_NOT_AVAILABLE"},
      // The project is read before the capture is looked at.
      {"a bad project, nothing pending", std::nullopt, "c1", "../p", "Invalid project identifier"},
      {"a bad project", 10s, "c1", "../p", "Invalid project identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed between cases because a refusal leaves its capture behind, and the "nothing pending"
    // cases must start without one.
    store->with_runtime([](AutopilotRuntime& runtime) { runtime.pending_capture.reset(); });
    if (c.age) pend("c1", two_blocks(), *c.age);
    auto refused = input(c.capture_id, c.project_id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.error);
    // Even an expired capture stays in the store: after the 600 s and 700 s cases c1 is still
    // there.
    EXPECT_EQ(pending_id(), c.age ? std::optional<std::string>("c1") : std::nullopt);
  }

  // A document that cannot be read ends the command before the capture is touched; one that is
  // gone is left out.
  const fs::path stored = data.path() / "docs-p1" / "notes.txt";
  // A folder under the document's name makes a path that exists but cannot be read as a file,
  // which separates a failed read from a missing document.
  fs::remove(stored);
  fs::create_directory(stored);
  pend("c1", two_blocks(), 599s);
  auto unreadable = input("c1", "p1");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().starts_with("Could not read notes.txt: ")) << unreadable.error();
  EXPECT_EQ(pending_id(), "c1");
  // Now the path is gone while the project still lists the material. The capture left by the
  // failed call is used here without another pend(), as the manual clock still puts it at 599 s.
  fs::remove(stored);
  const json::Value value = parsed(input("c1", "p1"));
  EXPECT_EQ(value.at("project_materials"), json::Value::array());
  EXPECT_FALSE(pending_id());
}

// Checking the capture and taking it have to be one step. Were they separate, both requests could
// find c1 and both succeed.
TEST_F(CloudInput, TwoConcurrentRequestsForOneCaptureConsumeItOnce) {
  project("p1");
  for (int round = 0; round < 20; ++round) {
    // The winner of the round before consumed the capture, so each round needs a new one.
    pend("c1", two_blocks());
    // Both requests are started before either is joined, which lets them overlap; the repeated
    // rounds give different interleavings a chance.
    auto first = async::spawn_joinable(runtime, autopilot_cloud_input(context, "c1", "p1", {}));
    auto second = async::spawn_joinable(runtime, autopilot_cloud_input(context, "c1", "p1", {}));
    auto a = async::block_on(runtime, first.join(), 60s);
    auto b = async::block_on(runtime, second.join(), 60s);
    // Unequal outcomes mean exactly one success. The loser finds nothing pending, hence
    // CAPTURE_NOT_AVAILABLE.
    ASSERT_NE(a.ok(), b.ok());
    EXPECT_EQ(a.ok() ? b.error() : a.error(), "CAPTURE_NOT_AVAILABLE");
  }
}

TEST_F(CloudInput, RegenerationBuildsOneWholeImageBlockPerQuestionAndKeepsNoState) {
  // Questions keep their surrounding spaces. The confidence is written as 1.0 and the box spans 0
  // to 1 both ways, so typed questions have the same shape as recognized blocks.
  EXPECT_EQ(regeneration_ocr({"  Why?  ", "How \"so\"?"}).value(),
            R"([{"text":"  Why?  ","confidence":1.0,"box":[0.0,0.0,1.0,1.0]},)"
            R"({"text":"How \"so\"?","confidence":1.0,"box":[0.0,0.0,1.0,1.0]}])");

  auto resolved = project("p1");
  resolved.context.job = context::JobContext::prepare(context::JobContext{{}, "A backend role.", std::nullopt}).value();
  set("p1", resolved);
  // A pending capture with other content, to show that regeneration neither reads it into the
  // input nor consumes it.
  pend("c1", two_blocks());
  const std::vector<std::string> questions = {"  Why?  ", "How \"so\"?"};
  auto text = regeneration("p1", questions, {{"Q", "A"}});
  ASSERT_TRUE(text.ok()) << text.error();
  const std::string ocr = regeneration_ocr(questions).value();
  EXPECT_TRUE(text->starts_with(R"({"ocr":)" + ocr + R"(,"output_language":"en","response_length":"balanced",)"
                                R"("mode":"interview","custom_instructions":"","job_context":"JOB BACKGROUND: )"))
      << *text;
  // The job block is chosen by the JSON of the question blocks, the same kind of query as for a
  // capture.
  EXPECT_EQ(json::parse(*text)->at("job_context"), resolved.context.job.prompt(context::ContextMode::kInterview, ocr));
  EXPECT_TRUE(text->ends_with(R"(,"project_materials":[],"previous_suggestions":[{"question":"Q","answer":"A"}]})"));
  EXPECT_EQ(pending_id(), "c1");

  // Refused before the project is read.
  const std::vector<std::vector<std::string>> refused = {{}, {"Why?", ""}, {" \t\n"}};
  for (const auto& list : refused) {
    auto failed = regeneration("p1", list);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "INVALID_REGENERATION_QUESTIONS");
  }
  auto bad_project = regeneration("../p", {"Why?"});
  ASSERT_FALSE(bad_project.ok());
  EXPECT_EQ(bad_project.error(), "Invalid project identifier");
  // The host's record is read under its mutex. The three refused lists left no entry in it; the
  // valid request and the bad project left one each.
  std::lock_guard lock(host->mutex);
  EXPECT_EQ(host->resolved, (std::vector<std::string>{"p1", "../p"}));
}

// ---- the result

constexpr const char* kQuizTask =
    R"({"quiz":{"options":[{"id":"a","text":"Four"},{"id":"b","text":"Five"}],"selectedOptionIds":["a"]},)"
    R"("id":"t1","title":"Sum","kind":"quiz","question":"2+2?","answer":"Four"})";

// `extra` goes in after the task list and before the closing brace, so it must bring its own
// leading comma: `,"confidence":1` becomes a further top-level key.
std::string reply_with(const std::string& task, const std::string& extra = "") {
  return R"({"status":"ok","summary":"One sum.","noteTitle":"Maths","tasks":[)" + task + "]" + extra + "}";
}

TEST(CloudResult, AValidReplyBecomesTheBatchWithTheCallersIdTimeAndSource) {
  const ai::AnalysisSource source{"gpt-x", ai::AiProvider::kOpenRouter};
  // The five region names do not reach the batch, which keeps just their count, 5.
  auto batch = autopilot_cloud_result("capture-1", 1234, reply_with(kQuizTask, R"(,"ignoredRegions":["a","b","c","d","e"])"),
                                      source);
  ASSERT_TRUE(batch.ok()) << batch.error();
  // The top-level keys come out in alphabetical order. The task constant is already written in the
  // key order the batch uses, so it can be spliced into the expected text as it is.
  EXPECT_EQ(json::to_compact(*batch),
            std::string(R"({"analysisSource":{"model":"gpt-x","provider":"openrouter"},"captureId":"capture-1",)"
                        R"("generationMs":1234,"ignoredRegionCount":5,"noteTitle":"Maths","status":"ok",)"
                        R"("summary":"One sum.","tasks":[)") +
                kQuizTask + "]}");

  // A recapture request with no tasks; no time, and any capture id (even empty) as given.
  auto recapture = autopilot_cloud_result(
      "", std::nullopt, R"( {"status":"needs_recapture","summary":"Too blurry.","noteTitle":"Blur","tasks":[]} )",
      source);
  // Spaces around the reply are accepted. Without ignoredRegions the count is 0, and a missing
  // time is written as null instead of being left out.
  ASSERT_TRUE(recapture.ok()) << recapture.error();
  EXPECT_EQ(json::to_compact(*recapture),
            R"({"analysisSource":{"model":"gpt-x","provider":"openrouter"},"captureId":"","generationMs":null,)"
            R"("ignoredRegionCount":0,"noteTitle":"Blur","status":"needs_recapture","summary":"Too blurry.","tasks":[]})");
}

TEST(CloudResult, RefusesInTheOrderReadRulesSource) {
  const ai::AnalysisSource good{"gpt-x", ai::AiProvider::kGroq};
  // Paired with two bad replies below, so their errors show that the reply is judged before the
  // source.
  const ai::AnalysisSource blank{" \t", ai::AiProvider::kGroq};
  std::string extra_in_option = kQuizTask;
  // The 13 characters replaced are exactly `"text":"Four"`, found first in option a, so the extra
  // key lands inside that option.
  extra_in_option.replace(extra_in_option.find(R"("text":"Four")"), 13, R"("text":"Four","why":1)");
  std::string extra_in_quiz = kQuizTask;
  // A replacement of length 0 is an insertion: the extra key goes in before selectedOptionIds and
  // nothing is removed.
  extra_in_quiz.replace(extra_in_quiz.find(R"("selectedOptionIds")"), 0, R"("hint":"x",)");
  struct Case {
    const char* name;
    std::string reply;
    ai::AnalysisSource source;
    std::string error;
  };
  // Shape errors share one code, while broken content rules have messages of their own. "Four."
  // with a blank model reports the unreadable reply; the blank model is reported once the reply
  // itself is valid.
  const Case cases[] = {
      {"an extra top-level key", reply_with(kQuizTask, R"(,"confidence":1)"), good, "INVALID_AI_RESULT"},
      {"an extra task key", reply_with(std::string(kQuizTask).insert(1, R"("extra":true,)")), good, "INVALID_AI_RESULT"},
      {"an extra quiz key", reply_with(extra_in_quiz), good, "INVALID_AI_RESULT"},
      {"an extra option key", reply_with(extra_in_option), good, "INVALID_AI_RESULT"},
      {"a repeated key", reply_with(kQuizTask, R"(,"summary":"again")"), good, "INVALID_AI_RESULT"},
      {"text after the answer", reply_with(kQuizTask) + "{}", good, "INVALID_AI_RESULT"},
      {"a missing key", R"({"status":"ok","noteTitle":"Maths","tasks":[]})", good, "INVALID_AI_RESULT"},
      {"not JSON", "Four.", blank, "INVALID_AI_RESULT"},
      {"no title", R"({"status":"text_only","summary":"","noteTitle":" ","tasks":[]})", blank, "noteTitle is empty"},
      {"ok without tasks", R"({"status":"ok","summary":"","noteTitle":"N","tasks":[]})", good,
       "status ok requires at least one task"},
      {"a selection of no option",
       reply_with(std::string(kQuizTask).replace(std::string(kQuizTask).find(R"(["a"])"), 5, R"(["z"])")), good,
       "INVALID_QUIZ_SELECTION"},
      {"a blank model", reply_with(kQuizTask), blank, "INVALID_ACTION_SOURCE"},
      {"an empty model", reply_with(kQuizTask), ai::AnalysisSource{"", ai::AiProvider::kGemini}, "INVALID_ACTION_SOURCE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Id and time are the same for each case, so the outcome depends on the reply and the source
    // alone.
    auto batch = autopilot_cloud_result("c", 5, c.reply, c.source);
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error(), c.error);
  }
}

}  // namespace
}  // namespace kestro::capture_answers
