/*
 * Carries out changes to the own-key settings across three places that must agree: the settings
 * file, the credential store and the keys cached in memory. save_api_key and remove_api_key each
 * hand a change to change_settings, which takes the state once and keeps it through read, change,
 * write and event. Within a change the credential store goes first, then the cache, then the file,
 * so a failure early on leaves the later places as they were. Steps already done are not rolled
 * back.
 */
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

Result<ByokState> ByokStore::hold(std::string_view unavailable) {
  ByokState state = state_.blocking_lock();
  // Tested after the lock is obtained, so a holder that failed while this call was waiting is
  // noticed too.
  if (state_.is_poisoned()) return Err(std::string(unavailable));
  return state;
}

std::optional<std::string> known_key(const KeyCache& keys, AiProvider provider) {
  auto found = keys.keys.find(key_account(provider));
  if (found == keys.keys.end()) return std::nullopt;
  // A copy, so it stays valid after the state is released.
  return found->second;
}

void record_key(KeyCache& keys, std::string_view account, std::string key) {
  // Advances even when the same key is recorded again. A new account starts from 0, so its first
  // record gives 1.
  ++keys.versions[std::string(account)];
  keys.keys.insert_or_assign(std::string(account), std::move(key));
}

void forget_key(KeyCache& keys, std::string_view account) {
  // The version entry outlives the key and the count never restarts: record, forget, record gives
  // 3.
  ++keys.versions[std::string(account)];
  if (auto found = keys.keys.find(account); found != keys.keys.end()) keys.keys.erase(found);
}

// Takes the state itself, as do the two members below; code already holding a ByokState must use
// the free functions, or it would wait for itself.
Result<std::optional<std::string>> ByokStore::cached_key(AiProvider provider) {
  ByokState state = KESTRO_TRY(hold());
  return known_key(*state, provider);
}

Status ByokStore::record_key(std::string_view account, std::string key) {
  ByokState state = KESTRO_TRY(hold());
  // Qualified because the member's own name hides the free function.
  ai::record_key(*state, account, std::move(key));
  return {};
}

Result<std::uint64_t> ByokStore::key_version(std::string_view account) {
  ByokState state = KESTRO_TRY(hold());
  // find, not operator[], so that asking about an untouched account answers 0 without adding an
  // entry.
  auto found = state->versions.find(account);
  return found == state->versions.end() ? std::uint64_t{0} : found->second;
}

http::HttpResult<http::Client> ByokStore::model_list_client() {
  // A mutex of its own, so getting the client does not wait behind a file or credential store
  // operation holding the state.
  ThreadLock lock(client_mutex_);
  if (!client_) client_ = KESTRO_TRY(http::client_for(access_.http));
  return *client_;
}

Result<std::optional<std::string>> provider_key(const ByokFiles& files, ByokState& state, AiProvider provider) {
  if (std::optional<std::string> known = known_key(*state, provider)) return known;
  std::optional<std::string> stored = KESTRO_TRY(files.read_key(key_account(provider)));
  // Recording advances the version, so a first lookup can move it from 0 to 1 with the key
  // unchanged; compare only versions read after it. A missing record is not remembered, and the
  // next call asks again.
  if (stored) record_key(*state, key_account(provider), *stored);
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
  // Defaults are settled as well, which gives a new document its credential service.
  settle_after_read(settings, files.service);
  return settings;
}

namespace {

// Moves each legacy key into the credential store, in the provider order.
Status migrate_legacy_keys(const ByokFiles& files, KeyCache& keys, StoredByokSettings& settings) {
  for (AiProvider provider : kAiProviders) {
    StoredProviderSettings& stored = settings.provider(provider);
    if (!stored.api_key) continue;
    const std::string trimmed(text::trim(*stored.api_key));
    if (const std::optional<std::string> cached = known_key(keys, provider)) {
      // The file's key is dropped and only the length follows the known one: "abcdef" known and
      // "xyz" in the file give 6, with no credential store write.
      stored.api_key_length = text::scalar_count(*cached);
    } else if (trimmed.empty()) {
      stored.api_key_length = 0;
    } else {
      // Must succeed before the plaintext is let go; on failure this key stays in the record and
      // the file is not replaced.
      KESTRO_TRY(files.write_key(key_account(provider), trimmed));
      stored.api_key_length = text::scalar_count(trimmed);
      record_key(keys, key_account(provider), trimmed);
    }
    stored.api_key.reset();
  }
  return {};
}

}  // namespace

