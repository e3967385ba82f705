/*
 * Runs whole completion requests against a loopback server that plays the vendors, and checks the
 * answer, the messages sent to the page and the event recorded for each exchange. The fixture
 * points all vendor hosts at that one server and collects progress and events under a mutex, since
 * the callbacks may run on the runtime's threads. A test registers a reply for a path, runs the
 * request, then reads what was collected. Tests that depend on pacing or on the grace after a
 * finish reason use timers moved by hand, so they need no real waiting for those.
 */
#include "src/capture_answers/completion_transport.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/async/timers.h"
#include "base/json/value.h"
#include "base/time/clock.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_vendor_streams.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_pki.h"

namespace kestro::capture_answers {
namespace {

using ai::AiProvider;
using namespace std::chrono_literals;
using test_support::LoopbackServer;
using test_support::Part;
using test_support::Reply;

// Effort and token budget can each lengthen the limit. With effort "low", 2000 tokens give 90
// seconds and 2001 give 180; 8000 still give 180, and 8001 with "none" give 300. "high" gives 300
// even for 10 tokens. Effort names are case-sensitive, so "Medium" falls back to 90.
TEST(CompletionTimeout, GrowsWithEffortAndBudget) {
  struct Case {
    std::string_view effort;
    std::uint32_t tokens;
    int seconds;
  };
  const Case cases[] = {{"medium", 1000, 180}, {"low", 2001, 180}, {"low", 2000, 90},  {"high", 10, 300},
                        {"none", 8001, 300},   {"low", 8000, 180}, {"Medium", 100, 90}, {"", 0, 90}};
  for (const Case& c : cases) {
    EXPECT_EQ(completion_timeout(c.effort, c.tokens).count(), c.seconds) << c.effort << " " << c.tokens;
  }
}

std::string sse(std::string_view data) { return test_support::sse_event(data); }

// Holds one vendor server, one runtime and the collected output of a test. The helpers that read
// the collected output take the mutex themselves, and it is not recursive, so a test must not call
// them while holding the lock.
class CompletionExchange : public ::testing::Test {
 protected:
  explicit CompletionExchange(async::RuntimeOptions runtime_options = {}) : runtime(std::move(runtime_options)) {
    http::ClientOptions options;
    // The server presents a certificate from the test authority, so the client has to be told to
    // trust it.
    options.trusted_ca_pem = test_support::test_pki().ca_pem;
    transport.client = http::client_for(options).value();
    // With a single origin for the four vendors, the request path is what tells them apart: Groq's
    // starts with /openai, Gemini's with /v1beta.
    transport.hosts = ai::VendorHosts{vendor.origin(), vendor.origin(), vendor.origin(), vendor.origin()};
    transport.record = [this](json::Value event) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    };
  }

  // The progress callback is what asks for a stream: with it the body carries "stream": true,
  // without it the key is absent. There is no separate flag to set.
  CompletionInputs inputs(AiProvider provider, std::string model, bool stream) {
    CompletionInputs in;
    in.provider.provider = provider;
    in.provider.model = std::move(model);
    in.provider.key = "sk-test";
    in.system_prompt = "SYS";
    in.user_prompt = "USER";
    in.reasoning_effort = "low";
    in.operation_id = "op-1";
    in.stage = "attempt-1";
    in.max_output_tokens = 500;
    if (stream) {
      in.progress = [this](const CaptureProgress& message) {
        std::lock_guard lock(mutex);
        progress.push_back(message.to_json());
      };
    }
    return in;
  }

  Result<std::string> complete(CompletionInputs in) {
    return async::block_on(runtime, create_ai_completion(transport, std::move(in)), 60s);
  }

  // Returns a null value when nothing was recorded, because front() on an empty vector is
  // undefined. The count check has by then already failed the test.
  json::Value only_event() {
    std::lock_guard lock(mutex);
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? json::Value() : events.front();
  }

  // Gives "[]" when the page was sent nothing, which tells that apart from a lone reset with empty
  // text.
  std::string progress_texts() {
    std::lock_guard lock(mutex);
    return json::write_compact(json::Value(progress));
  }

  // The text the page shows after every message: the first starts over, the others add to it.
  std::string shown_text() {
    std::lock_guard lock(mutex);
    std::string shown;
    for (std::size_t i = 0; i < progress.size(); ++i) {
      EXPECT_EQ(progress[i]["reset"], i == 0) << i;
      shown += progress[i]["text"].get<std::string>();
    }
    return shown;
  }

