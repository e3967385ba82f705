// Where the own-key vendors are reached and what their replies and models allow: the record one
// own-key request is resolved to, the chat-completions and model-list endpoints, the output
// languages a model answers in, and the reading of a vendor's model list. Pure functions.
//
// A user's key goes only to the vendor hosts of the deployment (VendorHosts::deployed()) or, for
// Alibaba Cloud, to an API base that validate_api_base_url accepted; an API base is never taken
// for any other vendor.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/json/json.h"
#include "src/ai_contract/ai_provider.h"

namespace kestro::ai {

// The provider, key and model of one own-key request. A plain value: no reference to the store.
struct ResolvedAiProvider {
  std::string key;
  std::string model;
  // Only Alibaba Cloud records carry one: the normalised base of validate_api_base_url.
  std::optional<std::string> api_base_url;
  AiProvider provider = AiProvider::kGroq;
  // Requests for this provider and model ask for a strict JSON-schema reply.
  bool structured_output = false;
};

// The provider and model own-key answers go to, without the key.
struct OwnKeyModel {
  AiProvider provider = AiProvider::kGroq;
  std::string model;

  bool operator==(const OwnKeyModel&) const = default;
};

// The https origins of the vendors' APIs ("https://host", no path).
struct VendorHosts {
  std::string groq;
  std::string openai;
  std::string openrouter;
  std::string gemini;

  // The values this program was built with.
  static VendorHosts deployed();
};

// The chat-completions endpoint: the record's API base followed by "/chat/completions" whatever
// the provider, else the vendor's fixed one. Gemini (native Interactions API) and an Alibaba Cloud
// record without API base have none: asking is a programming error, and ends the process.
std::string chat_endpoint(const ResolvedAiProvider& resolved, const VendorHosts& hosts = VendorHosts::deployed());

// The model-list endpoint of the provider: the vendor's fixed one, or for Alibaba Cloud the
// (already validated) API base followed by "/models".
std::string models_endpoint(AiProvider provider, const VendorHosts& hosts, std::string_view alibaba_api_base);

// The 14 codes a qwen model answers in (its id, ASCII-lower-cased, contains "qwen"); none, which
// means every language, for any other model. Of a resolved record, or of a model id.
std::optional<std::span<const std::string_view>> supported_output_languages(const ResolvedAiProvider& resolved);
std::optional<std::span<const std::string_view>> supported_output_languages(std::string_view model);
// Judged by the code's language part (before the first "_" or "-"), in any letter case.
bool supports_output_language(const ResolvedAiProvider& resolved, std::string_view code);
// Refuses, before any request, a language the resolved model cannot write: "{label} {model} does
// not support the selected output language ({language}). Choose a supported Language in Context."
Status ensure_output_language_supported(const ResolvedAiProvider& resolved, std::string_view language);

// One entry of a fetched model list; a JSON array of them is byok_list_models' reply.
struct AiModelSummary {
  std::string id;

  static constexpr auto describe() { return json::record("AiModelSummary", json::field(&AiModelSummary::id, "id")); }
};

// The ids a vendor's model-list reply offers, sorted by byte order without repeats: Gemini's
// "models" that can generate content, without their "models/" prefix; every other vendor's
// "data" entries that api_model_is_compatible admits. The reader's error text otherwise.
Result<std::vector<std::string>> offered_models(AiProvider provider, std::string_view body);

// "404 Not Found": the status with its standard reason phrase (the number alone when it has none).
std::string status_line(int status);

// The message of a vendor's error reply: the string at "/error/message" when the body is JSON and
// it is one, else the body itself.
std::string vendor_error_message(const std::string& body);

}  // namespace kestro::ai
