#include "src/ai/byok_commands.h"

#include <optional>
#include <utility>

#include "base/async/task.h"
#include "src/account/credentials.h"
#include "src/account/errors.h"
#include "src/account/platform_http.h"
#include "src/ai/errors.h"
#include "src/platform/account_call.h"

namespace kestro::ai {

namespace {

// One credential operation in a job of the platform store's sequence, waited for on this thread
// (a blocking worker).
Status on_credential_sequence(const std::shared_ptr<platform::PlatformStore>& store,
                              const platform::SystemCredentials& credentials,
                              const platform::CredentialWork<bool>& work) {
  auto done = store->sequence().run_sync(
      [&store, &credentials, &work] { return store->credential_work_on_sequence<bool>(credentials, work); });
  if (!done.ok()) return Err(std::move(done).error());
  return {};
}

// The rest of the sync, under the settings lock: read again, take the platform's copy (or only move
// a legacy key), write, send the summary.
Result<ByokSettingsSummary> finish_sync(const ByokFiles& files, ByokStore& store, const json::Value& remote) {
  auto held = store.settings_lock().blocking_lock();
  if (store.settings_lock().is_poisoned()) return Err(kByokStateUnavailable);
  StoredByokSettings settings = KESTRO_TRY(read_settings(files));
  if (!remote.is_null()) {
    KESTRO_TRY(apply_preferences(settings, remote));
    KESTRO_TRY(write_settings(files, store, settings));
  } else if (has_legacy_key(settings)) {
    KESTRO_TRY(write_settings(files, store, settings));
  }
  return emit_summary(files, settings);
}

auto finish_job(ByokFiles files, std::shared_ptr<ByokStore> store, json::Value remote) {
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

}  // namespace

ByokFiles byok_files(const platform::PlatformContext& context, std::shared_ptr<platform::PlatformStore> store) {
  const platform::SystemCredentials credentials =
      platform::SystemCredentials::for_app(platform::kByokStoreName, store->secrets(), &store->sequence());
  ByokFiles files;
  files.data_directory = context.data_directory;
  files.service = credentials.service();
  files.write_key = [store, credentials](std::string_view account, std::string_view key) {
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
  files.emit = context.emit;
  return files;
}

asio::awaitable<Result<ByokSettingsSummary>> byok_settings(ByokContext context) {
  if (!context.build.byok_enabled()) co_return Err(kByokDebugOnly);
  auto gating = context.store->update_gate().lock();
  auto gate = co_await std::move(gating);
  auto beginning = platform::begin_account_call(context.platform, platform::GateHold::kWork);
  auto begun = co_await std::move(beginning);
  const platform::AccountCall call = KESTRO_CO_TRY(std::move(begun));
  auto making = platform::transport(call.store);
  auto made = co_await std::move(making);
  const platform::PlatformTransport transport = KESTRO_CO_TRY(std::move(made));

  auto getting = platform::json_request(transport, "GET", kDebugPreferencesPath, std::nullopt);
  auto got = co_await std::move(getting);
  json::Value remote = KESTRO_CO_TRY(std::move(got));

  const ByokFiles files = byok_files(context.platform, call.store);
  auto reading = async::run_blocking(read_job(files));
  auto read = co_await std::move(reading);
  const StoredByokSettings local = KESTRO_CO_TRY(std::move(read));
  if (remote.is_null()) {
    auto sending = platform::json_request(transport, "POST", kDebugPreferencesPath, preference_payload(local));
    auto sent = co_await std::move(sending);
    if (!sent.ok()) co_return Err(std::move(sent).error());
  }
  auto finishing = async::run_blocking(finish_job(files, context.store, std::move(remote)));
  auto finished = co_await std::move(finishing);
  co_return finished;
}

asio::awaitable<Result<ByokSettingsSummary>> byok_save_api_key(ByokContext context, AiProvider provider,
                                                               std::string api_key) {
  if (!context.build.byok_enabled()) co_return Err(kByokDebugOnly);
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

}  // namespace kestro::ai