  // Members are built in this order. The transport keeps a pointer to the clock, so the clock has
  // to stay declared above it.
  LoopbackServer vendor;
  async::Runtime runtime;
  time::ManualClock clock;
  // The client and hosts given here are replaced in the constructor body before any test runs.
  CompletionTransport transport{http::client_for({}).value(), ai::VendorHosts::deployed(), {}, &clock};
  std::mutex mutex;
  std::vector<json::Value> events;
  std::vector<json::Value> progress;
};

// Covers the unstreamed road from end to end: the request as the server saw it, the trimmed
// answer, and the full event.
TEST_F(CompletionExchange, AWholeChatReplyIsReadAndRecorded) {
  vendor.on("POST", "/openai/v1/chat/completions",
            Reply::json(200, R"({"model":"qwen/qwen3.6-27b-0412","service_tier":"on_demand",)"
                             R"("choices":[{"message":{"content":"  The answer.\n"}}],)"
                             R"("usage":{"prompt_tokens":12,"prompt_tokens_details":{"cached_tokens":4},)"
                             R"("completion_tokens":7,"completion_tokens_details":{"reasoning_tokens":-1},"total_tokens":19}})"));
  // The reply holds "  The answer.\n"; the white space at both ends is removed.
  ASSERT_EQ(complete(inputs(AiProvider::kGroq, "qwen/qwen3.6-27b", false)).value(), "The answer.");

  const auto requests = vendor.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(json::parse(requests[0].body)->contains("stream"), false);

  const json::Value event = only_event();
  std::vector<std::string> keys;
  for (const auto& item : event.items()) keys.push_back(item.key());
  // The list is compared in order, so adding, dropping or moving an event key fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schemaVersion", "eventType", "timestampUnixMs", "operationId", "stage", "outcome", "provider",
                      "api", "requestedModel", "resolvedModel", "requestBytes", "responseBytes", "headersMs", "bodyMs",
                      "totalMs", "status", "serviceTier", "imageDetail", "promptTokens", "cachedPromptTokens",
                      "cacheWriteTokens", "completionTokens", "reasoningTokens", "totalTokens"}));
  // The injected clock stands still: its wall time, and no time spent.
  EXPECT_EQ(event["timestampUnixMs"], 1'700'000'000'000u);
  EXPECT_EQ(json::write_compact(json::Value{event["headersMs"], event["bodyMs"], event["totalMs"]}), "[0,0,0]");
  EXPECT_EQ(event["outcome"], "success");
  EXPECT_EQ(event["operationId"], "op-1");
  EXPECT_EQ(event["stage"], "attempt-1");
  EXPECT_EQ(event["api"], "chat_completions");
  EXPECT_EQ(event["resolvedModel"], "qwen/qwen3.6-27b-0412");
  EXPECT_EQ(event["serviceTier"], "on_demand");
  EXPECT_EQ(event["imageDetail"], nullptr);
  EXPECT_EQ(event["requestBytes"], requests[0].body.size());
  EXPECT_GT(event["responseBytes"].get<std::uint64_t>(), 100u);
  EXPECT_EQ(event["status"], 200);
  // Counts that cannot be used become 0: the vendor reports -1 reasoning tokens and does not
  // mention cache writes at all.
  EXPECT_EQ(json::write_compact(json::Value{event["promptTokens"], event["cachedPromptTokens"], event["cacheWriteTokens"],
                                            event["completionTokens"], event["reasoningTokens"], event["totalTokens"]}),
            "[12,4,0,7,0,19]");
  EXPECT_EQ(progress_texts(), "[]");
}

