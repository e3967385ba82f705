#include "src/ai/byok_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/core/os_error.h"
#include "base/core/whole_file.h"
#include "base/files/local_files.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "src/ai/errors.h"

namespace kestro::ai {

namespace fs = std::filesystem;

Result<std::optional<std::string>> ByokStore::cached_key(AiProvider provider) {
  auto cache = keys_.blocking_lock();
  if (keys_.is_poisoned()) return Err(kByokStateUnavailable);
  auto found = cache->keys.find(key_account(provider));
  if (found == cache->keys.end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

Status ByokStore::record_key(std::string_view account, std::string key) {
  auto cache = keys_.blocking_lock();
  if (keys_.is_poisoned()) return Err(kByokStateUnavailable);
  ++cache->versions[std::string(account)];
  cache->keys.insert_or_assign(std::string(account), std::move(key));
  return {};
}

Status ByokStore::forget_key(std::string_view account) {
  auto cache = keys_.blocking_lock();
  if (keys_.is_poisoned()) return Err(kByokStateUnavailable);
  ++cache->versions[std::string(account)];
  if (auto found = cache->keys.find(account); found != cache->keys.end()) cache->keys.erase(found);
  return {};
}

Result<std::uint64_t> ByokStore::key_version(std::string_view account) {
  auto cache = keys_.blocking_lock();
  if (keys_.is_poisoned()) return Err(kByokStateUnavailable);
  auto found = cache->versions.find(account);
  return found == cache->versions.end() ? std::uint64_t{0} : found->second;
}

http::HttpResult<http::Client> ByokStore::model_list_client() {
  std::lock_guard lock(client_mutex_);
  if (!client_) client_ = KESTRO_TRY(http::client_for(access_.http));
  return *client_;
}

Result<std::optional<std::string>> provider_key(const ByokFiles& files, ByokStore& store, AiProvider provider) {
  std::optional<std::string> known = KESTRO_TRY(store.cached_key(provider));
  if (known) return known;
  std::optional<std::string> stored = KESTRO_TRY(files.read_key(key_account(provider)));
  if (stored) KESTRO_TRY(store.record_key(key_account(provider), *stored));
  return stored;
}

Result<fs::path> settings_file_path(const ByokFiles& files) {
  if (!files.data_directory) return Err(kNoDataDirectory);
  return *files.data_directory / kByokSettingsFile;
}

Result<StoredByokSettings> read_settings(const ByokFiles& files) {
  const fs::path path = KESTRO_TRY(settings_file_path(files));
  StoredByokSettings settings;
  auto text = read_whole_file(path);
  if (text.ok()) {
    auto parsed = parse_settings(*text);
    if (!parsed.ok()) return Err(std::string(kCouldNotReadByok) + parsed.error());
    settings = std::move(parsed).value();
  } else if (text.error().code != ENOENT || text.error().refused()) {
    return Err(std::move(text).error().message);
  }
  settle_after_read(settings, files.service);
  return settings;
}

namespace {

// Moves each legacy key into the credential store, in the provider order.
Status migrate_legacy_keys(const ByokFiles& files, ByokStore& store, StoredByokSettings& settings) {
  for (AiProvider provider : kAiProviders) {
    StoredProviderSettings& stored = settings.provider(provider);
    if (!stored.api_key) continue;
    const std::string trimmed(text::trim(*stored.api_key));
    auto cached = store.cached_key(provider);
    if (!cached.ok()) return Err(std::move(cached).error());
    if (*cached) {
      stored.api_key_length = text::scalar_count(**cached);
    } else if (trimmed.empty()) {
      stored.api_key_length = 0;
    } else {
      KESTRO_TRY(files.write_key(key_account(provider), trimmed));
      stored.api_key_length = text::scalar_count(trimmed);
      KESTRO_TRY(store.record_key(key_account(provider), trimmed));
    }
    stored.api_key.reset();
  }
  return {};
}

}  // namespace

Status write_settings(const ByokFiles& files, ByokStore& store, StoredByokSettings& settings) {
  if (has_legacy_key(settings)) KESTRO_TRY(migrate_legacy_keys(files, store, settings));
  const fs::path path = KESTRO_TRY(settings_file_path(files));
  const std::optional<fs::path> parent = files::parent_directory(path);
  if (!parent) return Err(kByokNoParentDirectory);
  std::error_code error;
  fs::create_directories(*parent, error);
  if (error) return Err(error.message());
  if (has_legacy_key(settings)) return Err(kLegacyKeysUnmigrated);
  const std::string bytes = serialise_settings(settings);
  return files::write_atomic_with(path, [&bytes](files::WritableFile& file) -> Status {
    if (::fchmod(file.fd(), S_IRUSR | S_IWUSR) != 0) return Err(os_error_text(errno));
    return file.write_all(bytes);
  });
}

Result<ByokSettingsSummary> emit_summary(const ByokFiles& files, const StoredByokSettings& settings) {
  ByokSettingsSummary summary = summarise(settings);
  KESTRO_TRY(files.emit(kByokSettingsChangedEvent, json::to_value(summary)));
  return summary;
}

Result<ByokSettingsSummary> change_settings(const ByokFiles& files, ByokStore& store, const SettingsChange& change) {
  auto held = store.settings_lock().blocking_lock();
  if (store.settings_lock().is_poisoned()) return Err(kByokStateUnavailable);
  StoredByokSettings settings = KESTRO_TRY(read_settings(files));
  KESTRO_TRY(change(settings));
  KESTRO_TRY(write_settings(files, store, settings));
  return emit_summary(files, settings);
}

Result<ByokSettingsSummary> save_api_key(const ByokFiles& files, ByokStore& store, AiProvider provider,
                                         std::string key) {
  const std::string trimmed(text::trim(key));
  if (trimmed.empty()) return remove_api_key(files, store, provider);
  return change_settings(files, store, [&](StoredByokSettings& settings) -> Status {
    auto known = KESTRO_TRY(store.cached_key(provider));
    KESTRO_TRY(files.write_key(key_account(provider), trimmed));
    KESTRO_TRY(store.record_key(key_account(provider), trimmed));
    StoredProviderSettings& stored = settings.provider(provider);
    // The model list was fetched with the key it replaces.
    if (known != trimmed) stored.cached_models.clear();
    stored.api_key.reset();
    stored.api_key_length = text::scalar_count(trimmed);
    return {};
  });
}

Result<ByokSettingsSummary> remove_api_key(const ByokFiles& files, ByokStore& store, AiProvider provider) {
  return change_settings(files, store, [&](StoredByokSettings& settings) -> Status {
    KESTRO_TRY(files.remove_key(key_account(provider)));
    KESTRO_TRY(store.forget_key(key_account(provider)));
    StoredProviderSettings& stored = settings.provider(provider);
    stored.cached_models.clear();
    stored.api_key.reset();
    stored.api_key_length = 0;
    return {};
  });
}

}  // namespace kestro::ai
