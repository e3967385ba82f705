// Own-key answers against a fake vendor: where this build stops, the input strategies and the
// vision fallback, token budgets, the validation retry, the reply and its performance event, and
// the regeneration of chosen questions.
#include "src/capture_answers/own_key_answers.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/async/task_scope.h"
#include "base/json/value.h"
#include "base/time/clock.h"
#include "src/capture_answers/autopilot_host.h"
#include "src/capture_answers/regeneration_ocr.h"
#include "tests/src/capture_answers/quiet_host.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_pki.h"

namespace kestro::capture_answers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ai::AiProvider;
using test_support::LoopbackServer;
using test_support::RecordedRequest;
using test_support::Reply;

// The provider in most tests is Groq, so its chat path is the one route the loopback vendor has to
// answer. A test that needs other behaviour registers its own handler on the same path.
constexpr const char* kChatPath = "/openai/v1/chat/completions";
// The strategy table depends on this pair: with the first model a capture's image may be sent,
// with the second the request stays on text even when the image is all there is.
constexpr const char* kVisionModel = "meta-llama/llama-4-scout-17b";
constexpr const char* kTextModel = "openai/gpt-oss-20b";

// The application as an own-key answer sees it: an account check, one project, the platform's
// mode prompts, the chosen provider and effort, and a transport to the fake vendor whose events
// are kept.
class AnswerHost final : public testing::QuietHost {
 public:
  // Keeps a reference, so the server has to outlive the host. The fixture declares its vendor
  // before its host for that reason.
  explicit AnswerHost(const LoopbackServer& vendor) : vendor_(vendor) {}

  bool uses_cloud() override { return false; }
  // The member is copied out on each call, so a test can change the language or folder between two
  // calls and the next call sees the change.
  asio::awaitable<Result<context::ResolvedProjectContext>> resolve_project_context(std::string project_id) override {
    if (project_id != "p1") co_return Err(std::string("Invalid project identifier"));
    co_return project;
  }
  // Every fetch is recorded, which lets a test count how often the prompts were really requested.
  // Moving the clock by fetch_time is what makes preparation time measurable: 40 ms set here shows
  // up as preparationMs 40.
  asio::awaitable<Result<json::Value>> platform_get(std::string path) override {
    std::lock_guard lock(mutex);
    fetched.push_back(path);
    if (clock != nullptr) clock->advance(fetch_time);
    co_return json::Value{{"interview", "Answer as the candidate."}};
  }
  // An empty provider plays the build that refuses own keys. A test gets past this point by
  // calling the fixture's use() first.
  Result<ai::ResolvedAiProvider> active_provider_configuration() override {
    if (!provider) return Err(std::string("BYOK_DEBUG_ONLY"));
    return *provider;
  }
  asio::awaitable<Status> account_me() override { co_return account; }
  Result<std::optional<std::string>> active_reasoning_effort() override { return effort; }
  // The one loopback origin fills all four vendor hosts, so the request reaches the fake server
  // whichever provider is configured. The client must trust the test CA, or the TLS handshake with
  // that server would fail. The recorder captures this host by pointer, so the host must outlive
  // the transport.
  Result<CompletionTransport> completion_transport() override {
    http::ClientOptions options;
    options.trusted_ca_pem = test_support::test_pki().ca_pem;
    const std::string origin = vendor_.origin();
    auto record = [this](json::Value event) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    };
    return CompletionTransport{http::client_for(options).value(), ai::VendorHosts{origin, origin, origin, origin},
                               std::move(record), clock};
  }

  // Returns copies in the order of recording, so a caller can inspect them after the lock is
  // released. The lookup with at() throws for an event without an eventType.
  std::vector<json::Value> events_of(std::string_view type) {
    std::lock_guard lock(mutex);
    std::vector<json::Value> out;
    for (const json::Value& event : events) {
      if (event.at("eventType") == type) out.push_back(event);
    }
    return out;
  }

  // Guards fetched and events, which grow while a call runs on the runtime. The other fields are
  // set by a test before it starts a call.
  std::mutex mutex;
  Status account;
  std::vector<std::string> fetched;
  context::ResolvedProjectContext project;
  std::optional<ai::ResolvedAiProvider> provider;
  // A success holding an empty optional means that no effort is configured, which is different
  // from failing to read the setting. The pipeline then uses its default thinking level.
  Result<std::optional<std::string>> effort = std::optional<std::string>();
  std::vector<json::Value> events;
  // Time the platform takes for the mode prompts.
  time::ManualClock* clock = nullptr;
  std::chrono::milliseconds fetch_time{0};

 private:
  const LoopbackServer& vendor_;
};

