/*
 * Builds the addresses own-key requests are sent to, decides which output languages a resolved
 * model can write, and turns vendor replies into model ids or error text. For a model list,
 * byok_list_models gets its URL from models_endpoint, then hands a 2xx body to offered_models and
 * any other reply to status_line and vendor_error_message. The endpoint functions take the hosts
 * as an argument, and an Alibaba Cloud base must have been validated before it gets here. Which
 * ids are admitted is decided by the rules in provider_rules.
 */
#include "src/ai/provider_catalogue.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/text/ascii.h"
#include "src/ai/provider_rules.h"
#include "src/ai_contract/iso639.h"
#include "src/deployment/deployment.h"

namespace kestro::ai {

namespace {

// Lower-case codes without a region, because supports_output_language compares them with a code it
// has already cut and lower-cased.
constexpr std::array<std::string_view, 14> kQwenLanguages{"ar", "de", "en", "es", "fr", "id", "it",
                                                          "ja", "ko", "pt", "ru", "th", "vi", "zh"};

// The list shape read for every provider except Gemini, whose reply uses other field names and is
// read through GeminiModelsResponse.
struct ModelsResponse {
  std::vector<ApiModel> data;

  static constexpr auto describe() {
    return json::record("ModelsResponse", json::field(&ModelsResponse::data, "data"));
  }
};

// The methods list is optional, so an entry without one does not fail the whole reply;
// offered_models then finds no "generateContent" in it and skips that entry.
struct GeminiApiModel {
  std::string name;
  std::vector<std::string> supported_generation_methods;

  static constexpr auto describe() {
    using G = GeminiApiModel;
    return json::record("GeminiApiModel", json::field(&G::name, "name"),
                        json::field(&G::supported_generation_methods, "supportedGenerationMethods").optional());
  }
};

struct GeminiModelsResponse {
  std::vector<GeminiApiModel> models;

