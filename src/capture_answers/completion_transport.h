// One completion request of the own-key engine: the API, time-out and body chosen for it, the
// HTTP exchange with the vendor, the streamed reply turned into progress messages, every failure
// turned into one sentence for the user, and one "ai_request" event in the performance log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "base/http/client.h"
#include "base/json/value.h"
#include "base/time/clock.h"
#include "src/ai/provider_catalogue.h"
#include "src/capture_answers/capture_stream.h"
#include "src/capture_answers/completion_request.h"

namespace kestro::capture_answers {

// Where a request goes and where its event is recorded. Tests point the hosts at a server of their
// own and keep the events.
struct CompletionTransport {
  http::Client client;
  ai::VendorHosts hosts = ai::VendorHosts::deployed();
  std::function<void(json::Value)> record;  // the performance log's sink; none: not recorded
  // The event's timestamp and durations; must outlive the request.
  const time::Clock* clock = &time::system_clock();
};

struct CompletionInputs {
  ai::ResolvedAiProvider provider;
  std::string system_prompt;
  std::string user_prompt;
  std::string reasoning_effort;
  std::string operation_id;
  // The caller's name for this request (its attempt), written to the event.
  std::string stage;
  // When present the reply is streamed and its text delivered here as it grows.
  std::optional<CaptureProgressSink> progress;
  std::optional<std::string> image;  // PNG bytes
  std::uint32_t max_output_tokens = 0;
};

// 180 s for "medium", 300 s for "high", 90 s otherwise; at least 300 s above 8000 tokens and 180 s
// above 2000.
std::chrono::seconds completion_timeout(std::string_view reasoning_effort, std::uint32_t max_output_tokens);

// The answer text, trimmed and never empty, or the sentence for the user.
asio::awaitable<Result<std::string>> create_ai_completion(CompletionTransport transport, CompletionInputs inputs);

asio::awaitable<Result<std::string>> send_ai_completion(CompletionTransport transport, ai::ResolvedAiProvider provider,
                                                        CompletionApi api, json::Value body,
                                                        std::chrono::milliseconds timeout, std::string operation_id,
                                                        std::string stage,
                                                        std::optional<CaptureProgressSink> progress);

// The answer text where each API puts it.
std::optional<std::string> completion_text(const json::Value& reply, CompletionApi api);

struct CompletionUsage {
  std::uint64_t prompt = 0;
  std::uint64_t cached_prompt = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t completion = 0;
  std::uint64_t reasoning = 0;
  std::uint64_t total = 0;
};
CompletionUsage completion_usage(const json::Value& reply, CompletionApi api);

// The value of "api" in the event: "chat_completions", "responses", "gemini_interactions".
std::string_view api_name(CompletionApi api);

struct AiRequestRecord {
  ai::AiProvider provider = ai::AiProvider::kGroq;
  CompletionApi api = CompletionApi::kChatCompletions;
  std::string requested_model;
  std::string operation_id;
  std::string stage;
  std::uint64_t request_bytes = 0;
  std::uint64_t response_bytes = 0;
  std::uint64_t headers_ms = 0;
  std::uint64_t body_ms = 0;
  std::uint64_t total_ms = 0;
  int status = 0;
  const json::Value* reply = nullptr;
  CompletionUsage usage;
  std::string_view outcome;
};

// The "ai_request" event, keys in their fixed order.
json::Value ai_request_event(const AiRequestRecord& record, std::uint64_t timestamp_unix_ms);
// Appends it through the transport's recorder.
void record_ai_request(const CompletionTransport& transport, const AiRequestRecord& record);

}  // namespace kestro::capture_answers
