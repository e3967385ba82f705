/*
 * Sends one prompt to a vendor's API and brings back the trimmed answer text or one sentence
 * explaining the failure. create_ai_completion settles the time-out, API and body and hands them
 * to send_ai_completion, which does the exchange. With a progress sink the reply can be read as an
 * event stream, whose reader and pacer run side by side, and is then put together into a body that
 * goes through the same parsing as an unstreamed one. An AiRequestRecord is filled along the way
 * and recorded once the outcome is known; cancelled requests leave no event.
 */
#include "src/capture_answers/completion_transport.h"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/this_coro.hpp>

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/time.h"
#include "base/codec/uuid.h"
#include "base/http/request.h"
#include "base/http/sse_parser.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "base/time/rfc3339.h"
#include "src/ai_contract/ai_provider.h"
#include "src/ai_contract/response_schema.h"
#include "src/cloud_actions/delta_pacer.h"

namespace kestro::capture_answers {
namespace {

// Whole milliseconds, cut off rather than rounded: 1.9 ms gives 1. A negative span gives 0, since
// the cast to unsigned would turn it into a huge number.
std::uint64_t ms_between(std::chrono::nanoseconds from, std::chrono::nanoseconds to) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

// A count the reply lacks, or gives as null, text, a fraction or a negative number, becomes 0, so
// odd usage data cannot fail a request that has an answer.
std::uint64_t usage_count(const json::Value& reply, const char* pointer) {
  if (!reply.is_object()) return 0;
  const json::Value::json_pointer path(pointer);
  if (!reply.contains(path)) return 0;
  const json::Value& value = reply.at(path);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return 0;
}

// A missing member and one of another type, null included, both give nullopt. The text is copied
// out, so it may outlive `value`.
std::optional<std::string> string_member(const json::Value& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The pointer leads into `value` and holds only while that lives unchanged; nullptr stands for a
// missing member or one that is no array.
const json::Value* array_member(const json::Value& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  if (found == value.end() || !found->is_array()) return nullptr;
  return &*found;
}

// An event stream: the status is 2xx, the caller wants progress and the Content-Type is visible
// ASCII beginning with "text/event-stream".
bool streams(const http::Response& response, bool wants_progress) {
  // An error status is read whole even when progress is wanted, because its body is needed in one
  // piece for the vendor's error message.
  if (!wants_progress || response.status() < 200 || response.status() > 299) return false;
  const auto type = response.header("content-type");
  return type && http::is_header_value(*type) && type->starts_with("text/event-stream");
}

std::string label_of(const ai::ResolvedAiProvider& provider) { return std::string(ai::label(provider.provider)); }

// Both the optional and the function inside it may be empty; calling an empty std::function would
// throw.
void send_progress(const std::optional<CaptureProgressSink>& progress, std::string text, bool reset) {
  if (progress && *progress) (*progress)(CaptureProgress{std::move(text), reset});
}

// Becomes the read error when the pacer ends before the reader does, and so follows "Could not
// read the ... response: ".
constexpr std::string_view kPacingEnded = "the answer's progress could not be delivered";

// What reading an event stream came to: the reply body the stream amounts to, or the failure;
// `cancelled` when the caller's cancellation (the user's cancel, the application's exit) ended it.
struct StreamRead {
  // `body` counts only when this is ok; `cancelled` is set only beside an error.
  Status status;
  std::string body;
  bool cancelled = false;
};

// Reads the event stream of `response` until it has finished or ended, its text deltas to
// `pacer`. Once a chat stream has given its finish reason, the rest of it is waited for
// kFinishGrace at most: then the answer is complete as it is.
asio::awaitable<StreamRead> read_event_stream(http::Response* response, CompletionApi api,
                                              cloud_actions::DeltaPacer* pacer, async::Timers* timers) {
  http::SseParser parser;
  CaptureStream stream;
  std::size_t received = 0;
  // Empty until the stream has completed, then an absolute deadline.
  std::optional<async::Timers::Duration> grace_ends;
  // The sink in send_ai_completion takes only the text and the reset flag from a delta, so the
  // identifier is left at its default. False means that the text adds to what was sent before.
  const auto on_delta = [pacer](std::string delta) {
    (void)pacer->add(cloud_actions::ProgressDelta{codec::Uuid(), std::move(delta), false});
  };
  // Shared by the three good endings: the grace running out, the body ending and the stream
  // reporting itself finished. A stream that cannot be made into a reply comes back as an error.
  const auto assembled = [&stream, api]() -> StreamRead {
    auto reply = stream.finish(api);
    if (!reply.ok()) return StreamRead{Err(std::move(reply).error()), {}, false};
    return StreamRead{{}, std::move(reply).value(), false};
  };
  while (true) {
    // Set once only. Moving it with each chunk would let a vendor that keeps sending hold back a
    // complete answer beyond kFinishGrace.
    if (stream.completed && !grace_ends) grace_ends = timers->now() + kFinishGrace;
    std::optional<http::HttpResult<std::optional<std::string>>> chunk_read;
    // Only a completed stream has its reads raced against the clock; before that a pause between
    // chunks must not be taken for the end.
    if (grace_ends) {
      auto reading = response->next_chunk();
      auto waiting = async::sleep_until(*timers, *grace_ends);
      auto raced = async::race(std::move(reading), std::move(waiting));
      auto winner = co_await std::move(raced);
      // Index 1 is the sleep: the grace is over, and the reply is built from what has been fed so
      // far.
      if (winner.index() == 1) co_return assembled();
      chunk_read.emplace(std::move(std::get<0>(winner)));
    } else {
      auto reading = response->next_chunk();
      chunk_read.emplace(co_await std::move(reading));
    }
    // Must be looked at before the next line moves the result away.
    const bool cancelled = !chunk_read->ok() && chunk_read->error().kind == http::ErrorKind::kCancelled;
    auto chunk = capture_stream::read(std::move(*chunk_read), received);
    if (!chunk.ok()) co_return StreamRead{Err(std::move(chunk).error()), {}, cancelled};
    // An empty optional is the end of the body. The parser is closed first, so that its error is
    // reported instead of a reply built from a broken stream.
    if (!*chunk) {
      Status finished = parser.finish();
      if (!finished.ok()) co_return StreamRead{std::move(finished), {}, false};
      co_return assembled();
    }
    Status consumed = stream.feed(parser, **chunk, api, on_delta);
    if (!consumed.ok()) co_return StreamRead{std::move(consumed), {}, false};
    // Whatever the vendor sends after the end is not read: the connection is dropped by the caller.
    if (stream.finished) co_return assembled();
  }
}

}  // namespace

// The longer of two limits wins: "medium" with 1500 tokens gives max(180, 0) = 180 s, "medium"
// with 9000 gives max(180, 300) = 300 s. The bounds are exclusive, so exactly 2000 tokens leaves
// the choice to the effort and exactly 8000 gives 180 s from the budget.
std::chrono::seconds completion_timeout(std::string_view reasoning_effort, std::uint32_t max_output_tokens) {
  using std::chrono::seconds;
  const seconds by_effort = reasoning_effort == "medium" ? seconds(180)
                            : reasoning_effort == "high" ? seconds(300)
                                                         : seconds(90);
  const seconds by_budget = max_output_tokens > 8000 ? seconds(300)
                            : max_output_tokens > 2000 ? seconds(180)
                                                       : seconds(0);
  return std::max(by_effort, by_budget);
}

std::string_view api_name(CompletionApi api) {
  switch (api) {
    case CompletionApi::kChatCompletions:
      return "chat_completions";
    case CompletionApi::kOpenAiResponses:
      return "responses";
    case CompletionApi::kGeminiInteractions:
      return "gemini_interactions";
  }
  // Reached only by a value outside the enumerators; a new enumerator needs its own case, or its
  // events would be filed under the chat API.
  return "chat_completions";
}

// Both parameters are taken by value, so they live in the coroutine's frame across the wait.
asio::awaitable<Result<std::string>> create_ai_completion(CompletionTransport transport, CompletionInputs inputs) {
  // (A text-only model is sent no image: the chat body leaves it out.)
  const std::chrono::seconds timeout = completion_timeout(inputs.reasoning_effort, inputs.max_output_tokens);
  const CompletionApi api = completion_api_for(inputs.provider);
  std::optional<std::string_view> image;
  // A view into `inputs`, not a copy of the picture; the body has to be built from it while
  // `inputs` is still whole.
  if (inputs.image) image = *inputs.image;
  const CompletionRequest request{inputs.system_prompt, inputs.user_prompt, image, inputs.max_output_tokens,
                                  inputs.reasoning_effort};
  json::Value body;
  switch (api) {
    case CompletionApi::kChatCompletions:
      body = ai_request_body(inputs.provider, request);
      break;
    case CompletionApi::kOpenAiResponses:
      body = openai_responses_request_body(inputs.provider, request);
      break;
    case CompletionApi::kGeminiInteractions:
      // The answer's schema is passed along only here; the other two builders are given just the
      // provider and the request.
      body = gemini_interactions_request_body(inputs.provider, request, ai::capture_response_schema());
      break;
  }
  // The moves out of `inputs` come last, after the body has been built from its provider and
  // prompts.
  auto sending = send_ai_completion(std::move(transport), std::move(inputs.provider), api, std::move(body), timeout,
                                    std::move(inputs.operation_id), std::move(inputs.stage), std::move(inputs.progress));
  auto sent = co_await std::move(sending);
  co_return sent;
}

// Unless the request is cancelled, each way out after the send records exactly one event, with
// `outcome` set just before. A new early return has to do the same.
asio::awaitable<Result<std::string>> send_ai_completion(CompletionTransport transport, ai::ResolvedAiProvider provider,
                                                        CompletionApi api, json::Value body,
                                                        std::chrono::milliseconds timeout, std::string operation_id,
                                                        std::string stage,
                                                        std::optional<CaptureProgressSink> progress) {
  const std::string label = label_of(provider);
  const bool wants_progress = progress.has_value() && *progress;
  if (wants_progress) {
    // Has to happen before the body is serialized below, or the vendor would answer in one piece.
    body["stream"] = true;
    // A chat stream carries token counts only when asked to; without this the recorded usage would
    // be zeros.
    if (api == CompletionApi::kChatCompletions) body["stream_options"] = json::Value{{"include_usage", true}};
    // An empty text with the reset flag goes out before the request, and so ahead of this
    // attempt's deltas.
    send_progress(progress, "", true);
  }

  // Filled step by step. What a failed request never reached keeps its default: after a network
  // error the status, body time and total time are all 0.
  AiRequestRecord record;
  record.provider = provider.provider;
  record.api = api;
  record.requested_model = provider.model;
  record.operation_id = std::move(operation_id);
  record.stage = std::move(stage);
  http::Request request;
  request.method = "POST";
  request.url = completion_endpoint(api, provider, transport.hosts);
  request.body = json::write_compact(body);
  // Measured now, because the request is moved into the client below.
  record.request_bytes = request.body.size();
  request.headers.emplace_back("Content-Type", "application/json");
  // The Gemini API takes its key in a header of its own, the others as a bearer token.
  if (api == CompletionApi::kGeminiInteractions) {
    request.headers.emplace_back("x-goog-api-key", provider.key);
  } else {
    request.headers.emplace_back("Authorization", "Bearer " + provider.key);
  }
  request.timeout = timeout;

  // Durations come from the monotonic clock, which a change of the system time cannot disturb; the
  // wall clock serves only for the event's timestamp.
  const std::chrono::nanoseconds started = transport.clock->monotonic();
  auto sending = transport.client.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent.ok()) {
    const http::Error& error = sent.error();
    // Checked before anything is recorded: the caller gave up, so no event is written and the
    // message goes back without the vendor's name.
    if (error.kind == http::ErrorKind::kCancelled) co_return Err(error.message);
    // No headers arrived here, so this is the time until the failure.
    record.headers_ms = ms_between(started, transport.clock->monotonic());
    const bool timed_out = error.kind == http::ErrorKind::kTimeout;
    record.outcome = timed_out ? "timeout" : "network_error";
    record_ai_request(transport, record);
    if (timed_out) co_return Err(label + " took too long to respond. Try again.");
    co_return Err("Could not reach the " + label + " API: " + error.message);
  }
  // Kept in an optional so that the connection can be let go before the reply is parsed.
  std::optional<http::Response> response(std::move(sent).value());
  const std::chrono::nanoseconds headers_at = transport.clock->monotonic();
  record.headers_ms = ms_between(started, headers_at);
  record.status = response->status();

