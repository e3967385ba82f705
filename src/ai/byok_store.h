// The own-key settings store: "byok.json" in the application data directory (written 0600, whole
// or not at all), the provider keys in the credential store "byok" (one record per provider), the
// keys this process knows, the turn of platform-synchronised changes, and the client that fetches
// the vendors' model lists.
//
// The file and the known keys are one state with one holder at a time (hold(), a blocking wait on
// a blocking worker): a read-modify-write of the file with the summary event after it, or a key
// looked up, read from the credential store and recorded, runs whole while it holds the state.
// The functions below that touch either take the held state, so none of them can take it twice.
// Platform-synchronised changes run one at a time (begin_update, byok_commands.h).
//
// No key ever appears in an error text: the parser's texts give position and reason only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/async/mutex.h"
#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "base/http/client.h"
#include "src/ai/byok_settings.h"
#include "src/ai/errors.h"
#include "src/ai/provider_catalogue.h"

namespace kestro::ai {

inline constexpr const char* kByokSettingsFile = "byok.json";
inline constexpr std::string_view kByokSettingsChangedEvent = "byok-settings-changed";

// Keys recorded in this process, by credential-store account; never written to disk.
struct KeyCache {
  std::map<std::string, std::string, std::less<>> keys;
  // Advanced each time a key is recorded or forgotten for the account.
  std::map<std::string, std::uint64_t, std::less<>> versions;
};

// Where the model lists are fetched from, and the client options of those requests. Tests point
// the hosts at a server of their own.
struct ModelListAccess {
  VendorHosts hosts = VendorHosts::deployed();
  http::ClientOptions http = model_list_client_options();

  static http::ClientOptions model_list_client_options() {
    http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(8);
    options.timeout = std::chrono::seconds(30);
    return options;
  }
};

// The held state of a ByokStore: its known keys, and the right to read, change and write the file.
using ByokState = async::MutexGuard<KeyCache>;

class ByokStore {
 public:
  ByokStore() = default;
  explicit ByokStore(ModelListAccess access) : access_(std::move(access)) {}

  const VendorHosts& vendor_hosts() const { return access_.hosts; }
  // The client of the model-list requests, started on first use (a failure to start is not kept).
  http::HttpResult<http::Client> model_list_client();

  // Waits on this thread (a blocking worker) for the state. `unavailable` when an earlier holder
  // failed inside (the file or the keys may be half-changed).
  Result<ByokState> hold(std::string_view unavailable = kByokStateUnavailable);
  // The turn of platform-synchronised updates: one at a time, in arrival order.
  asio::awaitable<async::MutexGuard<>> update_turn() { return update_turn_.lock(); }

  // Each holds the state for one lookup or one record; BYOK_STATE_UNAVAILABLE as hold().
  // The provider's key known to this process; never reads the credential store.
  Result<std::optional<std::string>> cached_key(AiProvider provider);
  // Records `key` for the account (its version advances).
  Status record_key(std::string_view account, std::string key);
  Result<std::uint64_t> key_version(std::string_view account);

 private:
  async::Mutex<KeyCache> state_{KeyCache{}};
  async::Mutex<> update_turn_;
  ModelListAccess access_;
  ThreadMutex client_mutex_;
  std::optional<http::Client> client_ KESTRO_GUARDED_BY(client_mutex_);
};

// Where the store's blocking operations find the file and the keys.
struct ByokFiles {
  // The application data directory; none when it could not be resolved.
  std::optional<std::filesystem::path> data_directory;
  // The credential service of the store "byok" ("<identifier>.byok").
  std::string service;
  // The credential store's record operations (blocking): write with read-back check, remove.
  std::function<Status(std::string_view account, std::string_view key)> write_key;
  std::function<Status(std::string_view account)> remove_key;
  // The record's key, none when there is no record, or the credential store's text (blocking).
  std::function<Result<std::optional<std::string>>(std::string_view account)> read_key;
  // Sends an event to every window; the framework's text when it cannot.
  std::function<Status(std::string_view event, const json::Value& payload)> emit;
};

Result<std::filesystem::path> settings_file_path(const ByokFiles& files);

// The settings as the file holds them (the defaults when there is no file), settled for the
// current credential service. Only a missing file gives the defaults: any other failure to read
// it is returned, so that a later write never replaces a file that could not be read. Never
// writes. The caller holds the store's state when it will write what it read.
Result<StoredByokSettings> read_settings(const ByokFiles& files);

// The known keys of a held state. Recording or forgetting advances the account's version.
std::optional<std::string> known_key(const KeyCache& keys, AiProvider provider);
void record_key(KeyCache& keys, std::string_view account, std::string key);
void forget_key(KeyCache& keys, std::string_view account);

// Moves legacy keys into the credential store (a key this process already knows wins), then
// replaces the file. The moved keys stay moved in `settings` even when a later step fails.
Status write_settings(const ByokFiles& files, ByokState& state, StoredByokSettings& settings);

// Sends "byok-settings-changed" with the summary of `settings` and returns that summary.
Result<ByokSettingsSummary> emit_summary(const ByokFiles& files, const StoredByokSettings& settings);

// Holding the state: read the file, `change` it (with the held state's keys), write it and send the
// summary. The first failure is returned and nothing after it is done.
using SettingsChange = std::function<Status(StoredByokSettings&, KeyCache&)>;
Result<ByokSettingsSummary> change_settings(const ByokFiles& files, ByokStore& store, const SettingsChange& change);

// The provider's key: the one this process knows, else the credential store's, which is then
// recorded. None when neither has one.
Result<std::optional<std::string>> provider_key(const ByokFiles& files, ByokState& state, AiProvider provider);

// The debug bodies of the key commands (blocking). Saving stores the key trimmed of white space
// (a blank key removes it); a key other than the one recorded empties the provider's model list.
Result<ByokSettingsSummary> save_api_key(const ByokFiles& files, ByokStore& store, AiProvider provider,
                                         std::string key);
Result<ByokSettingsSummary> remove_api_key(const ByokFiles& files, ByokStore& store, AiProvider provider);

}  // namespace kestro::ai
