// Answers with the user's own provider key: the capture answer, which answers the pending capture,
// and the regeneration, which answers chosen questions again without a capture. Both check the
// account, prepare the session, build the prompts, ask the vendor through the completion transport
// (one automatic validation retry per request) and reply a CaptureBatch.
//
// A capture answer is the running analysis of the feature: a newer one, the cancel command,
// sign-out and account deletion end it with "Analysis was cancelled". It takes the pending
// capture only once the provider is resolved; from then on a failure loses it. Its first request
// sends the recognised text alone when there is some; an answer that asks for the screenshot
// (status other than "ok") is asked again with it. On success one "capture_analysis" event is
// written. A regeneration never registers, never reads the pending capture, never sends an image
// and writes no event of its own.
//
// Where the build does not enable the engine, both stop at the provider with BYOK_DEBUG_ONLY,
// after the account check and the first steps of the preparation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "base/json/value.h"
#include "src/ai/provider_catalogue.h"
#include "src/ai_contract/capture_answer.h"
#include "src/ai_contract/output_language.h"
#include "src/capture_answers/autopilot_context.h"
#include "src/capture_answers/capture_stream.h"
#include "src/capture_answers/completion_transport.h"

namespace kestro::capture_answers {

// The stage names of the requests, written to their "ai_request" events.
inline constexpr std::string_view kCapturePrimaryAttempt = "capture_primary";
inline constexpr std::string_view kCapturePrimaryRetryAttempt = "capture_validation_retry";
inline constexpr std::string_view kVisionFallbackAttempt = "capture_vision_fallback";
inline constexpr std::string_view kVisionFallbackRetryAttempt = "capture_vision_fallback_validation_retry";
inline constexpr std::string_view kRegenerateAttempt = "regenerate";
inline constexpr std::string_view kRegenerateRetryAttempt = "regenerate_validation_retry";

inline constexpr std::string_view kAlsoFailedValidationRetry = ". The provider also failed the automatic validation retry";
inline constexpr std::string_view kChangedLanguageInFinalization = ": capture data changed language during prose finalization: ";
inline constexpr std::string_view kInvalidAfterFinalization = " capture data became invalid during prose finalization: ";

// Output tokens of one request: 8000 when the vendor is sent "medium", 16000 for "high", 2000
// otherwise (no effort sent included).
std::uint32_t capture_token_budget(const ai::ResolvedAiProvider& provider, std::string_view reasoning_effort);

// "ocr_only" when the capture has text, or for a model that reads no images (Groq's
// "openai/gpt-oss-20b"); "vision_direct" otherwise.
ai::CaptureInputStrategy initial_capture_input_strategy(const ai::ResolvedAiProvider& provider, bool has_text);

// The prose-finalization stage; it is switched off and passes the answer through.
ai::ModelCaptureBatch finalize_capture_prose(ai::ModelCaptureBatch answer);

// Everything the requests of one answer share.
struct CaptureBatchRequester {
  CompletionTransport transport;
  std::optional<CaptureProgressSink> progress;
  // The capture id, or the regeneration's own id.
  std::string operation_id;
  std::string output_language;
  ai::ResolvedAiProvider provider;
  std::string system_prompt;
  std::string reasoning_effort;
  // Must outlive the requests.
  const ai::LanguageDetector* detector = nullptr;
};

struct RequestedAnswer {
  ai::ModelCaptureBatch answer;
  // The automatic validation retry was needed.
  bool retried = false;
};

// One request and, when its reply fails parsing or the language check, one retry that quotes the
// failure. A transport error is returned at once; a second failure is returned with
// kAlsoFailedValidationRetry appended.
asio::awaitable<Result<RequestedAnswer>> request_capture_batch(CaptureBatchRequester requester, std::string user_prompt,
                                                               std::string attempt, std::string retry_attempt,
                                                               std::optional<std::string> screenshot);

// What the "capture_analysis" event reports of one answer.
struct CaptureAnalysisRecord {
  std::string operation_id;
  CaptureMode capture_mode = CaptureMode::selection;
  std::uint64_t capture_ms = 0;
  std::uint64_t preparation_ms = 0;
  std::uint64_t generation_ms = 0;
  std::uint64_t analysis_ms = 0;
  bool retried = false;
  ai::CaptureInputStrategy input_strategy = ai::CaptureInputStrategy::kOcrOnly;
  ai::CaptureStatus status = ai::CaptureStatus::kOk;
  std::uint64_t task_count = 0;
  std::uint64_t ignored_region_count = 0;
};

// The event, keys in their fixed order; "endToEndMs" is analysis plus capture time.
json::Value capture_analysis_event(const CaptureAnalysisRecord& record, std::uint64_t timestamp_unix_ms);

// `autopilot_answer_capture`: the pending capture `capture_id` answered as the running analysis.
asio::awaitable<Result<ai::CaptureBatch>> autopilot_answer_capture(AutopilotContext context,
                                                                   std::optional<CaptureProgressSink> progress,
                                                                   std::string capture_id, std::string project_id,
                                                                   std::vector<ai::SessionHistoryTurn> history);

// `autopilot_regenerate_answer`: `questions` answered again under a new random id.
asio::awaitable<Result<ai::CaptureBatch>> autopilot_regenerate_answer(AutopilotContext context, std::string project_id,
                                                                      std::vector<std::string> questions,
                                                                      std::vector<ai::SessionHistoryTurn> history,
                                                                      std::optional<CaptureProgressSink> progress);

}  // namespace kestro::capture_answers
