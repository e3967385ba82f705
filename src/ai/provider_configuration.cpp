/*
 * Turns the stored own-key settings into what a request needs, and fetches and keeps a vendor's
 * model list. Functions that read the settings first get the files from files_of, then hold the
 * store's state while they read, so that key and settings are seen together. byok_list_models
 * works in three stages: prepare_list reads the key and URL, the request runs with the state
 * released, and keep_list takes the state again to save the result. Because the key may change
 * between the first and last stage, keep_list compares it before writing.
 */
#include "src/ai/provider_configuration.h"

#include <utility>

#include "base/async/task.h"
#include "base/text/utf8.h"
#include "src/account/errors.h"
#include "src/account/platform_config.h"
#include "src/ai/errors.h"
#include "src/ai/provider_rules.h"

namespace kestro::ai {

std::string choose_model_in_settings(AiProvider provider) {
  return "Choose a " + std::string(label(provider)) + " model in Settings \xE2\x86\x92 BYOK";
}

std::string add_api_key_first(AiProvider provider) { return "Add a " + std::string(label(provider)) + " API key first"; }

// The four models_ texts match the stages of byok_list_models: unreachable when the client cannot
// be had or the send fails, unreadable when the body cannot be read, status for a reply outside
// 200 to 299, and invalid when a good reply does not parse.
std::string models_unreachable(AiProvider provider, std::string_view error) {
  return "Could not reach the " + std::string(label(provider)) + " models API: " + std::string(error);
}

std::string models_unreadable(AiProvider provider, std::string_view error) {
  return "Could not read the " + std::string(label(provider)) + " models response: " + std::string(error);
}

std::string models_status(AiProvider provider, int status, std::string_view message) {
  return std::string(label(provider)) + " models API returned " + status_line(status) + ": " + std::string(message);
}

std::string models_invalid(AiProvider provider, std::string_view error) {
  return std::string(label(provider)) + " returned an invalid models response: " + std::string(error);
}

namespace {

// A model list is small; anything past this is not one.
constexpr std::size_t kModelListLimit = 16 * 1024 * 1024;

Result<ByokFiles> files_of(const ByokContext& context) {
  std::shared_ptr<platform::PlatformStore> store = platform::store_of(context.platform);
  // Without a platform store there are no files to work on, so every caller stops here, before the
  // own-key state is held.
  if (!store) return Err(platform::kPlatformNotConfigured);
  return byok_files(context.platform, std::move(store));
}

// The settings as the file holds them, read holding the store's state.
Result<StoredByokSettings> read_locked(const ByokFiles& files, ByokStore& store) {
  // The state is held only until this function returns. Callers get a copy of the settings, which
  // may be out of date by the time they use it.
  ByokState state = KESTRO_TRY(store.hold(kPoisonedLock));
  return read_settings(files);
}

// Strict JSON-schema replies: every OpenAI, OpenRouter (its model list admits only models with
// structured outputs) and Gemini model, and Groq's gpt-oss models; Groq's qwen models and
// Alibaba Cloud's OpenAI-compatible API are asked for a JSON object instead.
bool structured_output(AiProvider provider, std::string_view model) {
  switch (provider) {
    case AiProvider::kGroq:
      return model.starts_with("openai/gpt-oss-");
    case AiProvider::kOpenAi:
    case AiProvider::kOpenRouter:
    case AiProvider::kGemini:
      return true;
    case AiProvider::kAlibaba:
      return false;
  }
  return false;
}

// The Alibaba Cloud API base the settings hold, checked again: an edited file cannot send a key
// to another host or over plain http.
Result<std::string> alibaba_api_base(const StoredByokSettings& settings) {
  // A base that was never set goes in as empty text and comes back as an error from the same
  // check, so callers need no separate case for it.
  return validate_api_base_url(AiProvider::kAlibaba, settings.alibaba.api_base_url.value_or(""));
}

// What the model-list request is sent with.
struct ListRequest {
  std::string key;
  std::string url;
};

// Runs as a blocking job. The state stays held across both the key and the settings read, and is
// released on return, before any network work begins.
Result<ListRequest> prepare_list(const ByokFiles& files, ByokStore& store, AiProvider provider) {
  ByokState state = KESTRO_TRY(store.hold());
  std::optional<std::string> key = KESTRO_TRY(provider_key(files, state, provider));
  // Checked before the API base, so an Alibaba Cloud provider that lacks both is told about the
  // key first.
  if (!key) return Err(add_api_key_first(provider));
  std::string base;
  // Only Alibaba Cloud's address depends on the settings. For the others the base stays empty and
  // models_endpoint does not look at it.
  if (provider == AiProvider::kAlibaba) {
    const StoredByokSettings settings = KESTRO_TRY(read_settings(files));
    base = KESTRO_TRY(alibaba_api_base(settings));
  }
  return ListRequest{std::move(*key), models_endpoint(provider, store.vendor_hosts(), base)};
}

// The job owns its files and a share of the store, so both stay alive for as long as it runs.
// keep_job does the same.
auto prepare_job(ByokFiles files, std::shared_ptr<ByokStore> store, AiProvider provider) {
  return [files = std::move(files), store = std::move(store), provider] { return prepare_list(files, *store, provider); };
}

// Keeps the list as the provider's when the key it was fetched with is still the provider's key.
Status keep_list(const ByokFiles& files, ByokStore& store, AiProvider provider, const std::string& key,
                 const std::vector<std::string>& ids) {
  ByokState state = KESTRO_TRY(store.hold(kPoisonedLock));
  // Read afresh rather than carried over from prepare_list, so that changes saved while the
  // request was running are not overwritten by old settings.
  StoredByokSettings settings = KESTRO_TRY(read_settings(files));
  // The key was replaced or removed during the request, so this list may not fit the new one. That
  // counts as success with nothing written, and byok_list_models still returns the ids to its
  // caller.
  if (known_key(*state, provider) != key) return {};
  settings.provider(provider).cached_models = ids;
  // Written before the summary goes out, so a failed write announces nothing. If the summary
  // itself fails, the list is already in the file although an error is returned.
  KESTRO_TRY(write_settings(files, state, settings));
  KESTRO_TRY(emit_summary(files, settings));
  return {};
}

auto keep_job(ByokFiles files, std::shared_ptr<ByokStore> store, AiProvider provider, std::string key,
              std::vector<std::string> ids) {
  return [files = std::move(files), store = std::move(store), provider, key = std::move(key), ids = std::move(ids)] {
    return keep_list(files, *store, provider, key, ids);
  };
}

http::Request list_request(AiProvider provider, const ListRequest& prepared) {
  http::Request request;
  request.method = "GET";
  request.url = prepared.url;
  // Gemini takes the key in a header of its own, the others as a bearer token. In both cases the
  // key stays out of the URL.
  if (provider == AiProvider::kGemini) {
    request.headers.emplace_back("x-goog-api-key", prepared.key);
  } else {
    request.headers.emplace_back("Authorization", "Bearer " + prepared.key);
  }
  return request;
}

}  // namespace

bool uses_cloud() { return platform::PlatformConfig::load().ok(); }

// Every failure on the way, from a missing platform store to a refused model, becomes no value, so
// callers cannot learn the reason here; active_configuration reports it.
std::optional<OwnKeyModel> ready_own_key_model(const ByokContext& context) {
  if (!context.build.byok_enabled()) return std::nullopt;
  auto files = files_of(context);
  if (!files.ok()) return std::nullopt;
  auto settings = read_locked(*files, *context.store);
  if (!settings.ok()) return std::nullopt;
  const AiProvider provider = settings->active_provider;
  for (const ProviderSummary& summary : summarise(*settings).providers) {
    // Only the active provider counts: another one that is ready does not stand in for it.
    if (summary.id != provider || !summary.ready) continue;
    auto model = validate_model(summary.selected_model);
    // The same two model checks active_configuration makes, so a provider whose model would be
    // refused there is not reported as ready here.
    if (!model.ok() || !provider_accepts_model(provider, *model)) return std::nullopt;
    return OwnKeyModel{provider, std::move(model).value()};
  }
  return std::nullopt;
}

// The platform configuration is tried first; when it does not load, the settings are not read at
// all.
bool uses_cloud(const ByokContext& context) { return uses_cloud() && !ready_own_key_model(context); }

Result<ResolvedAiProvider> active_configuration(const ByokContext& context) {
  const ByokFiles files = KESTRO_TRY(files_of(context));
  // Held until the function returns, because provider_key below needs the state and the key must
  // belong to the settings just read.
  ByokState state = KESTRO_TRY(context.store->hold(kPoisonedLock));
  const StoredByokSettings settings = KESTRO_TRY(read_settings(files));
  // Comes after the hold and the read, so a failure in either of those is returned in place of
  // this refusal.
  if (!context.build.byok_enabled()) return Err(kByokDebugOnly);

  const AiProvider provider = settings.active_provider;
  const StoredProviderSettings& chosen = settings.provider(provider);
  auto model = validate_model(chosen.selected_model);
  if (!model.ok()) return Err(choose_model_in_settings(provider));
  // A well-formed id can still belong to another vendor: "gpt-x" under Gemini passes
  // validate_model but lacks the "gemini-" prefix.
  if (!provider_accepts_model(provider, *model)) return Err(kModelNotCompatible);
  ResolvedAiProvider resolved;
  resolved.provider = provider;
  resolved.model = std::move(model).value();
  resolved.structured_output = structured_output(provider, resolved.model);
  if (provider == AiProvider::kAlibaba) resolved.api_base_url = KESTRO_TRY(alibaba_api_base(settings));
  // Asked for last, so a refused model or API base ends the call before the key is looked up.
  std::optional<std::string> key = KESTRO_TRY(provider_key(files, state, provider));
  if (!key) return Err(add_api_key_first(provider));
  resolved.key = std::move(*key);
  return resolved;
}

Result<std::optional<std::string>> active_reasoning_effort(const ByokContext& context) {
  const ByokFiles files = KESTRO_TRY(files_of(context));
  const StoredByokSettings settings = KESTRO_TRY(read_locked(files, *context.store));
  const AiProvider provider = settings.active_provider;
  auto model = validate_model(settings.provider(provider).selected_model);
  // A missing or malformed model is an error, unlike a valid model without an effort choice, which
  // gives no value.
  if (!model.ok()) return Err(choose_model_in_settings(provider));
  return configured_reasoning_effort(settings, provider, *model);
}

// The context is taken by value so that the coroutine owns it across its suspensions, whatever the
// caller does with its own.
asio::awaitable<Result<std::vector<AiModelSummary>>> byok_list_models(ByokContext context, AiProvider provider) {
  if (!context.build.byok_enabled()) co_return Err(kByokDebugOnly);
  const ByokFiles files = KESTRO_CO_TRY(files_of(context));

  auto preparing = async::run_blocking_apart(prepare_job(files, context.store, provider));
  auto prepared_apart = co_await std::move(preparing);
  // Two results are nested here: the outer one fails when the job itself did not complete, the
  // inner one is prepare_list's own answer, unwrapped below.
  if (!prepared_apart.ok()) co_return Err(kByokStateUnavailable);
  const ListRequest prepared = KESTRO_CO_TRY(std::move(prepared_apart).value());

  auto client = context.store->model_list_client();
  if (!client.ok()) co_return Err(models_unreachable(provider, client.error().message));
  auto sending = client->send(list_request(provider, prepared));
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return Err(models_unreachable(provider, sent.error().message));
  http::Response response = std::move(sent).value();
  auto reading = response.read_all(kModelListLimit);
  auto read = co_await std::move(reading);
  if (!read.ok()) co_return Err(models_unreadable(provider, read.error().message));
  // Converted before the status check because both outcomes need text. Invalid bytes are replaced
  // rather than refused, so a vendor's error can still be shown.
  const std::string body = text::to_utf8_lossy(*read);
  if (response.status() < 200 || response.status() > 299) {
    co_return Err(models_status(provider, response.status(), vendor_error_message(body)));
  }
  auto offered = offered_models(provider, body);
  if (!offered.ok()) co_return Err(models_invalid(provider, offered.error()));
  std::vector<std::string> ids = std::move(offered).value();

  // The job gets a copy of the ids, since they are still needed for the reply.
  auto keeping = async::run_blocking(keep_job(files, context.store, provider, prepared.key, ids));
  auto kept = co_await std::move(keeping);
  // A list that was fetched but could not be saved fails the whole call.
  KESTRO_CO_TRY(std::move(kept));
  std::vector<AiModelSummary> models;
  models.reserve(ids.size());
  for (std::string& id : ids) models.push_back(AiModelSummary{std::move(id)});
  co_return models;
}

}  // namespace kestro::ai