// A chat reply whose message is `content`.
Reply chat(const std::string& content) {
  // The content is a string, so a structured answer travels as JSON text inside the JSON reply and
  // is parsed a second time by the code under test. That is why a test can send "not json" within
  // a well-formed reply.
  json::Value reply = {{"choices", json::Value::array({json::Value{{"message", {{"content", content}}}}})}};
  return Reply::json(200, json::write_compact(reply));
}

// Builds the structured answer for a status: "ok" carries one task, the others an empty list. The
// spaces around the summary are deliberate input, since the reply test expects them back
// unchanged, and the single ignored region gives ignoredRegionCount 1.
std::string answer(std::string_view status, std::string note_title = "Arithmetic") {
  json::Value out = {{"status", status}, {"summary", " Two and two. "}, {"noteTitle", note_title}};
  out["tasks"] = json::Value::array();
  if (status == "ok") {
    out["tasks"].push_back(json::Value{
        {"id", "t1"}, {"title", "Sum"}, {"kind", "math"}, {"question", "What is 2+2?"}, {"answer", "It is 4."}});
  } else if (status == "needs_recapture") {
    out["summary"] = "The diagram is missing.";
  }
  out["ignoredRegions"] = json::Value::array({"menu bar"});
  return json::write_compact(out);
}

// The error of a call that should fail; a success shows as "<answered>".
template <class T>
std::string error_of(const Result<T>& result) {
  return result.ok() ? std::string("<answered>") : result.error();
}

// The fixed confidence and box reappear literally in the prompt that the reply test searches, so
// changing them here means changing that expectation too.
OcrBlock block(std::string text) { return OcrBlock{std::move(text), 0.9, OcrBox{0.1, 0.2, 0.5, 0.1}}; }

// Joins the pipeline to the scripted vendor: use() picks the model, pend() places a capture,
// script() queues replies, and then answer_capture() or regenerate() runs the call to its end.
// Afterwards the tests read the request bodies, the host's events and the store.
class OwnKeyAnswers : public ::testing::Test {
 protected:
  // Host, context and vendor handler share one manual clock, so time passes only where a test or a
  // fake moves it, and durations can be compared exactly.
  OwnKeyAnswers() {
    context.store = std::make_shared<AutopilotStore>();
    context.data_directory = data.path();
    context.host = host;
    context.scope = std::make_shared<async::TaskScope>(runtime, "capture_answers");
    context.clock = &clock;
    host->project.documents_directory = data.path() / "docs";
    fs::create_directories(host->project.documents_directory);
    host->project.context.language = "en";
    host->clock = &clock;
    vendor.on("POST", kChatPath, [this](const RecordedRequest&) {
      std::lock_guard lock(mutex);
      clock.advance(vendor_time);
      // A request beyond the script is answered with an error at once, so an unexpected extra call
      // shows up as a failed answer and not as a long wait.
      if (replies.empty()) return Reply::json(500, R"({"error":{"message":"no reply scripted"}})");
      Reply next = std::move(replies.front());
      replies.pop_front();
      return next;
    });
  }

  void use(std::string model, AiProvider provider = AiProvider::kGroq) {
    host->provider = ai::ResolvedAiProvider{"sk-test", std::move(model), std::nullopt, provider, false};
  }

  // Appends to what is still queued. Replies a call did not consume would be served to the next
  // one, so a test that leaves some over has to clear them.
  void script(std::vector<Reply> next) {
    std::lock_guard lock(mutex);
    for (Reply& reply : next) replies.push_back(std::move(reply));
  }

  // Replaces whatever capture was pending. The age counts from the clock's present reading, so the
  // capture is fresh until a test advances the clock; the 1200 ms of capture time enter the
  // end-to-end duration of the analysis event.
  void pend(std::vector<OcrBlock> blocks, std::string image, CaptureMode mode = CaptureMode::selection) {
    context.store->with_runtime([&](AutopilotRuntime& runtime) {
      PendingCapture capture;
      capture.id = "cap-1";
      capture.capture_ms = 1200;
      capture.captured_at = clock.monotonic();
      capture.image = std::move(image);
      capture.blocks = std::move(blocks);
      capture.mode = mode;
      runtime.pending_capture = std::move(capture);
    });
  }