TEST_F(CompletionExchange, AStreamedChatReplyArrivesPieceByPiece) {
  // The stream the vendor's own client reads the same way (autopilot.openai_js.conformance).
  std::vector<Part> parts;
  // A delay of 0ms sends each part without a pause, so the test spends no time between events.
  for (std::string& event : test_support::chat_stream_events()) parts.push_back({0ms, std::move(event)});
  vendor.on("POST", "/openai/v1/chat/completions", Reply::event_stream(std::move(parts)));
  ASSERT_EQ(complete(inputs(AiProvider::kGroq, "qwen/qwen3.6-27b", true)).value(), "Hello");
  // The page starts over, then gets the text in order (in as many messages as the pacing makes).
  EXPECT_EQ(shown_text(), "Hello");
  const json::Value body = json::parse(vendor.requests().at(0).body).value();
  EXPECT_EQ(body["stream"], true);
  // Without this option a chat stream does not report usage, and the event's totalTokens below
  // would have nothing to come from.
  EXPECT_EQ(json::write_compact(body["stream_options"]), R"({"include_usage":true})");
  const json::Value event = only_event();
  EXPECT_EQ(event["outcome"], "success");
  EXPECT_EQ(event["resolvedModel"], "m-1");
  EXPECT_EQ(event["totalTokens"], 5);
}

TEST_F(CompletionExchange, ResponsesAndInteractionsStreams) {
  // The first event has an "event:" line and the others do not, so the kind has to be read from
  // the type inside the data.
  vendor.on("POST", "/v1/responses",
            Reply::event_stream({{0ms, "event: response.output_text.delta\n" +
                                           sse(R"({"type":"response.output_text.delta","delta":"Re"})")},
                                 {0ms, sse(R"({"type":"response.output_text.delta","delta":"ply"})")},
                                 {0ms, sse(R"({"type":"response.completed","response":{"model":"gpt-5.6-mini",)"
                                           R"("usage":{"input_tokens":9,"output_tokens_details":{"reasoning_tokens":2}}}})")}}));
  ASSERT_EQ(complete(inputs(AiProvider::kOpenAi, "gpt-5.6-mini", true)).value(), "Reply");
  // The delta of type "thought" must not reach the answer: the result is "Gem", not "Gemhmm".
  vendor.on("POST", "/v1beta/interactions",
            Reply::event_stream({{0ms, sse(R"({"event_type":"step.delta","delta":{"type":"text","text":"Gem"}})")},
                                 {0ms, sse(R"({"event_type":"step.delta","delta":{"type":"thought","text":"hmm"}})")},
                                 {0ms, sse(R"({"event_type":"interaction.completed","interaction":{"status":"completed",)"
                                           R"("usage":{"total_input_tokens":4,"total_thought_tokens":3}}})")}}));
  ASSERT_EQ(complete(inputs(AiProvider::kGemini, "gemini-2.5-flash", true)).value(), "Gem");
  // The server keeps the requests of the whole test, so index 1 is the Gemini one. Its key travels
  // in its own header, and no bearer header may go with it.
  EXPECT_EQ(vendor.requests().at(1).header("x-goog-api-key"), "sk-test");
  EXPECT_EQ(vendor.requests().at(1).header("authorization"), std::nullopt);

  std::lock_guard lock(mutex);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["api"], "responses");
  // inputs() attaches no image, so this value goes with the API and not with a picture; the chat
  // event above has null here.
  EXPECT_EQ(events[0]["imageDetail"], "high");
  // Each API names its counts differently. input_tokens and total_input_tokens both end up as
  // promptTokens, and total_thought_tokens as reasoningTokens.
  EXPECT_EQ(events[0]["promptTokens"], 9);
  EXPECT_EQ(events[0]["reasoningTokens"], 2);
  EXPECT_EQ(events[1]["api"], "gemini_interactions");
  EXPECT_EQ(events[1]["promptTokens"], 4);
  EXPECT_EQ(events[1]["reasoningTokens"], 3);
}