  static constexpr auto describe() {
    return json::record("GeminiModelsResponse", json::field(&GeminiModelsResponse::models, "models"));
  }
};

}  // namespace

// Copies each origin into its own string, so the result does not depend on the lifetime of the
// deployment values.
VendorHosts VendorHosts::deployed() {
  const appconfig::DeploymentValues& values = appconfig::deployment();
  return {std::string(values.groq_api_origin), std::string(values.openai_api_origin),
          std::string(values.openrouter_api_origin), std::string(values.gemini_api_origin)};
}

std::string chat_endpoint(const ResolvedAiProvider& resolved, const VendorHosts& hosts) {
  // The record's base wins over its provider, so a base must be set on Alibaba Cloud records only.
  // The path is appended as it stands, with no check for a doubled slash.
  if (resolved.api_base_url) return *resolved.api_base_url + "/chat/completions";
  switch (resolved.provider) {
    case AiProvider::kGroq:
      return hosts.groq + "/openai/v1/chat/completions";
    case AiProvider::kOpenAi:
      return hosts.openai + "/v1/chat/completions";
    case AiProvider::kOpenRouter:
      return hosts.openrouter + "/api/v1/chat/completions";
    case AiProvider::kGemini:
      contract_broken("Gemini uses the native Interactions API");
    case AiProvider::kAlibaba:
      contract_broken("Alibaba Cloud uses its configured regional API base");
  }
  // Every named provider has returned or ended the process above, so only an enum value outside
  // the declared ones gets here.
  contract_broken("unknown provider");
}

std::string models_endpoint(AiProvider provider, const VendorHosts& hosts, std::string_view alibaba_api_base) {
  switch (provider) {
    case AiProvider::kGroq:
      return hosts.groq + "/openai/v1/models";
    case AiProvider::kOpenAi:
      return hosts.openai + "/v1/models";
    case AiProvider::kOpenRouter:
      return hosts.openrouter + "/api/v1/models";
    case AiProvider::kGemini:
      // One page holds every model the vendor lists.
      return hosts.gemini + "/v1beta/models?pageSize=1000";
    case AiProvider::kAlibaba:
      // The base is not checked here: an empty one would give just "/models". prepare_list
      // validates it first, and passes an empty base for the other vendors, whose cases ignore it.
      return std::string(alibaba_api_base) + "/models";
  }
  contract_broken("unknown provider");
}

std::optional<std::span<const std::string_view>> supported_output_languages(std::string_view model) {
  // A substring test, so "qwen/qwen3.6-27b" and "Qwen3" both match, wherever the vendor prefix
  // stands. No value means no restriction, which callers must keep apart from an empty list.
  if (text::ascii_lower(model).find("qwen") == std::string::npos) return std::nullopt;
  return std::span<const std::string_view>(kQwenLanguages);
}

std::optional<std::span<const std::string_view>> supported_output_languages(const ResolvedAiProvider& resolved) {
  return supported_output_languages(resolved.model);
}

bool supports_output_language(const ResolvedAiProvider& resolved, std::string_view code) {
  const auto languages = supported_output_languages(resolved);
  if (!languages) return true;
  // "PT-br" is cut to "PT", lower-cased to "pt" and found; "nl-NL" becomes "nl", which is not in
  // the list, so a qwen model refuses it.
  const std::string language = text::ascii_lower(language_code_of(code));
  return std::find(languages->begin(), languages->end(), language) != languages->end();
}

Status ensure_output_language_supported(const ResolvedAiProvider& resolved, std::string_view language) {
  if (supports_output_language(resolved, language)) return {};
  // The message quotes the language as the caller gave it, region included, not the shortened code
  // that was compared.
  return Err(std::string(label(resolved.provider)) + " " + resolved.model +
             " does not support the selected output language (" + std::string(language) +
             "). Choose a supported Language in Context.");
}

// A reply that does not parse returns the reader's error before any id is collected. A reply that
// parses but offers nothing usable is a success with an empty list.
Result<std::vector<std::string>> offered_models(AiProvider provider, std::string_view body) {
  std::vector<std::string> ids;
  if (provider == AiProvider::kGemini) {
    GeminiModelsResponse reply = KESTRO_TRY(json::from_text<GeminiModelsResponse>(body));
    for (const GeminiApiModel& model : reply.models) {
      const auto& methods = model.supported_generation_methods;
      if (std::find(methods.begin(), methods.end(), "generateContent") == methods.end()) continue;
      std::string_view id = model.name;
      // The prefix has to go before the check below, which wants ids that begin with "gemini-":
      // "models/gemini-x" loses 7 characters and becomes "gemini-x". An id without the prefix is
      // kept whole.
      if (id.starts_with("models/")) id.remove_prefix(7);
      if (provider_accepts_model(provider, id)) ids.emplace_back(id);
    }
  } else {
    ModelsResponse reply = KESTRO_TRY(json::from_text<ModelsResponse>(body));
    for (ApiModel& model : reply.data) {
      // The whole entry is judged, not just its id, because OpenRouter models are also filtered on
      // their parameters and modalities. The id is moved out only after that check has read it.
      if (api_model_is_compatible(provider, model)) ids.push_back(std::move(model.id));
    }
  }
  // std::unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a,
  // b, b and then a, b.
  std::stable_sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string status_line(int status) {
  struct Phrase {
    int status;
    std::string_view text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A code missing from the table falls through to the bare number: 404 gives "404 Not Found", 299
  // gives "299".
  for (const Phrase& phrase : kPhrases) {
    if (phrase.status == status) return std::to_string(status) + " " + std::string(phrase.text);
  }
  return std::to_string(status);
}

// A body of {"error":{"message":"bad key"}} gives "bad key". Plain text, a JSON array, or an
// "error" that is itself a string gives the whole body unchanged, so the user still sees what the
// vendor sent.
std::string vendor_error_message(const std::string& body) {
  auto parsed = json::parse(body);
  if (parsed.ok() && parsed->is_object()) {
    static const json::Value::json_pointer kMessage("/error/message");
    // The path is tested for presence and type before it is read, so a reply of another shape ends
    // in the fallback below instead of a failed access.
    if (parsed->contains(kMessage) && parsed->at(kMessage).is_string()) return parsed->at(kMessage).get<std::string>();
  }
  return body;
}

}  // namespace kestro::ai