  // Copies the id while inside the store's callback, so no reference to the runtime state leaves
  // it.
  std::optional<std::string> pending_id() {
    return context.store->with_runtime([](AutopilotRuntime& runtime) -> std::optional<std::string> {
      if (!runtime.pending_capture) return std::nullopt;
      return runtime.pending_capture->id;
    });
  }

  CaptureProgressSink sink() {
    return [this](const CaptureProgress& message) {
      std::lock_guard lock(mutex);
      progress.push_back(message.to_json());
    };
  }

  // Blocks the test thread until the coroutine has ended, with 60 s as the limit so that a hang
  // becomes a failure.
  Result<ai::CaptureBatch> answer_capture(std::string capture_id = "cap-1",
                                          std::vector<ai::SessionHistoryTurn> history = {}) {
    return async::block_on(runtime, autopilot_answer_capture(context, sink(), std::move(capture_id), "p1", std::move(history)),
                           60s);
  }

  Result<ai::CaptureBatch> regenerate(std::vector<std::string> questions) {
    return async::block_on(runtime, autopilot_regenerate_answer(context, "p1", std::move(questions), {}, sink()), 60s);
  }

  // The bodies the vendor received, in order.
  std::vector<json::Value> bodies() {
    // Covers every request since the server started, including those of earlier cases in the same
    // test, so callers index from a remembered offset or take the last one. Dereferencing the
    // parse result presumes that the body is valid JSON.
    std::vector<json::Value> out;
    for (const RecordedRequest& request : vendor.requests()) out.push_back(*json::parse(request.body));
    return out;
  }

  // Searches the whole serialized body, so the check holds wherever in the messages the image is
  // placed.
  static bool carries_image(const json::Value& body) {
    return json::write_compact(body).find("data:image/png;base64,") != std::string::npos;
  }

  // Message 0 is the system prompt and message 1 the user's, whose first content part is the text.
  static std::string user_text(const json::Value& body) {
    return body.at("messages").at(1).at("content").at(0).at("text").get<std::string>();
  }

  // Read from the telemetry events and not from the vendor's requests. The two can differ: a
  // request cancelled in flight reaches the vendor but leaves no event.
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const json::Value& event : host->events_of("ai_request")) out.push_back(event.at("stage").get<std::string>());
    return out;
  }

  // Members are destroyed in reverse order, so the folder, server, runtime and clock stand before
  // the host and context that refer to them.
  test_support::TempFolder data;
  LoopbackServer vendor;
  async::Runtime runtime;
  time::ManualClock clock;
  std::shared_ptr<AnswerHost> host = std::make_shared<AnswerHost>(vendor);
  AutopilotContext context;
  // Guards replies and progress, which the vendor's handler and the progress sink touch while a
  // call runs. The host has a separate mutex for its own records.
  std::mutex mutex;
  std::deque<Reply> replies;
  // Time the vendor takes for each reply.
  std::chrono::milliseconds vendor_time{0};
  std::vector<json::Value> progress;
};

TEST_F(OwnKeyAnswers, ThisBuildStopsAtTheProviderAfterTheAccountAndThePromptsAndKeepsTheCapture) {
  pend({block("What is 2+2?")}, "PNG");
  // An older analysis is cancelled by the registration, before the account check.
  auto older = RunningAnalysis::register_analysis(context.store->running_analysis(), "cap-0");

  host->account = Err(std::string("AUTH_REQUIRED"));
  EXPECT_EQ(error_of(answer_capture()), "AUTH_REQUIRED");
  EXPECT_TRUE(older.signal().has_changed());
  // No prompts are fetched for an account that failed its check.
  EXPECT_TRUE(host->fetched.empty());
  EXPECT_EQ(error_of(regenerate({})), "AUTH_REQUIRED") << "the account is checked before the questions";

  host->account = Status{};
  EXPECT_EQ(error_of(answer_capture()), "BYOK_DEBUG_ONLY");
  EXPECT_EQ(host->fetched, std::vector<std::string>{"ai/prompts/modes"});
  // The id matches no pending capture, yet the error is the provider's. Because the provider is
  // checked first, a refused call cannot use up the capture.
  EXPECT_EQ(error_of(answer_capture("another")), "BYOK_DEBUG_ONLY") << "the provider comes before the capture";
  EXPECT_EQ(error_of(regenerate({})), "INVALID_REGENERATION_QUESTIONS");
  // One blank question spoils the whole list, even beside a valid one. The provider is still
  // missing here, so the questions are evidently checked before it.
  EXPECT_EQ(error_of(regenerate({"Why?", " \n "})), "INVALID_REGENERATION_QUESTIONS");
  EXPECT_EQ(error_of(regenerate({"Why?"})), "BYOK_DEBUG_ONLY");
  EXPECT_EQ(host->fetched.size(), 1u) << "the mode prompts are kept for 300 s";

  EXPECT_EQ(pending_id(), "cap-1");
  EXPECT_TRUE(host->events.empty());
  EXPECT_TRUE(vendor.requests().empty());
  EXPECT_FALSE(context.store->running_analysis()->cancel()) << "each call ended its registration";
}