Status write_settings(const ByokFiles& files, ByokState& state, StoredByokSettings& settings) {
  if (has_legacy_key(settings)) KESTRO_TRY(migrate_legacy_keys(files, *state, settings));
  const fs::path path = KESTRO_TRY(settings_file_path(files));
  const std::optional<fs::path> parent = files::parent_directory(path);
  if (!parent) return Err(kByokNoParentDirectory);
  std::error_code error;
  fs::create_directories(*parent, error);
  if (error) return Err(error.message());
  // Last guard before the old file goes: the new text has no place for a plaintext key.
  if (has_legacy_key(settings)) return Err(kLegacyKeysUnmigrated);
  const std::string bytes = serialise_settings(settings);
  return files::write_atomic_with(path, [&bytes](files::WritableFile& file) -> Status {
    // The mode is set on the open file before any byte is written, so the content never sits under
    // wider permissions.
    if (::fchmod(file.fd(), S_IRUSR | S_IWUSR) != 0) return Err(os_error_text(errno));
    return file.write_all(bytes);
  });
}

Result<ByokSettingsSummary> emit_summary(const ByokFiles& files, const StoredByokSettings& settings) {
  ByokSettingsSummary summary = summarise(settings);
  // A failed send is returned as an error although, in change_settings, the file has been written
  // by then.
  KESTRO_TRY(files.emit(kByokSettingsChangedEvent, json::to_value(summary)));
  return summary;
}

Result<ByokSettingsSummary> change_settings(const ByokFiles& files, ByokStore& store, const SettingsChange& change) {
  ByokState state = KESTRO_TRY(store.hold());
  StoredByokSettings settings = KESTRO_TRY(read_settings(files));
  // When this fails the file is untouched, but what the change did to the credential store or the
  // cache stays.
  KESTRO_TRY(change(settings, *state));
  KESTRO_TRY(write_settings(files, state, settings));
  return emit_summary(files, settings);
}

Result<ByokSettingsSummary> save_api_key(const ByokFiles& files, ByokStore& store, AiProvider provider,
                                         std::string key) {
  const std::string trimmed(text::trim(key));
  if (trimmed.empty()) return remove_api_key(files, store, provider);
  return change_settings(files, store, [&](StoredByokSettings& settings, KeyCache& keys) -> Status {
    // Read before record_key overwrites it, or the comparison below would find the keys equal each
    // time. A key not yet known to this process counts as different, so the list is cleared then
    // too.
    const std::optional<std::string> known = known_key(keys, provider);
    KESTRO_TRY(files.write_key(key_account(provider), trimmed));
    record_key(keys, key_account(provider), trimmed);
    StoredProviderSettings& stored = settings.provider(provider);
    // The model list was fetched with the key it replaces.
    if (known != trimmed) stored.cached_models.clear();
    stored.api_key.reset();
    stored.api_key_length = text::scalar_count(trimmed);
    return {};
  });
}

Result<ByokSettingsSummary> remove_api_key(const ByokFiles& files, ByokStore& store, AiProvider provider) {
  return change_settings(files, store, [&](StoredByokSettings& settings, KeyCache& keys) -> Status {
    KESTRO_TRY(files.remove_key(key_account(provider)));
    forget_key(keys, key_account(provider));
    StoredProviderSettings& stored = settings.provider(provider);
    // A list left behind with length 0 would make settle_after_read report a key again at the next
    // read.
    stored.cached_models.clear();
    // Without this, write_settings would find the legacy key, no longer see a known one, and move
    // it into the credential store, undoing the removal.
    stored.api_key.reset();
    stored.api_key_length = 0;
    return {};
  });
}

}  // namespace kestro::ai
