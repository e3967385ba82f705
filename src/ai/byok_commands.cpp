/*
 * Answers the own-key commands by joining three places: the settings file, the platform's copy of
 * the preferences and the credential store. Syncs and preference updates first take a turn and an
 * account call through begin_update, talk to the platform, and then finish on a blocking worker
 * that reads the file again while holding the store's state. Saving or removing a key skips the
 * turn and the account call and goes straight to a worker. The small job functions give each
 * worker its own copies of what it uses.
 */
#include "src/ai/byok_commands.h"

#include <optional>
#include <utility>

#include "base/async/task.h"
#include "src/account/credentials.h"
#include "src/account/errors.h"
#include "src/account/platform_http.h"
#include "src/ai/errors.h"
#include "src/ai/provider_rules.h"
#include "src/platform/account_call.h"

namespace kestro::ai {

namespace {

// One credential operation in a job of the platform store's sequence, waited for on this thread
// (a blocking worker).
Status on_credential_sequence(const std::shared_ptr<platform::PlatformStore>& store,
                              const platform::SystemCredentials& credentials,
                              const platform::CredentialWork<bool>& work) {
  // The job captures by reference, which is sound only because run_sync returns after the job has
  // run. An asynchronous post here would leave it with dangling references.
  KESTRO_TRY(store->sequence().run_sync(
      [&store, &credentials, &work] { return store->credential_work_on_sequence<bool>(credentials, work); }));
  return {};
}

// The rest of the sync, holding the store's state: read again, take the platform's copy (or only
// move a legacy key), write, send the summary.
Result<ByokSettingsSummary> finish_sync(const ByokFiles& files, ByokStore& store, const json::Value& remote) {
  // The state is held before the file is read and until the summary is sent, so the read and the
  // write belong together. The caller's earlier read is not reused, since a key command may have
  // run during the network requests.
  ByokState state = KESTRO_TRY(store.hold());
  StoredByokSettings settings = KESTRO_TRY(read_settings(files));
  if (!remote.is_null()) {
    KESTRO_TRY(apply_preferences(settings, remote));
    KESTRO_TRY(write_settings(files, state, settings));
  } else if (has_legacy_key(settings)) {
    KESTRO_TRY(write_settings(files, state, settings));
  }
  return emit_summary(files, settings);
}

auto finish_job(ByokFiles files, std::shared_ptr<ByokStore> store, json::Value remote) {
  // Owns its files, store pointer and JSON, so the worker does not depend on the coroutine's
  // locals.
  return [files = std::move(files), store = std::move(store), remote = std::move(remote)] {
    return finish_sync(files, *store, remote);
  };
}

auto read_job(ByokFiles files) {
  return [files = std::move(files)] { return read_settings(files); };
}

auto save_job(ByokFiles files, std::shared_ptr<ByokStore> store, AiProvider provider, std::string key) {
  return [files = std::move(files), store = std::move(store), provider, key = std::move(key)] {
    return save_api_key(files, *store, provider, key);
  };
}

auto remove_job(ByokFiles files, std::shared_ptr<ByokStore> store, AiProvider provider) {
  return [files = std::move(files), store = std::move(store), provider] {
    return remove_api_key(files, *store, provider);
  };
}

// The last steps of an update, holding the store's state: the sent preferences onto the file as it
// is now, the file written, the summary sent.
Result<ByokSettingsSummary> finish_update(const ByokFiles& files, ByokStore& store, const json::Value& payload) {
  ByokState state = KESTRO_TRY(store.hold());
  StoredByokSettings settings = KESTRO_TRY(read_settings(files));
  // Lays the sent payload over a fresh read instead of writing the caller's working copy, which
  // was read before the request and could undo what another job has written since.
  KESTRO_TRY(apply_preferences(settings, payload));
  KESTRO_TRY(write_settings(files, state, settings));
  return emit_summary(files, settings);
}

auto update_job(ByokFiles files, std::shared_ptr<ByokStore> store, json::Value payload) {
  return [files = std::move(files), store = std::move(store), payload = std::move(payload)] {
    return finish_update(files, *store, payload);
  };
}

}  // namespace

asio::awaitable<Result<Update>> begin_update(ByokContext context) {
  auto taking = context.store->update_turn();
  // The turn comes first, so a queued update waits here without having begun an account call. If a
  // later step fails, the guard leaves with this coroutine and the next update can proceed.
  async::MutexGuard<> turn = co_await std::move(taking);
  auto beginning = platform::begin_account_call(context.platform, platform::GateHold::kWork);
  auto begun = co_await std::move(beginning);
  platform::AccountCall call = KESTRO_CO_TRY(std::move(begun));
  auto making = platform::transport(call.store);
  auto made = co_await std::move(making);
  platform::PlatformTransport transport = KESTRO_CO_TRY(std::move(made));
  // The turn travels inside the Update, so the caller keeps it for as long as it keeps that
  // object, not just until this function is done.
  co_return Update{std::move(turn), std::move(call), std::move(transport)};
}

ByokFiles byok_files(const platform::PlatformContext& context, std::shared_ptr<platform::PlatformStore> store) {
  // The credentials are given a pointer to the store's sequence. Each closure below therefore
  // captures the shared store pointer beside them, which keeps the store alive as long as the
  // closure exists.
  const platform::SystemCredentials credentials =
      platform::SystemCredentials::for_app(platform::kByokStoreName, store->secrets(), &store->sequence());
  ByokFiles files;
  files.data_directory = context.data_directory;
  files.service = credentials.service();
  files.write_key = [store, credentials](std::string_view account, std::string_view key) {
    // The account and key arrive as views, so the work takes its own strings. Its true result
    // carries no information: on_credential_sequence drops it and passes on only success or the
    // error.
    platform::CredentialWork<bool> work = [account = std::string(account),
                                           key = std::string(key)](const platform::SystemCredentials& on) -> Result<bool> {
      KESTRO_TRY(on.write_verified(account, key));
      return true;
    };
    return on_credential_sequence(store, credentials, work);
  };
  files.remove_key = [store, credentials](std::string_view account) {
    platform::CredentialWork<bool> work = [account = std::string(account)](const platform::SystemCredentials& on) -> Result<bool> {
      KESTRO_TRY(on.remove(account));
      return true;
    };
    return on_credential_sequence(store, credentials, work);
  };
  files.read_key = [store, credentials](std::string_view account) -> Result<std::optional<std::string>> {
    platform::CredentialWork<std::optional<std::string>> work =
        [account = std::string(account)](const platform::SystemCredentials& on) { return on.read(account); };
    // Runs on the sequence like the writes, but calls it directly because the value read, or none,
    // has to come back to the caller.
    return store->sequence().run_sync(
        [&store, &credentials, &work] { return store->credential_work_on_sequence(credentials, work); });
  };
  files.emit = context.emit;
  return files;
}

asio::awaitable<Result<ByokSettingsSummary>> byok_settings(ByokContext context) {
  if (!context.build.byok_enabled()) co_return Err(kByokDebugOnly);
  auto beginning = begin_update(context);
  auto begun = co_await std::move(beginning);
  // Held until the coroutine returns, so no other sync or preference update gets its turn between
  // the GET and the final write.
  const Update update = KESTRO_CO_TRY(std::move(begun));
  const platform::AccountCall& call = update.call;
  const platform::PlatformTransport& transport = update.transport;

  auto getting = platform::json_request(transport, "GET", kDebugPreferencesPath, std::nullopt);
  auto got = co_await std::move(getting);
  json::Value remote = KESTRO_CO_TRY(std::move(got));

  const ByokFiles files = byok_files(context.platform, call.store);
  auto reading = async::run_blocking(read_job(files));
  auto read = co_await std::move(reading);
  const StoredByokSettings local = KESTRO_CO_TRY(std::move(read));
  // The first sync of an account without stored preferences uploads the local ones. If that
  // request fails, the command ends here with its error, before the file is written or a summary
  // sent.
  if (remote.is_null()) {
    auto sending = platform::json_request(transport, "POST", kDebugPreferencesPath, preference_payload(local));
    auto sent = co_await std::move(sending);
    KESTRO_CO_TRY(std::move(sent));
  }
  // The remote value goes along even when it is null, because finish_sync chooses by it between
  // taking the platform's copy and keeping the local one.
  auto finishing = async::run_blocking(finish_job(files, context.store, std::move(remote)));
  auto finished = co_await std::move(finishing);
  co_return finished;
}

asio::awaitable<Result<ByokSettingsSummary>> byok_save_api_key(ByokContext context, AiProvider provider,
                                                               std::string api_key) {
  if (!context.build.byok_enabled()) co_return Err(kByokDebugOnly);
  // Only the platform store is required here; no request is sent to the platform, so the key is
  // not part of a preference upload on this path.
  std::shared_ptr<platform::PlatformStore> store = platform::store_of(context.platform);
  if (!store) co_return Err(platform::kPlatformNotConfigured);
  auto saving = async::run_blocking(save_job(byok_files(context.platform, store), context.store, provider,
                                             std::move(api_key)));
  auto saved = co_await std::move(saving);
  co_return saved;
}

asio::awaitable<Result<ByokSettingsSummary>> byok_remove_api_key(ByokContext context, AiProvider provider) {
  if (!context.build.byok_enabled()) co_return Err(kByokDebugOnly);
  std::shared_ptr<platform::PlatformStore> store = platform::store_of(context.platform);
  if (!store) co_return Err(platform::kPlatformNotConfigured);
  auto removing = async::run_blocking(remove_job(byok_files(context.platform, store), context.store, provider));
  auto removed = co_await std::move(removing);
  co_return removed;
}

asio::awaitable<Result<ByokSettingsSummary>> update_preferences(ByokContext context, PreferenceChange change) {
  if (!context.build.byok_enabled()) co_return Err(kByokDebugOnly);
  auto beginning = begin_update(context);
  auto begun = co_await std::move(beginning);
  const Update update = KESTRO_CO_TRY(std::move(begun));
  const platform::AccountCall& call = update.call;
  const platform::PlatformTransport& transport = update.transport;

  const ByokFiles files = byok_files(context.platform, call.store);
  auto reading = async::run_blocking(read_job(files));
  auto read = co_await std::move(reading);
  StoredByokSettings working = KESTRO_CO_TRY(std::move(read));
  // The change works on settings read after the turn was taken, so it sees the result of the
  // update before it. If it refuses, nothing has been sent or written.
  KESTRO_CO_TRY(change(working));
  json::Value payload = preference_payload(working);

  // The platform is told before the file changes: when the request fails, the local settings stay
  // as they were. The same payload is then applied locally, so both sides get the same
  // preferences.
  auto sending = platform::json_request(transport, "POST", kDebugPreferencesPath, payload);
  auto sent = co_await std::move(sending);
  KESTRO_CO_TRY(std::move(sent));
  auto finishing = async::run_blocking(update_job(files, context.store, std::move(payload)));
  auto finished = co_await std::move(finishing);
  co_return finished;
}

namespace {

PreferenceChange select_provider_change(AiProvider provider) {
  return [provider](StoredByokSettings& settings) -> Status {
    settings.active_provider = provider;
    return {};
  };
}

PreferenceChange select_model_change(AiProvider provider, std::string model) {
  return [provider, model = std::move(model)](StoredByokSettings& settings) -> Status {
    settings.provider(provider).selected_model = model;
    return {};
  };
}

PreferenceChange select_effort_change(AiProvider provider, std::string model, std::string effort) {
  return [provider, model = std::move(model), effort = std::move(effort)](StoredByokSettings& settings) -> Status {
    StoredProviderSettings& stored = settings.provider(provider);
    // Guards against a choice made for a model that has since been replaced. With "a" passed and
    // "b" stored, the update ends in kSelectedModelChanged; with "a" stored, the effort is filed
    // under "a" and the entries of other models stay.
    if (stored.selected_model != model) return Err(kSelectedModelChanged);
    stored.reasoning_efforts.insert_or_assign(model, effort);
    return {};
  };
}

PreferenceChange save_api_base_change(AiProvider provider, std::string base) {
  return [provider, base = std::move(base)](StoredByokSettings& settings) -> Status {
    StoredProviderSettings& stored = settings.provider(provider);
    stored.api_base_url = base;
    // A model of another API host may not exist on this one.
    stored.selected_model.clear();
    return {};
  };
}

}  // namespace

asio::awaitable<Result<ByokSettingsSummary>> byok_select_provider(ByokContext context, AiProvider provider) {
  auto updating = update_preferences(std::move(context), select_provider_change(provider));
  auto updated = co_await std::move(updating);
  co_return updated;
}

asio::awaitable<Result<ByokSettingsSummary>> byok_select_model(ByokContext context, AiProvider provider,
                                                               std::string model) {
  // Checked before update_preferences, so an unusable name costs no turn and no request. The
  // compatibility test and the stored value both use the validated text, not the raw argument.
  std::string trimmed = KESTRO_CO_TRY(validate_model(model));
  if (!provider_accepts_model(provider, trimmed)) co_return Err(kModelNotCompatible);
  auto updating = update_preferences(std::move(context), select_model_change(provider, std::move(trimmed)));
  auto updated = co_await std::move(updating);
  co_return updated;
}

asio::awaitable<Result<ByokSettingsSummary>> byok_select_reasoning_effort(ByokContext context, AiProvider provider,
                                                                          std::string model,
                                                                          std::string reasoning_effort) {
  // This checks only that the effort fits the provider and model given. Whether that model is
  // still the selected one is decided later, inside the change, once the settings have been read.
  std::string effort = KESTRO_CO_TRY(validate_reasoning_effort(provider, model, reasoning_effort));
  auto updating =
      update_preferences(std::move(context), select_effort_change(provider, std::move(model), std::move(effort)));
  auto updated = co_await std::move(updating);
  co_return updated;
}

asio::awaitable<Result<ByokSettingsSummary>> byok_save_api_base_url(ByokContext context, AiProvider provider,
                                                                    std::string api_base_url) {
  // The validated form is what gets stored. Saving an address also clears the provider's selected
  // model, even when the address is the same as before, so a model has to be selected again
  // afterwards.
  std::string base = KESTRO_CO_TRY(validate_api_base_url(provider, api_base_url));
  auto updating = update_preferences(std::move(context), save_api_base_change(provider, std::move(base)));
  auto updated = co_await std::move(updating);
  co_return updated;
}

}  // namespace kestro::ai