// A case passes when the number of requests, the image in each, the opening words of each prompt
// and the reported strategy agree. For example, needs_recapture on text plus image with the vision
// model gives two requests, the second with the screenshot, reported as vision_fallback; the same
// answer with the text model ends after one request as ocr_only.
TEST_F(OwnKeyAnswers, TheInputStrategyFollowsTheCaptureAndTheModel) {
  struct Case {
    const char* name;
    bool text;
    bool image;
    const char* model;
    std::vector<std::string> statuses;  // the vendor's answers, in order
    std::vector<bool> images;           // whether each request carried the screenshot
    const char* strategy;
    const char* final_status;
  };
  const Case cases[] = {
      {"text only, never a fallback", true, false, kVisionModel, {"needs_recapture"}, {false}, "ocr_only", "needs_recapture"},
      {"image only goes straight to vision", false, true, kVisionModel, {"ok"}, {true}, "vision_direct", "ok"},
      {"a text model stays on the text", false, true, kTextModel, {"text_only"}, {false}, "ocr_only", "text_only"},
      {"text and image, ok on the text", true, true, kVisionModel, {"ok"}, {false}, "ocr_only", "ok"},
      {"needs_recapture falls back to vision", true, true, kVisionModel, {"needs_recapture", "ok"}, {false, true},
       "vision_fallback", "ok"},
      {"text_only falls back too", true, true, kVisionModel, {"text_only", "text_only"}, {false, true},
       "vision_fallback", "text_only"},
      {"a text model never falls back", true, true, kTextModel, {"needs_recapture"}, {false}, "ocr_only",
       "needs_recapture"},
  };
  // Requests seen before the current case, because bodies() accumulates over the loop. The first
  // case sends one, so the second case looks at index 1.
  std::size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.model);
    // A capture without text still has a block, holding just a space, so blank text has to count
    // as no text. The image's first byte is not valid UTF-8 by itself, so it can travel in the
    // JSON body only in encoded form.
    pend({block(c.text ? "What is 2+2?" : " ")}, c.image ? std::string("\x89PNG-bytes") : std::string());
    std::vector<Reply> scripted;
    for (const std::string& status : c.statuses) scripted.push_back(chat(answer(status)));
    script(std::move(scripted));
    host->events.clear();

    const auto answered = answer_capture();
    ASSERT_TRUE(answered.ok()) << answered.error();
    EXPECT_EQ(json::to_value(answered->status), c.final_status);
    const std::vector<json::Value> sent = bodies();
    ASSERT_EQ(sent.size(), requests + c.images.size());
    for (std::size_t i = 0; i < c.images.size(); ++i) {
      const json::Value& body = sent[requests + i];
      EXPECT_EQ(carries_image(body), c.images[i]) << "request " << i;
      // Prompt and attachment must agree: a prompt announcing a screenshot that is not attached,
      // or the reverse, would mislead the model.
      const bool prompt_says_screenshot = user_text(body).starts_with("Analyze the screenshot after this message");
      EXPECT_EQ(prompt_says_screenshot, c.images[i]) << "request " << i;
    }
    requests = sent.size();
    const auto analysis = host->events_of("capture_analysis");
    ASSERT_EQ(analysis.size(), 1u);
    EXPECT_EQ(analysis[0].at("inputStrategy"), c.strategy);
    // A vision fallback sends a second request too, but it is not counted as a validation retry.
    EXPECT_EQ(analysis[0].at("retried"), false);
    EXPECT_EQ(pending_id(), std::nullopt);
  }
  // The stages of the fallback requests.
  use(kVisionModel);
  pend({block("What is 2+2?")}, "PNG");
  script({chat(answer("needs_recapture")), chat(answer("ok"))});
  host->events.clear();
  ASSERT_TRUE(answer_capture().ok());
  EXPECT_EQ(stages(), (std::vector<std::string>{"capture_primary", "capture_vision_fallback"}));
}

