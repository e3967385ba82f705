/*
 * Turns the text of the own-key settings into a record and back, and derives from that record what
 * the front end and the account platform are given. A read goes through parse_settings and then
 * settle_after_read, which brings key lengths and model lists into agreement; summarise relies on
 * those lengths to tell whether a key exists. Preferences travel both ways, out through
 * preference_payload and in through apply_preferences, without touching keys, key lengths or model
 * lists. No state is kept between calls, so the caller owns the record and must guard it if it is
 * shared.
 */
#include "src/ai/byok_settings.h"

#include <algorithm>
#include <utility>

#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "src/account/errors.h"

namespace kestro::ai {

StoredProviderSettings default_groq_settings() {
  StoredProviderSettings groq;
  groq.selected_model = std::string(kDefaultGroqModel);
  return groq;
}

StoredProviderSettings& StoredByokSettings::provider(AiProvider provider) {
  switch (provider) {
    case AiProvider::kGroq:
      return groq;
    case AiProvider::kOpenAi:
      return openai;
    case AiProvider::kOpenRouter:
      return openrouter;
    case AiProvider::kGemini:
      return gemini;
    case AiProvider::kAlibaba:
      return alibaba;
  }
  // Reached only by a value outside the enumerators; a reference must still be returned.
  return groq;
}

const StoredProviderSettings& StoredByokSettings::provider(AiProvider provider) const {
  // Casting const away is sound only while the other overload does nothing but pick a member; it
  // must not start writing.
  return const_cast<StoredByokSettings*>(this)->provider(provider);
}

// The name indexes both the credential store's records and the KeyCache maps, so changing one
// would leave keys stored under the old name unfound.
std::string_view key_account(AiProvider provider) {
  return provider == AiProvider::kAlibaba ? std::string_view("alibaba-us-global") : value_of(provider);
}

Result<StoredByokSettings> parse_settings(std::string_view text) { return json::from_text<StoredByokSettings>(text); }

void settle_after_read(StoredByokSettings& settings, std::string_view current_service) {
  // A missing service differs from any name and so counts as another one. This step has to come
  // first: run after the loop below, it would zero the length just taken from a legacy key.
  if (settings.credential_service != current_service) {
    for (AiProvider provider : kAiProviders) {
      settings.provider(provider).api_key_length = 0;
      settings.provider(provider).cached_models.clear();
    }
    settings.credential_service = std::string(current_service);
  }
  for (AiProvider provider : kAiProviders) {
    StoredProviderSettings& stored = settings.provider(provider);
    if (stored.api_key) {
      // Counts the key as it stands in the file, white space included: " ab " gives 4 here, and 2
      // once migrate_legacy_keys has stored it trimmed.
      stored.api_key_length = text::scalar_count(*stored.api_key);
    } else if (stored.api_key_length == 0 && !stored.cached_models.empty()) {
      // The true length is not known here; 1 merely marks the key as present, since 0 means none.
      stored.api_key_length = 1;
    }
  }
}

// Since "apiKey" is skipped in writing, a legacy key still in the record would be lost with the
// old file; write_settings therefore checks has_legacy_key just before calling this.
std::string serialise_settings(const StoredByokSettings& settings) { return json::to_pretty(settings); }

// Presence counts, not content: a blank "apiKey" is a legacy key too and is dropped by the same
// migration.
bool has_legacy_key(const StoredByokSettings& settings) {
  return std::any_of(kAiProviders.begin(), kAiProviders.end(),
                     [&](AiProvider provider) { return settings.provider(provider).api_key.has_value(); });
}

std::optional<std::string> configured_reasoning_effort(const StoredByokSettings& settings, AiProvider provider,
                                                       std::string_view model) {
  const auto efforts = supported_reasoning_efforts(provider, model);
  if (efforts.empty()) return std::nullopt;
  const auto& stored = settings.provider(provider).reasoning_efforts;
  if (auto found = stored.find(std::string(model)); found != stored.end()) {
    // A stored effort the model does not support is passed over, not erased, and the default is
    // answered in its place.
    if (std::find(efforts.begin(), efforts.end(), found->second) != efforts.end()) return found->second;
  }
  return std::string(default_reasoning_effort(provider, model));
}

ByokSettingsSummary summarise(const StoredByokSettings& settings) {
  ByokSettingsSummary summary{settings.active_provider, {}};
  for (AiProvider provider : kAiProviders) {
    const StoredProviderSettings& stored = settings.provider(provider);
    ProviderSummary entry;
    if (stored.api_base_url) {
      const std::string_view base = text::trim(*stored.api_base_url);
      // A blank base is reported as none, which also keeps Alibaba from being ready below.
      if (!base.empty()) entry.api_base_url = std::string(base);
    }
    entry.api_key_configured =
        stored.api_key_length != 0 || (stored.api_key && !text::trim(*stored.api_key).empty());
    entry.api_key_length = stored.api_key_length;
    entry.cached_models = stored.cached_models;
    entry.id = provider;
    // Alibaba needs an API base besides model and key; the others are ready without one.
    entry.ready = !text::trim(stored.selected_model).empty() && entry.api_key_configured &&
                  (provider != AiProvider::kAlibaba || entry.api_base_url.has_value());
    entry.reasoning_effort = configured_reasoning_effort(settings, provider, stored.selected_model);
    entry.selected_model = stored.selected_model;
    for (std::string_view effort : supported_reasoning_efforts(provider, stored.selected_model)) {
      entry.supported_reasoning_efforts.emplace_back(effort);
    }
    summary.providers.push_back(std::move(entry));
  }
  return summary;
}

Status apply_preferences(StoredByokSettings& settings, const json::Value& value) {
  auto read = json::from_value<Preferences>(value);
  if (!read.ok()) return Err(platform::kInvalidPlatformResponse);
  const Preferences& preferences = *read;
  settings.active_provider = preferences.active_provider;
  for (AiProvider provider : kAiProviders) {
    auto entry = preferences.providers.find(std::string(value_of(provider)));
    // A provider the copy does not mention keeps its local settings.
    if (entry == preferences.providers.end()) continue;
    const StoredProviderSettings& given = entry->second;
    // An empty model means none selected: it skips the checks and clears the local choice below.
    if (!given.selected_model.empty()) {
      KESTRO_TRY(validate_model(given.selected_model));
      if (!provider_accepts_model(provider, given.selected_model)) return Err(platform::kInvalidPlatformResponse);
    }
    if (given.api_base_url) KESTRO_TRY(validate_api_base_url(provider, *given.api_base_url));
    // Both checks are behind us, so one provider's three values are replaced together or not at
    // all. An absent API base clears the local one, and any key, length or model list in the copy
    // is ignored.
    StoredProviderSettings& stored = settings.provider(provider);
    stored.selected_model = given.selected_model;
    stored.api_base_url = given.api_base_url;
    stored.reasoning_efforts = given.reasoning_efforts;
  }
  return {};
}

json::Value preference_payload(const StoredByokSettings& settings) {
  json::Value providers = json::Value::object();
  for (AiProvider provider : kAiProviders) {
    const StoredProviderSettings& stored = settings.provider(provider);
    json::Value efforts = json::Value::object();
    for (const auto& [model, effort] : stored.reasoning_efforts) efforts[model] = effort;
    // Keyed by value_of, the name apply_preferences looks up, not by key_account. An unset API
    // base goes out as an explicit null.
    providers[std::string(value_of(provider))] =
        json::Value{{"selectedModel", stored.selected_model},
                    {"apiBaseUrl", stored.api_base_url ? json::Value(*stored.api_base_url) : json::Value(nullptr)},
                    {"reasoningEfforts", std::move(efforts)}};
  }
  return json::Value{{"activeProvider", std::string(value_of(settings.active_provider))},
                     {"providers", std::move(providers)}};
}

}  // namespace kestro::ai