// A vendor that keeps the connection open after the end of its stream: the answer is taken at the
// end, without waiting for the rest.
TEST_F(CompletionExchange, AStreamThatStaysOpenAfterItsEndIsNotWaitedFor) {
  struct Case {
    std::string name;
    AiProvider provider;
    std::string model;
    std::string path;
    std::vector<std::string> events;
    std::string answer;
    int total_tokens;
  };
  // Left open after the comma on purpose: the case below appends the usage and the closing brace.
  const std::string chunk = R"({"model":"m-1","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":"stop"}],)";
  // Each API has its own end mark. For chat completions it is [DONE], or a finish reason in an
  // event that also carries usage, since nothing more is then needed.
  const std::vector<Case> cases = {
      {"chat completions ended by [DONE]", AiProvider::kGroq, "qwen/qwen3.6-27b", "/openai/v1/chat/completions",
       test_support::chat_stream_events(), "Hello", 5},
      {"chat completions whose stop carries the usage", AiProvider::kGroq, "qwen/qwen3.6-27b",
       "/openai/v1/chat/completions", {sse(chunk + R"("usage":{"total_tokens":7}})")}, "Hi", 7},
      {"responses", AiProvider::kOpenAi, "gpt-5.6-mini", "/v1/responses",
       {sse(R"({"type":"response.output_text.delta","delta":"Re"})"),
        sse(R"({"type":"response.completed","response":{"usage":{"total_tokens":3}}})")},
       "Re", 3},
      {"interactions", AiProvider::kGemini, "gemini-2.5-flash", "/v1beta/interactions",
       {sse(R"({"event_type":"step.delta","delta":{"type":"text","text":"Gem"}})"),
        sse(R"({"event_type":"interaction.completed","interaction":{"status":"completed","usage":{"total_tokens":4}}})")},
       "Gem", 4},
  };
  for (const Case& c : cases) {
    std::vector<Part> parts;
    for (const std::string& event : c.events) parts.push_back({0ms, event});
    // After the end: more of the stream, ten minutes later.
    parts.push_back({10min, sse(R"({"choices":[{"delta":{"content":" late"}}]})")});
    vendor.on("POST", c.path, Reply::event_stream(std::move(parts)));
    // only_event() expects exactly one event, so the previous case's must go first.
    events.clear();
    // The late part is ten minutes away and block_on is given 60 seconds, so an exchange that
    // waited for the rest could not return the answer here. If " late" were read, the answer would
    // differ as well.
    const auto answer = complete(inputs(c.provider, c.model, true));
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
    EXPECT_EQ(*answer, c.answer) << c.name;
    const json::Value event = only_event();
    EXPECT_EQ(event["outcome"], "success") << c.name;
    EXPECT_EQ(event["totalTokens"], c.total_tokens) << c.name;
  }
}

// The same exchange on timers that move only when the test moves them.
struct ManualTimes {
  // Separate from the fixture's own clock, which stamps the events. It is declared before the
  // timers because they are constructed from it.
  time::ManualClock timer_clock;
  std::shared_ptr<async::ManualTimers> timers = std::make_shared<async::ManualTimers>(timer_clock);
};
// The base order matters. Bases are built from left to right, so the timers already exist when
// they are handed to the CompletionExchange constructor; as members of this class they would not.
class PacedExchange : public ManualTimes, public CompletionExchange {
 protected:
  PacedExchange() : CompletionExchange(async::RuntimeOptions{.async_threads = 2, .timers = timers}) {}

  std::size_t message_count() {
    std::lock_guard lock(mutex);
    return progress.size();
  }
};

// A flood of one-letter deltas reaches the page as the cloud road's do: the first at once, then
// one message per interval with all the text since the previous one. Here the interval never
// passes, so the rest comes in one message at the end; the text and its order are the vendor's.
TEST_F(PacedExchange, AFloodOfDeltasReachesThePageCoalescedWithTheSameText) {
  std::string body;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    // The letters run from a to z and start again at 26, so a lost, repeated or swapped delta
    // changes the text.
    const std::string letter(1, static_cast<char>('a' + i % 26));
    body += sse(R"({"choices":[{"index":0,"delta":{"content":")" + letter + R"("}}]})");
    expected += letter;
  }
  body += sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"total_tokens":9}})");
  // The body is halved by bytes without regard to event borders, so the cut may fall inside an
  // event and the reader has to join the pieces.
  vendor.on("POST", "/openai/v1/chat/completions", Reply::event_stream({{0ms, body.substr(0, body.size() / 2)},
                                                                         {0ms, body.substr(body.size() / 2)}}));
  auto request = async::spawn_joinable(runtime, create_ai_completion(transport, inputs(AiProvider::kGroq, "m", true)));
  ASSERT_TRUE(test_support::eventually([&] { return request.is_finished(); }));
  const auto answer = async::block_on(runtime, request.join(), 60s);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, expected);
  // One message starts the page over, one brings the first text at once, and one brings all the
  // rest at the end. More than three would mean that deltas were passed on without waiting for the
  // interval.
  EXPECT_EQ(message_count(), 3u);
  EXPECT_EQ(shown_text(), expected);
  EXPECT_EQ(only_event()["outcome"], "success");
}