// The budget depends on the effort that goes out, not on the one configured. "minimal" gives 2000
// for the vision model, which is sent "none", but 8000 for the text model, which is sent "medium";
// "high" gives just 2000 where no effort is sent.
TEST_F(OwnKeyAnswers, TheTokenBudgetFollowsTheEffortTheVendorIsSent) {
  struct Case {
    AiProvider provider;
    const char* model;
    std::string_view effort;
    std::uint32_t budget;
  };
  const Case cases[] = {
      {AiProvider::kGroq, kVisionModel, "minimal", 2000},  // sent "none"
      {AiProvider::kGroq, kTextModel, "minimal", 8000},    // sent "medium"
      {AiProvider::kGroq, kVisionModel, "medium", 8000},
      {AiProvider::kGroq, kVisionModel, "high", 16000},
      {AiProvider::kGroq, kVisionModel, "low", 2000},
      {AiProvider::kOpenRouter, "openai/gpt-5", "high", 2000},  // no effort sent
      {AiProvider::kOpenAi, "gpt-5-mini", "high", 16000},
  };
  for (const Case& c : cases) {
    const ai::ResolvedAiProvider provider{"k", c.model, std::nullopt, c.provider, false};
    EXPECT_EQ(capture_token_budget(provider, c.effort), c.budget) << c.model << " " << c.effort;
  }

  // Through the pipeline: the configured effort decides, and the retry keeps the budget.
  use(kVisionModel);
  host->effort = std::optional<std::string>("high");
  pend({block("What is 2+2?")}, "");
  // The unreadable first reply forces a retry, so the loop below checks two bodies, and both must
  // carry the 16000 tokens and the "high" effort.
  script({chat("not json"), chat(answer("ok"))});
  ASSERT_TRUE(answer_capture().ok());
  for (const json::Value& body : bodies()) {
    EXPECT_EQ(body.at("max_completion_tokens"), 16000);
    EXPECT_EQ(body.at("reasoning_effort"), "high");
  }
  // None configured: the default thinking level, which this model is sent as "none".
  host->effort = std::optional<std::string>();
  pend({block("What is 2+2?")}, "");
  script({chat(answer("ok"))});
  ASSERT_TRUE(answer_capture().ok());
  EXPECT_EQ(bodies().back().at("max_completion_tokens"), 2000);
}

