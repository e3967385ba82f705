// What the own-key engine sends to an outside AI vendor: which vendor API a request uses and where,
// the JSON bodies key by key, the per-vendor options, the reasoning effort each vendor and model is
// sent, the prompt cache key, the output language of a request and the scope hash of a prepared
// session. Pure functions: they read no files and keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "src/ai/provider_catalogue.h"
#include "src/ai_contract/response_schema.h"

namespace kestro::capture_answers {

struct AutopilotProfile;

enum class CompletionApi { kChatCompletions, kOpenAiResponses, kGeminiInteractions };

// OpenAI's Responses API for "gpt-5.6" models, Gemini's Interactions API for every Gemini model,
// chat completions for everything else.
CompletionApi completion_api_for(const ai::ResolvedAiProvider& resolved);

// The request URL. The Responses and Interactions APIs exist only on their vendor's host.
std::string completion_endpoint(CompletionApi api, const ai::ResolvedAiProvider& resolved,
                                const ai::VendorHosts& hosts = ai::VendorHosts::deployed());

// The inputs every body builder takes. `screenshot` holds PNG bytes.
struct CompletionRequest {
  std::string_view system_prompt;
  std::string_view user_prompt;
  std::optional<std::string_view> screenshot;
  std::uint32_t max_output_tokens = 0;
  std::string_view reasoning_effort;
};

json::Value ai_request_body(const ai::ResolvedAiProvider& resolved, const CompletionRequest& request);
// Only for OpenAI models whose effort mapping yields a value.
json::Value openai_responses_request_body(const ai::ResolvedAiProvider& resolved, const CompletionRequest& request);
// Only for Gemini.
json::Value gemini_interactions_request_body(const ai::ResolvedAiProvider& resolved, const CompletionRequest& request,
                                             json::Value schema);
// The chat layout of the prose-finalization pass: the user prompt as a plain string, no screenshot.
json::Value prose_finalization_chat_body(const ai::ResolvedAiProvider& resolved, std::string_view system_prompt,
                                         std::string_view user_prompt, std::uint32_t max_output_tokens,
                                         std::string_view reasoning_effort);

// {"type":"json_schema",...} for providers that take a strict schema, {"type":"json_object"} otherwise.
json::Value chat_response_format(const ai::ResolvedAiProvider& resolved, ai::StructuredResponseContract contract);

// Appends the provider's own keys to a chat body.
void apply_provider_json_options(const ai::ResolvedAiProvider& resolved, std::string_view system_prompt,
                                 std::string_view reasoning_effort, json::Value& body);

// The effort text to send, or nothing where the vendor or model takes none.
std::optional<std::string> provider_reasoning_effort(const ai::ResolvedAiProvider& resolved,
                                                     std::string_view requested);

// "en" when the project leaves the language on "auto" and the model cannot write the resolved one;
// the resolved language otherwise.
std::string provider_output_language(std::string_view project_language, std::string_view resolved_language,
                                     const ai::ResolvedAiProvider& resolved);

// "kestro-" and 16 lowercase hex digits of SipHash-1-3 over the text and a 0xFF byte.
std::string stable_prompt_cache_key(std::string_view text);

// The key of the one cached prepared session: the profile, the project and the context's hash.
std::uint64_t scope_hash(const AutopilotProfile& profile, std::string_view project_id, std::uint64_t context_hash);

}  // namespace kestro::capture_answers