  std::string reply_body;
  Status read_status;
  // A read the caller's cancellation ended (the user's cancel, the application's exit) is no
  // failure of the vendor's: like a cancelled send, it is not recorded.
  bool read_cancelled = false;
  if (streams(*response, wants_progress)) {
    // The text goes to the page coalesced, as the cloud road's does.
    async::Timers& timers = async::runtime_of(co_await asio::this_coro::executor).timers();
    // Refers to `progress` in this coroutine's frame, and the pacer in turn holds a pointer to
    // this sink; both stay alive because the race is awaited within this block. Messages other
    // than text deltas are dropped.
    const cloud_actions::ProgressSink sink = [&progress](const cloud_actions::ActionProgress& message) -> Status {
      if (const auto* delta = std::get_if<cloud_actions::ProgressDelta>(&message)) {
        send_progress(progress, delta->text, delta->reset);
      }
      return {};
    };
    cloud_actions::DeltaPacer pacer(timers, &sink);
    auto reading = read_event_stream(&*response, api, &pacer, &timers);
    auto pacing = pacer.run();
    // The reader fills the pacer while the pacer's own loop sends, so neither may be awaited
    // alone. The order matters: index 0 below is the reader.
    auto raced = async::race(std::move(reading), std::move(pacing));
    auto winner = co_await std::move(raced);
    // The pacer ends only when a message finds no receiver, which the page's sink never reports.
    StreamRead read = winner.index() == 0 ? std::move(std::get<0>(winner))
                                          : StreamRead{Err(std::string(kPacingEnded)), {}, false};
    read_cancelled = read.cancelled;
    // The race ends with the reader, when the pacer may still hold text. It is sent now, after a
    // failed read too, but not once the caller has cancelled.
    if (!read_cancelled) (void)pacer.flush();
    read_status = std::move(read.status);
    reply_body = std::move(read.body);
  } else {
    // Also the road of an event stream that does not qualify for streaming; the limit bounds the
    // memory one reply can take.
    auto reading = response->read_all(kCaptureStreamLimit);
    auto read = co_await std::move(reading);
    if (read.ok()) {
      // Invalid UTF-8 does not fail the request at this point; the conversion always yields text
      // for the JSON parser.
      reply_body = text::to_utf8_lossy(*read);
    } else if (read.error().kind == http::ErrorKind::kBodyTooLarge) {
      read_status = Err("Capture response exceeded the stream limit");
    } else {
      // Read before the error is moved out on the next line.
      read_cancelled = read.error().kind == http::ErrorKind::kCancelled;
      read_status = Err(std::move(read).error().message);
    }
  }
  const std::chrono::nanoseconds ended = transport.clock->monotonic();
  // The reply has been read as far as it is wanted; the connection goes with it.
  response.reset();
  // With headers after 400 ms and the end of the body at 1900 ms, the event shows 400, 1500 and
  // 1900. The body time of a stream includes any grace spent waiting.
  record.body_ms = ms_between(headers_at, ended);
  record.total_ms = ms_between(started, ended);
  if (!read_status.ok()) {
    if (!read_cancelled) {
      record.outcome = "response_read_error";
      record_ai_request(transport, record);
    }
    co_return Err("Could not read the " + label + " response: " + read_status.error());
  }
  // For a stream this is the size of the assembled body, not of the bytes that came over the wire.
  record.response_bytes = reply_body.size();