TEST_F(OwnKeyAnswers, OneValidationRetryQuotesTheFailureThenTheCallFails) {
  use(kVisionModel);
  // An unreadable answer, then a good one: the retry quotes the failure and the answer counts as retried.
  pend({block("What is 2+2?")}, "");
  // This reply is valid JSON but lacks the other fields, so it fails on its structure and not on
  // its syntax.
  script({chat(R"({"status":"ok"})"), chat(answer("ok"))});
  ASSERT_TRUE(answer_capture().ok());
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  const std::string first_prompt = user_text(sent[0]);
  const std::string retry_prompt = user_text(sent[1]);
  // The retry repeats the first prompt in full and appends the failure, so the model still has the
  // instructions and the OCR text.
  EXPECT_TRUE(retry_prompt.starts_with(first_prompt + "\n\nYour previous answer failed validation: \"Groq returned "
                                                      "invalid structured capture data: "))
      << retry_prompt;
  EXPECT_EQ(stages(), (std::vector<std::string>{"capture_primary", "capture_validation_retry"}));
  EXPECT_EQ(host->events_of("capture_analysis").at(0).at("retried"), true);

  // Prose in another language than the project's counts as a validation failure too.
  host->events.clear();
  const std::string russian =
      "Это подробный ответ на вопрос о сложении двух чисел, написанный полностью на русском языке для проверки.";
  // Only the summary and the task's answer become Russian; the title, question and note title stay
  // English, and the whole still counts as Russian prose.
  json::Value foreign = *json::parse(answer("ok"));
  foreign["summary"] = russian;
  foreign["tasks"][0]["answer"] = russian;
  pend({block("What is 2+2?")}, "");
  // The same bad answer is scripted twice because the first one leads to the retry. The second
  // failure ends the call with its own message plus the remark about the retry.
  script({chat(json::write_compact(foreign)), chat(json::write_compact(foreign))});
  const auto failed = answer_capture();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "generated prose is Russian but the authoritative output language is English (ISO 639-1 code: en). "
            "The provider also failed the automatic validation retry");
  EXPECT_TRUE(host->events_of("capture_analysis").empty());
  EXPECT_EQ(pending_id(), std::nullopt) << "the capture was taken before the requests";

  // A vendor error is the reply at once, with no retry.
  host->events.clear();
  pend({block("What is 2+2?")}, "");
  script({Reply::json(500, R"({"error":{"message":"overloaded"}})"), chat(answer("ok"))});
  EXPECT_EQ(error_of(answer_capture()), "Groq API returned 500 Internal Server Error: overloaded");
  EXPECT_EQ(stages(), std::vector<std::string>{"capture_primary"});
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(replies.size(), 1u) << "the good reply was never asked for";
    // Without this the unused good reply would be served first in the next section, ahead of the
    // replies scripted there.
    replies.clear();
  }

  // A failing fallback fails the call although the first answer was valid.
  host->events.clear();
  pend({block("What is 2+2?")}, "PNG");
  // The first answer is valid but asks for a recapture, and with an image at hand that starts the
  // vision request. Its 401 becomes the error of the call; the first answer is not returned in its
  // place.
  script({chat(answer("needs_recapture")), Reply::json(401, R"({"error":{"message":"bad key"}})")});
  EXPECT_EQ(error_of(answer_capture()), "Groq API returned 401 Unauthorized: bad key");
  EXPECT_TRUE(host->events_of("capture_analysis").empty());
}

TEST_F(OwnKeyAnswers, TheReplyAndItsEventDescribeTheAnsweredCapture) {
  use(kVisionModel);
  // These two delays explain the expected numbers: 40 ms of preparation and 250 ms of generation
  // make analysisMs 290, the timestamp lies 290 ms after the clock's start, and the 1200 ms of
  // capture time bring endToEndMs to 1490.
  host->fetch_time = 40ms;
  vendor_time = 250ms;
  pend({block("What is 2+2?"), block("Ignore me")}, "", CaptureMode::screen);
  script({chat(answer("ok", "  Arithmetic \n"))});
  const std::vector<ai::SessionHistoryTurn> history(6, ai::SessionHistoryTurn{"Earlier?", "Earlier."});
  const auto answered = answer_capture("cap-1", history);
  ASSERT_TRUE(answered.ok()) << answered.error();
  // The note title is trimmed while the summary keeps its spaces, and a task without a quiz shows
  // an explicit null. Comparing the whole text also fixes the order of the fields.
  EXPECT_EQ(json::to_compact(*answered),
            R"({"analysisSource":{"model":"meta-llama/llama-4-scout-17b","provider":"groq"},"captureId":"cap-1",)"
            R"("generationMs":250,"ignoredRegionCount":1,"noteTitle":"Arithmetic","status":"ok",)"
            R"("summary":" Two and two. ","tasks":[{"quiz":null,"id":"t1","title":"Sum","kind":"math",)"
            R"("question":"What is 2+2?","answer":"It is 4."}]})");

  const auto analysis = host->events_of("capture_analysis");
  ASSERT_EQ(analysis.size(), 1u);
  EXPECT_EQ(json::write_compact(analysis[0]),
            R"({"schemaVersion":1,"eventType":"capture_analysis","timestampUnixMs":1700000000290,)"
            R"("operationId":"cap-1","captureMode":"screen","captureMs":1200,"preparationMs":40,"generationMs":250,)"
            R"("analysisMs":290,"endToEndMs":1490,"retried":false,"inputStrategy":"ocr_only","status":"ok",)"
            R"("taskCount":1,"ignoredRegionCount":1})");
  EXPECT_EQ(host->events_of("ai_request").at(0).at("operationId"), "cap-1");

  const json::Value body = bodies().at(0);
  const std::string prompt = user_text(body);
  EXPECT_NE(prompt.find("This OCR comes from a user-chosen full-screen capture."), std::string::npos);
  // The search text ends in a comma after the first block, which shows that the second block
  // follows in the same list.
  EXPECT_NE(prompt.find(R"(<ocr_blocks>[{"text":"What is 2+2?","confidence":0.9,"box":[0.1,0.2,0.5,0.1]},)"),
            std::string::npos);
  // The history went in compacted to its newest four turns.
  const auto history_at = prompt.find("session_history_json: ");
  ASSERT_NE(history_at, std::string::npos);
  // 22 is the length of the label "session_history_json: ". The JSON runs from there to the next
  // line break, so this relies on the history being written on one line.
  const auto turns = json::parse(prompt.substr(history_at + 22, prompt.find('\n', history_at) - history_at - 22));
  ASSERT_TRUE(turns.ok()) << turns.error();
  EXPECT_EQ(turns->size(), 4u);
  // The system prompt grows from the prepared session.
  const std::string system = body.at("messages").at(0).at("content").get<std::string>();
  // The text after the heading is the interview prompt served by the fake platform, which shows
  // that the fetched prompt reaches the model.
  EXPECT_NE(system.find("BUILT-IN CONTEXT MODE:\nAnswer as the candidate."), std::string::npos);
  EXPECT_NE(system.find("PROJECT DOCUMENT EXCERPTS"), std::string::npos);

  // Progress: each request starts with a reset.
  std::lock_guard lock(mutex);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(json::write_compact(progress.front()), R"({"text":"","reset":true})");
}

