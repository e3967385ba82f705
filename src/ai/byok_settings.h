// The own-key settings as "byok.json" keeps them, what the front end sees of them, and the debug
// copy the account platform keeps. Pure: no file, key store or network here (byok_store.h).
//
// "byok.json" holds no key. Older files may hold a plaintext "apiKey" per provider: it is read,
// never written, and moved into the credential store by the next write (byok_store.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/json/json.h"
#include "src/ai_contract/ai_provider.h"
#include "src/ai/provider_rules.h"

namespace kestro::ai {

// One provider's settings; the array form puts the read-only "apiKey" in its place. A missing
// "selectedModel" reads as empty even where the enclosing record's default has a model (Groq's).
struct StoredProviderSettings {
  std::optional<std::string> api_base_url;
  std::optional<std::string> api_key;  // legacy plaintext key: read, never written
  std::uint64_t api_key_length = 0;    // Unicode scalar values of the stored key; 0: none
  std::vector<std::string> cached_models;
  std::map<std::string, std::string> reasoning_efforts;  // model id -> effort
  std::string selected_model;

  static constexpr auto describe() {
    using S = StoredProviderSettings;
    return json::record("StoredProviderSettings", json::field(&S::api_base_url, "apiBaseUrl"),
                        json::field(&S::api_key, "apiKey").skip_writing(),
                        json::field(&S::api_key_length, "apiKeyLength").optional(),
                        json::field(&S::cached_models, "cachedModels").optional(),
                        json::field(&S::reasoning_efforts, "reasoningEfforts").optional(),
                        json::field(&S::selected_model, "selectedModel").optional(""));
  }
};

// Groq's settings in a new document: the default model, nothing else.
StoredProviderSettings default_groq_settings();

// The content of "byok.json": each provider is a key of the top-level object.
struct StoredByokSettings {
  std::optional<std::string> credential_service;
  AiProvider active_provider = AiProvider::kGroq;
  StoredProviderSettings openai;
  StoredProviderSettings openrouter;
  StoredProviderSettings gemini;
  StoredProviderSettings alibaba;
  StoredProviderSettings groq = default_groq_settings();  // only a missing "groq" key gets it

  StoredProviderSettings& provider(AiProvider provider);
  const StoredProviderSettings& provider(AiProvider provider) const;

  static constexpr auto describe() {
    using S = StoredByokSettings;
    return json::record("StoredByokSettings", json::field(&S::credential_service, "credentialService"),
                        json::field(&S::active_provider, "activeProvider").optional(),
                        json::field(&S::openai, "openai").optional(),
                        json::field(&S::openrouter, "openrouter").optional(),
                        json::field(&S::gemini, "gemini").optional(),
                        json::field(&S::alibaba, "alibabaUsGlobal").optional(),
                        json::field(&S::groq, "groq").optional());
  }
};

// The credential-store account that holds a provider's key.
std::string_view key_account(AiProvider provider);

// The file's text parsed by the reading rules; the parser's text (position and reason) otherwise.
Result<StoredByokSettings> parse_settings(std::string_view text);
// What a read does after parsing (or from the defaults): a document of another credential service
// loses its key lengths and model lists; a legacy key sets its length; a model list without a
// length counts as a key.
void settle_after_read(StoredByokSettings& settings, std::string_view current_service);
// Pretty JSON, two-space indentation, the keys in their order, no "apiKey", no final newline.
std::string serialise_settings(const StoredByokSettings& settings);
bool has_legacy_key(const StoredByokSettings& settings);

// The effort in force for the provider's model: a valid stored one, else the model's default;
// none where no choice applies.
std::optional<std::string> configured_reasoning_effort(const StoredByokSettings& settings, AiProvider provider,
                                                       std::string_view model);

struct ProviderSummary {
  std::optional<std::string> api_base_url;
  bool api_key_configured = false;
  std::uint64_t api_key_length = 0;
  std::vector<std::string> cached_models;
  AiProvider id = AiProvider::kGroq;
  bool ready = false;
  std::optional<std::string> reasoning_effort;
  std::string selected_model;
  std::vector<std::string> supported_reasoning_efforts;

  static constexpr auto describe() {
    using P = ProviderSummary;
    return json::record("ProviderSummary", json::field(&P::api_base_url, "apiBaseUrl"),
                        json::field(&P::api_key_configured, "apiKeyConfigured"),
                        json::field(&P::api_key_length, "apiKeyLength"),
                        json::field(&P::cached_models, "cachedModels"), json::field(&P::id, "id"),
                        json::field(&P::ready, "ready"), json::field(&P::reasoning_effort, "reasoningEffort"),
                        json::field(&P::selected_model, "selectedModel"),
                        json::field(&P::supported_reasoning_efforts, "supportedReasoningEfforts"));
  }
};

struct ByokSettingsSummary {
  AiProvider active_provider = AiProvider::kGroq;
  std::vector<ProviderSummary> providers;

  static constexpr auto describe() {
    using B = ByokSettingsSummary;
    return json::record("ByokSettingsSummary", json::field(&B::active_provider, "activeProvider"),
                        json::field(&B::providers, "providers"));
  }
};

ByokSettingsSummary summarise(const StoredByokSettings& settings);

// The account platform's debug copy as read: entries under names other than the five ids are
// not used.
struct Preferences {
  AiProvider active_provider = AiProvider::kGroq;
  json::OrderedMap<StoredProviderSettings> providers;

  static constexpr auto describe() {
    using P = Preferences;
    return json::record("Preferences", json::field(&P::active_provider, "activeProvider"),
                        json::field(&P::providers, "providers"));
  }
};

// Copies the platform's preferences into `settings`, checking each model and API base; the first
// failure ends it, with what was copied before it kept. INVALID_PLATFORM_RESPONSE for a value that
// does not read or a model the provider does not take.
Status apply_preferences(StoredByokSettings& settings, const json::Value& value);
// The debug copy to send: the active provider and, per provider, model, API base and efforts.
json::Value preference_payload(const StoredByokSettings& settings);

}  // namespace kestro::ai