// A chat stream that has given its finish reason but neither the usage nor "[DONE]", and stays
// open: its end is the next event, or a short grace after the finish reason when none comes. The
// answer is kept either way.
TEST_F(PacedExchange, AFinishReasonEndsTheStreamAtTheNextEventOrAfterAShortGrace) {
  // Carries the last text and the finish reason together but no usage, so the answer is complete
  // while the stream is not yet known to be over.
  const std::string stop = sse(R"({"model":"m-1","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":"stop"}]})");
  struct Case {
    std::string name;
    std::vector<std::string> events;  // sent at once; then nothing for ten minutes
    bool waits_for_grace;
  };
  // The ping is a comment line in the event stream format and not an event, so it does not end the
  // wait. The last case has an event with empty choices and no usage, and that is enough to end
  // it.
  const Case cases[] = {
      {"nothing after the finish reason", {stop}, true},
      {"a keep-alive after the finish reason", {stop, ": ping\n\n"}, true},
      {"an event without usage after the finish reason", {stop, sse(R"({"model":"m-1","choices":[]})")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Part> parts;
    for (const std::string& event : c.events) parts.push_back({0ms, event});
    parts.push_back({10min, sse(R"({"choices":[{"delta":{"content":" late"}}]})")});
    vendor.on("POST", "/openai/v1/chat/completions", Reply::event_stream(std::move(parts)));
    {
      // Both lists are emptied, since only_event() wants a single event and shown_text() wants the
      // reset at index 0 alone. The block releases the lock before the request starts, because the
      // callbacks need it.
      std::lock_guard lock(mutex);
      events.clear();
      progress.clear();
    }
    auto request = async::spawn_joinable(runtime, create_ai_completion(transport, inputs(AiProvider::kGroq, "m", true)));
    if (c.waits_for_grace) {
      // The only timer is the grace's: the text was sent at once, so the pacer holds nothing.
      ASSERT_TRUE(timers->wait_for_pending(1));
      EXPECT_FALSE(request.is_finished());
      // Stops one millisecond short of the grace and then takes the last step, so the limit is
      // checked from both sides.
      timers->advance(kFinishGrace - 1ms);
      EXPECT_FALSE(request.is_finished());
      timers->advance(1ms);
    }
    // In the case that does not wait for the grace, nobody moves the timers, so the request can
    // finish only because of the next event.
    ASSERT_TRUE(test_support::eventually([&] { return request.is_finished(); }));
    const auto answer = async::block_on(runtime, request.join(), 60s);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "Hi");
    EXPECT_EQ(shown_text(), "Hi");
    EXPECT_EQ(only_event()["outcome"], "success");
  }
}

// Runs each way an exchange can fail after the vendor has replied, and checks the sentence shown
// to the user together with the outcome recorded. The two are separate: several sentences share
// the outcome response_read_error.
TEST_F(CompletionExchange, EveryFailureIsOneSentenceAndOneEvent) {
  struct Case {
    std::string name;
    Reply reply;
    bool stream;
    // Empty when the sentence ends in a parser's own wording; then just its beginning is checked.
    std::string error;
    std::string outcome;
  };
  const std::string read_failure = "Could not read the Groq response: ";
  // An error status is handled before the content type, so a 429 marked as an event stream is
  // still read as a body with a message. The message is taken from the JSON error when there is
  // one, otherwise from the text itself. A code without a known name, such as 599, gets a
  // placeholder in its place.
  const std::vector<Case> cases = {
      {"stopped for length", Reply::event_stream({{0ms, sse(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"length"}]})")}}),
       true, read_failure + "Capture generation stopped: length", "response_read_error"},
      {"no completion", Reply::event_stream({{0ms, sse(R"({"choices":[{"delta":{"content":"a"}}]})")}}), true,
       read_failure + "Capture response stream ended before completion", "response_read_error"},
      {"failure event", Reply::event_stream({{0ms, sse(R"({"error":{"message":"overloaded"}})")}}), true,
       read_failure + "Capture generation failed or was incomplete", "response_read_error"},
      {"event data not JSON", Reply::event_stream({{0ms, sse("{oops")}}), true, "", "response_read_error"},
      {"error status with a message", Reply::json(401, R"({"error":{"message":"Invalid API Key"}})"), true,
       "Groq API returned 401 Unauthorized: Invalid API Key", "http_error"},
      {"error status on an event stream is read whole",
       Reply::text(429, R"({"error":{"message":"slow down"}})", "text/event-stream"), true,
       "Groq API returned 429 Too Many Requests: slow down", "http_error"},
      {"error status with a text body", Reply::text(503, "upstream down"), false,
       "Groq API returned 503 Service Unavailable: upstream down", "http_error"},
      {"unknown status", Reply::text(599, "odd"), false, "Groq API returned 599 <unknown status code>: odd", "http_error"},
      {"not JSON", Reply::text(200, "<html>"), false, "", "invalid_json"},
      {"only white space", Reply::json(200, R"({"choices":[{"message":{"content":" \n "}}],"usage":{"total_tokens":8}})"),
       false, "Groq returned an empty answer", "empty_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vendor.on("POST", "/openai/v1/chat/completions", c.reply);
    {
      std::lock_guard lock(mutex);
      events.clear();
    }
    const auto result = complete(inputs(AiProvider::kGroq, "qwen/qwen3.6-27b", c.stream));
    ASSERT_EQ(result.ok(), false);
    ASSERT_FALSE(result.ok());
    if (c.error.empty()) {
      EXPECT_TRUE(result.error().starts_with(c.outcome == "invalid_json" ? "Groq returned an unexpected response: "
                                                                         : read_failure))
          << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
    const json::Value event = only_event();
    EXPECT_EQ(event["outcome"], c.outcome);
    // The usage is recorded even though the answer is empty, because the reply itself was read and
    // parsed.
    if (c.outcome == "empty_response") {
      EXPECT_EQ(event["totalTokens"], 8);
    }
    // A stream that fails while being read records 0 bytes, even when some of its events had
    // already arrived.
    if (c.outcome == "response_read_error") {
      EXPECT_EQ(event["responseBytes"], 0);
    }
  }
}

// The reply's content type decides how it is read, not what was asked for. The page gets the reset
// but no text message, as the answer comes back whole from the call.
TEST_F(CompletionExchange, AJsonReplyToAStreamedRequestIsReadWhole) {
  vendor.on("POST", "/openai/v1/chat/completions", Reply::json(200, R"({"choices":[{"message":{"content":"Whole"}}]})"));
  ASSERT_EQ(complete(inputs(AiProvider::kGroq, "qwen/qwen3.6-27b", true)).value(), "Whole");
  EXPECT_EQ(progress_texts(), R"([{"text":"","reset":true}])");
}

TEST_F(CompletionExchange, AStreamMayHoldExactlyEightMebibytes) {
  const std::string events = sse(R"({"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})");
  // Builds a stream of exactly the given size, so the limit can be tested to the byte.
  const auto stream_of = [&](std::size_t total) {
    // A comment line pads the stream to its size; readers skip comments.
    const std::size_t padding = total - events.size() - 2;
    // The colon and the line feed are the 2 subtracted above: 1 + padding + 1 + the event's length
    // gives the total. The event is cut after 10 bytes so that it also spans two parts.
    return Reply::event_stream({{0ms, ":" + std::string(padding, 'x') + "\n"}, {0ms, events.substr(0, 10)},
                                {0ms, events.substr(10)}});
  };
  vendor.on("POST", "/openai/v1/chat/completions", stream_of(kCaptureStreamLimit));
  const auto exact = complete(inputs(AiProvider::kGroq, "qwen/qwen3.6-27b", true));
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact.value(), "ok");
  // A single byte more fails the whole request, although the padding is a comment and the answer
  // would be the same.
  vendor.on("POST", "/openai/v1/chat/completions", stream_of(kCaptureStreamLimit + 1));
  EXPECT_EQ(complete(inputs(AiProvider::kGroq, "qwen/qwen3.6-27b", true)).error(),
            "Could not read the Groq response: Capture response exceeded the stream limit");
}

TEST_F(CompletionExchange, NoReplyIsATimeOutOrANetworkError) {
  Reply slow = Reply::json(200, "{}");
  // The server holds its reply for 30 seconds against a limit of 300ms, so the request times out
  // before any status arrives.
  slow.head_delay = 30s;
  vendor.on("POST", "/openai/v1/chat/completions", slow);
  // send_ai_completion is called directly here because it takes the time limit as an argument.
  const ai::ResolvedAiProvider groq{"sk-test", "qwen/qwen3.6-27b", std::nullopt, AiProvider::kGroq, false};
  const auto timed_out = async::block_on(
      runtime,
      send_ai_completion(transport, groq, CompletionApi::kChatCompletions, json::Value::object(), 300ms, "op", "s", {}),
      60s);
  EXPECT_EQ(timed_out.error(), "Groq took too long to respond. Try again.");
  EXPECT_EQ(only_event()["outcome"], "timeout");

  events.clear();
  LoopbackServer closed;
  // The origin is read while the server is running and the server is stopped afterwards, which
  // leaves an address where nobody listens.
  transport.hosts.groq = closed.origin();
  closed.stop();
  const auto unreachable = async::block_on(
      runtime,
      send_ai_completion(transport, groq, CompletionApi::kChatCompletions, json::Value::object(), 5s, "op", "s", {}),
      60s);
  EXPECT_TRUE(unreachable.error().starts_with("Could not reach the Groq API: ")) << unreachable.error();
  const json::Value event = only_event();
  EXPECT_EQ(event["outcome"], "network_error");
  // No reply came, so there is no status to record and 0 stands in its place. The total time is 0
  // because the injected clock does not move.
  EXPECT_EQ(event["status"], 0);
  EXPECT_EQ(event["totalMs"], 0);
}

TEST_F(CompletionExchange, AnAbandonedRequestWritesNoEvent) {
  // Abandoned while the vendor has not answered yet, and while its stream is under way (the user's
  // cancel, or the application's exit).
  Reply slow = Reply::json(200, R"({"choices":[{"message":{"content":"late"}}]})");
  slow.head_delay = 30s;
  const std::vector<std::string> chat = test_support::chat_stream_events();
  // The third event comes 30 seconds after the second, which leaves the stream half read when the
  // cancel arrives.
  const Reply streaming = Reply::event_stream({{0ms, chat[0]}, {0ms, chat[1]}, {30s, chat[2]}});
  struct Case {
    const char* name;
    Reply reply;
    bool stream;
    // What the page has been sent before the cancel.
    std::string progress;
  };
  // The progress list is not cleared between cases. This works because the first case sends the
  // page nothing; a case placed after "mid-stream" would start with its messages still there.
  const Case cases[] = {{"no answer yet", slow, false, "[]"},
                        {"mid-stream", streaming, true, R"([{"text":"","reset":true},{"text":"","reset":false},)"
                                                        R"({"text":"Hel","reset":false}])"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vendor.on("POST", "/openai/v1/chat/completions", c.reply);
    // The server's list keeps growing over the cases, so the new request is recognised by the
    // count going up by one.
    const std::size_t requests = vendor.requests().size();
    auto request = async::spawn_joinable(runtime, create_ai_completion(transport, inputs(AiProvider::kGroq, "m", c.stream)));
    // Waits until the request has reached the server and the page has exactly the expected
    // messages, so that the cancel falls at the intended moment and not before the exchange has
    // begun.
    ASSERT_TRUE(test_support::eventually(
        [&] { return vendor.requests().size() == requests + 1 && progress_texts() == c.progress; }));
    request.cancel();
    // The task is joined before the events are read, so its cancellation has been carried through
    // by then.
    const auto joined = async::block_on(runtime, request.join(), 60s);
    EXPECT_FALSE(joined.ok());
    std::lock_guard lock(mutex);
    EXPECT_TRUE(events.empty()) << json::Value(events).dump();
  }
}

// Checks the same rule as the request body test, but on what the server receives: one content part
// for the text-only model, two for the model that takes images.
TEST_F(CompletionExchange, ATextOnlyModelIsSentNoImage) {
  vendor.on("POST", "/openai/v1/chat/completions", Reply::json(200, R"({"choices":[{"message":{"content":"a"}}]})"));
  CompletionInputs small = inputs(AiProvider::kGroq, "openai/gpt-oss-20b", false);
  small.image = std::string("PNG");
  ASSERT_TRUE(complete(small).ok());
  CompletionInputs other = inputs(AiProvider::kGroq, "qwen/qwen3.6-27b", false);
  other.image = std::string("PNG");
  ASSERT_TRUE(complete(other).ok());
  const auto requests = vendor.requests();
  EXPECT_EQ(json::parse(requests.at(0).body).value()["messages"][1]["content"].size(), 1u);
  EXPECT_EQ(json::parse(requests.at(1).body).value()["messages"][1]["content"].size(), 2u);
}

}  // namespace
}  // namespace kestro::capture_answers