TEST_F(OwnKeyAnswers, TheCaptureIsTakenOnlyByItsOwnIdAndLostAfterALaterFailure) {
  use(kVisionModel);
  pend({block("What is 2+2?")}, "");
  // A wrong id fails without taking anything, so the rightful request can still be answered.
  EXPECT_EQ(error_of(answer_capture("cap-other")), "The captured content does not match this request");
  EXPECT_EQ(pending_id(), "cap-1");

  // Nothing else moves the clock in this test, so the capture is exactly 600 s old, which already
  // counts as expired. The failing call also removes it from the store.
  clock.advance(600s);
  EXPECT_EQ(error_of(answer_capture()), "The captured content is no longer available");
  EXPECT_EQ(pending_id(), std::nullopt);

  // A qwen model cannot write Swahili: refused after the take, before any request.
  use("qwen/qwen3.6-27b");
  host->project.context.language = "sw";
  pend({block("What is 2+2?")}, "");
  const auto refused = answer_capture();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("Groq qwen/qwen3.6-27b does not support the selected output language (sw)"))
      << refused.error();
  EXPECT_EQ(pending_id(), std::nullopt);
  // Holds for the whole test: none of its three failures reached the vendor.
  EXPECT_TRUE(vendor.requests().empty());
}

TEST_F(OwnKeyAnswers, ACaptureAnswerInFlightIsCancelledAndARegenerationIsNot) {
  use(kVisionModel);
  // Replies wait until the gate opens (or a minute passes, should the test fail first).
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  // Shared because the handler keeps its own copy, which may still be in use on the server's side
  // when the test body leaves its scope.
  auto gate = std::make_shared<Gate>();
  vendor.on("POST", kChatPath, [gate](const RecordedRequest&) {
    std::unique_lock lock(gate->mutex);
    gate->opened.wait_for(lock, 60s, [&] { return gate->open; });
    return chat(answer("ok", " Spaced "));
  });
  pend({block("What is 2+2?")}, "");
  auto capture = async::spawn_joinable(runtime, autopilot_answer_capture(context, sink(), "cap-1", "p1", {}));
  // Waiting for the request to arrive makes sure that the cancellation hits an answer in flight
  // and not one that has yet to start.
  ASSERT_TRUE(test_support::eventually([&] { return vendor.requests().size() == 1; }));
  EXPECT_TRUE(context.store->running_analysis()->cancel());
  EXPECT_EQ(error_of(async::block_on(runtime, capture.join(), 60s)), "Analysis was cancelled");

  auto first = async::spawn_joinable(runtime, autopilot_regenerate_answer(context, "p1", {" What is 2+2? "}, {}, sink()));
  ASSERT_TRUE(test_support::eventually([&] { return vendor.requests().size() == 2; }));
  // The regeneration's request is waiting at the gate, yet there is nothing to cancel: a
  // regeneration does not register itself as the running analysis.
  EXPECT_FALSE(context.store->running_analysis()->cancel());
  {
    std::lock_guard lock(gate->mutex);
    // Set under the mutex so that a handler cannot test the flag, miss the change and then sleep
    // through the notification.
    gate->open = true;
  }
  gate->opened.notify_all();
  const auto regenerated = async::block_on(runtime, first.join(), 60s);
  ASSERT_TRUE(regenerated.ok()) << regenerated.error();
  const auto again = regenerate({"Why?"});
  ASSERT_TRUE(again.ok()) << again.error();

  // A new version 4 id each time; the note title as the model wrote it; never an image.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(regenerated->capture_id, v4)) << regenerated->capture_id;
  EXPECT_TRUE(std::regex_match(again->capture_id, v4)) << again->capture_id;
  EXPECT_NE(regenerated->capture_id, again->capture_id);
  EXPECT_EQ(regenerated->note_title, " Spaced ");
  // This test's handler waits in real time but does not advance the manual clock, so the measured
  // duration is zero.
  EXPECT_EQ(regenerated->generation_ms, 0u);

  const std::vector<json::Value> sent = bodies();
  ASSERT_EQ(sent.size(), 3u);
  // Index 0 is the cancelled capture's request and index 1 the first regeneration, whose question
  // keeps its outer spaces in the prompt.
  const std::string prompt = user_text(sent[1]);
  EXPECT_TRUE(prompt.starts_with("Analyze the OCR layout below without an attached screenshot.")) << prompt;
  EXPECT_NE(prompt.find("This OCR comes from a user-selected region."), std::string::npos);
  EXPECT_NE(prompt.find(R"(<ocr_blocks>[{"text":" What is 2+2? ","confidence":1.0,"box":[0.0,0.0,1.0,1.0]}])"),
            std::string::npos)
      << prompt;
  for (const json::Value& body : sent) EXPECT_FALSE(carries_image(body));
  const auto requests = host->events_of("ai_request");
  ASSERT_EQ(requests.size(), 2u) << "the cancelled request was dropped without an event";
  EXPECT_EQ(requests[0].at("stage"), "regenerate");
  EXPECT_EQ(requests[0].at("operationId"), regenerated->capture_id);
  EXPECT_TRUE(host->events_of("capture_analysis").empty());
  EXPECT_EQ(pending_id(), std::nullopt) << "the cancelled answer had taken the capture";
}