  const int status = record.status;
  // Judged only after the body has been read, since that is where the vendor explains the error.
  if (status < 200 || status > 299) {
    record.outcome = "http_error";
    record_ai_request(transport, record);
    std::string status_text = ai::status_line(status);
    // A status line that is just the number has no reason phrase, so 599 would read "599 <unknown
    // status code>".
    if (status_text == std::to_string(status)) status_text += " <unknown status code>";
    co_return Err(label + " API returned " + status_text + ": " + ai::vendor_error_message(reply_body));
  }
  auto parsed = json::parse(reply_body);
  if (!parsed.ok()) {
    record.outcome = "invalid_json";
    record_ai_request(transport, record);
    co_return Err(label + " returned an unexpected response: " + parsed.error());
  }
  const json::Value reply = std::move(parsed).value();
  // Borrowed from this frame: the record must not be used after the coroutine returns. The
  // failures above leave it null, and their events carry null for the model and service tier.
  record.reply = &reply;
  // Taken before the text is checked, so an empty answer still has its tokens recorded.
  record.usage = completion_usage(reply, api);
  const std::optional<std::string> text = completion_text(reply, api);
  // No text at all and text of nothing but whitespace come to the same empty string, and so to the
  // same failure.
  const std::string trimmed = text ? std::string(text::trim(*text)) : std::string();
  if (trimmed.empty()) {
    record.outcome = "empty_response";
    record_ai_request(transport, record);
    co_return Err(label + " returned an empty answer");
  }
  record.outcome = "success";
  record_ai_request(transport, record);
  co_return trimmed;
}

// Each API has its own place for the text; nullopt means the expected shape was not there. The
// text is untrimmed and may be empty, which send_ai_completion deals with.
std::optional<std::string> completion_text(const json::Value& reply, CompletionApi api) {
  switch (api) {
    case CompletionApi::kChatCompletions: {
      static const json::Value::json_pointer kContent("/choices/0/message/content");
      if (!reply.is_object() || !reply.contains(kContent) || !reply.at(kContent).is_string()) return std::nullopt;
      return reply.at(kContent).get<std::string>();
    }
    case CompletionApi::kOpenAiResponses: {
      // The ready-made top-level text is preferred; the output items are searched only without it.
      if (auto text = string_member(reply, "output_text")) return text;
      const json::Value* output = array_member(reply, "output");
      if (output == nullptr) return std::nullopt;
      for (const json::Value& item : *output) {
        const json::Value* content = array_member(item, "content");
        // Items without a content array are passed over, as the answer may be in a later one.
        if (content == nullptr) continue;
        for (const json::Value& part : *content) {
          if (string_member(part, "type") == std::optional<std::string>("output_text")) {
            // The first matching part decides, even if its text is missing; later parts are not
            // joined to it.
            return string_member(part, "text");
          }
        }
      }
      return std::nullopt;
    }
    case CompletionApi::kGeminiInteractions: {
      const json::Value* steps = array_member(reply, "steps");
      if (steps == nullptr) return std::nullopt;
      const json::Value* last = nullptr;
      for (const json::Value& step : *steps) {
        // Keeps overwriting, so the last output wins: of two model_output steps with another step
        // between them, the second is used.
        if (string_member(step, "type") == std::optional<std::string>("model_output")) last = &step;
      }
      if (last == nullptr) return std::nullopt;
      const json::Value* content = array_member(*last, "content");
      if (content == nullptr) return std::nullopt;
      for (const json::Value& part : *content) {
        // Within that step only the first text part is returned.
        if (string_member(part, "type") == std::optional<std::string>("text")) return string_member(part, "text");
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Picks a table of JSON pointers by API and reads the counts through it; a path the reply does not
// have gives 0.
CompletionUsage completion_usage(const json::Value& reply, CompletionApi api) {
  struct Pointers {
    const char* prompt;
    const char* cached_prompt;
    const char* cache_write;
    const char* completion;
    const char* reasoning;
  };
  static constexpr Pointers kChat{"/usage/prompt_tokens", "/usage/prompt_tokens_details/cached_tokens",
                                  "/usage/prompt_tokens_details/cache_write_tokens", "/usage/completion_tokens",
                                  "/usage/completion_tokens_details/reasoning_tokens"};
  static constexpr Pointers kResponses{"/usage/input_tokens", "/usage/input_tokens_details/cached_tokens",
                                       "/usage/input_tokens_details/cache_write_tokens", "/usage/output_tokens",
                                       "/usage/output_tokens_details/reasoning_tokens"};
  static constexpr Pointers kInteractions{"/usage/total_input_tokens", "/usage/total_cached_tokens",
                                          "/usage/cache_write_tokens", "/usage/total_output_tokens",
                                          "/usage/total_thought_tokens"};
  const Pointers& p = api == CompletionApi::kChatCompletions   ? kChat
                      : api == CompletionApi::kOpenAiResponses ? kResponses
                                                               : kInteractions;
  // Filled by position, so the order must match the fields of CompletionUsage. The total is the
  // vendor's own figure, not a sum: without it the total is 0 even if the prompt counts 10 and the
  // completion 5.
  return CompletionUsage{usage_count(reply, p.prompt),     usage_count(reply, p.cached_prompt),
                         usage_count(reply, p.cache_write), usage_count(reply, p.completion),
                         usage_count(reply, p.reasoning),   usage_count(reply, "/usage/total_tokens")};
}

json::Value ai_request_event(const AiRequestRecord& record, std::uint64_t timestamp_unix_ms) {
  // Gives JSON null, not an empty string, when there is no parsed reply or it lacks the member.
  const auto reply_string = [&](const char* key) -> json::Value {
    if (record.reply == nullptr) return nullptr;
    if (auto text = string_member(*record.reply, key)) return *text;
    return nullptr;
  };
  json::Value event = json::Value::object();
  event["schemaVersion"] = 1;
  event["eventType"] = "ai_request";
  event["timestampUnixMs"] = timestamp_unix_ms;
  event["operationId"] = record.operation_id;
  event["stage"] = record.stage;
  event["outcome"] = record.outcome;
  event["provider"] = ai::value_of(record.provider);
  event["api"] = api_name(record.api);
  event["requestedModel"] = record.requested_model;
  // The model the vendor says it used, which can differ from the one requested.
  event["resolvedModel"] = reply_string("model");
  event["requestBytes"] = record.request_bytes;
  event["responseBytes"] = record.response_bytes;
  event["headersMs"] = record.headers_ms;
  event["bodyMs"] = record.body_ms;
  event["totalMs"] = record.total_ms;
  event["status"] = record.status;
  event["serviceTier"] = reply_string("service_tier");
  // Follows from the API alone, whether or not the request carried an image.
  event["imageDetail"] = record.api == CompletionApi::kOpenAiResponses ? json::Value("high") : json::Value(nullptr);
  // A 0 in these counts may also mean that the vendor did not report them.
  event["promptTokens"] = record.usage.prompt;
  event["cachedPromptTokens"] = record.usage.cached_prompt;
  event["cacheWriteTokens"] = record.usage.cache_write;
  event["completionTokens"] = record.usage.completion;
  event["reasoningTokens"] = record.usage.reasoning;
  event["totalTokens"] = record.usage.total;
  return event;
}

void record_ai_request(const CompletionTransport& transport, const AiRequestRecord& record) {
  json::Value event = ai_request_event(record, time::unix_ms_or_zero(transport.clock->wall()));
  // The recorder is optional, and calling an empty std::function would throw.
  if (transport.record) transport.record(std::move(event));
}

}  // namespace kestro::capture_answers