TEST_F(OwnKeyAnswers, ARegenerationRetriesOnceUnderItsOwnStageAndLeavesThePendingCapture) {
  use(kVisionModel);
  pend({block("What is 2+2?")}, "PNG");
  // Neither reply is a usable answer: the first object has no fields, and the second is an array.
  // That uses up the first attempt and its retry.
  script({chat("{}"), chat("[]")});
  const auto failed = regenerate({"What is 2+2?"});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("Groq returned invalid structured capture data: ")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with(". The provider also failed the automatic validation retry")) << failed.error();
  EXPECT_EQ(stages(), (std::vector<std::string>{"regenerate", "regenerate_validation_retry"}));
  // A regeneration works from the questions alone, so even a failed one leaves the waiting capture
  // to be answered.
  EXPECT_EQ(pending_id(), "cap-1");
}

TEST(RegenerationOcr, OneWholeImageBlockPerQuestion) {
  // The questions pose as recognized text with full confidence, in the box of the whole image, and
  // " b " keeps its spaces. Trimming matters only for deciding whether a question is blank, as the
  // tab below shows.
  EXPECT_EQ(regeneration_ocr({"A?", " b "}).value(),
            R"([{"text":"A?","confidence":1.0,"box":[0.0,0.0,1.0,1.0]},{"text":" b ","confidence":1.0,"box":[0.0,0.0,1.0,1.0]}])");
  EXPECT_EQ(regeneration_ocr({}).error(), "INVALID_REGENERATION_QUESTIONS");
  EXPECT_EQ(regeneration_ocr({"A?", "\t"}).error(), "INVALID_REGENERATION_QUESTIONS");
}

}  // namespace
}  // namespace kestro::capture_answers
