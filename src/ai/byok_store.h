// The own-key settings store: "byok.json" in the application data directory (written 0600, whole
// or not at all), the provider keys in the credential store "byok" (one record per provider), the
// keys this process knows, the update gate of platform-synchronised changes, and the client that
// fetches the vendors' model lists.
//
// Lock order, outermost first: the update gate, the platform's account gate (shared), the
// settings lock, the key-cache lock, the credential store's sequence. The settings lock is held
// for every read-modify-write of the file and the summary event that follows it; the key-cache
// lock only for one lookup or one record, never across a credential-store call. Both are blocking
// locks, taken on blocking workers.
//
// No key ever appears in an error text: the parser's texts give position and reason only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/mutex.h"
#include "base/core/result.h"
#include "base/http/client.h"
#include "src/ai/byok_settings.h"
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

class ByokStore {
 public:
  ByokStore() = default;
  explicit ByokStore(ModelListAccess access) : access_(std::move(access)) {}

  const VendorHosts& vendor_hosts() const { return access_.hosts; }
  // The client of the model-list requests, started on first use (a failure to start is not kept).
  http::HttpResult<http::Client> model_list_client();

  // Held for every read-modify-write of "byok.json" and the summary event after it. Poisoned
  // when a holder failed inside: holders then answer BYOK_STATE_UNAVAILABLE.
  async::Mutex<>& settings_lock() { return settings_; }
  // One platform-synchronised update at a time.
  async::Mutex<>& update_gate() { return update_gate_; }

  // The provider's key known to this process; BYOK_STATE_UNAVAILABLE when the cache's lock is
  // poisoned. Never reads the credential store.
  Result<std::optional<std::string>> cached_key(AiProvider provider);
  // Records `key` for the account (its version advances); kByokStateUnavailable as above.
  Status record_key(std::string_view account, std::string key);
  // Forgets the account's key (its version advances).
  Status forget_key(std::string_view account);
  Result<std::uint64_t> key_version(std::string_view account);

 private:
  async::Mutex<> settings_;
  async::Mutex<> update_gate_;
  async::Mutex<KeyCache> keys_{KeyCache{}};
  ModelListAccess access_;
  std::mutex client_mutex_;  // guards client_
  std::optional<http::Client> client_;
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
// writes. The caller holds the settings lock when it will write what it read.
Result<StoredByokSettings> read_settings(const ByokFiles& files);

// Moves legacy keys into the credential store (a key this process already knows wins), then
// replaces the file. The moved keys stay moved in `settings` even when a later step fails.
Status write_settings(const ByokFiles& files, ByokStore& store, StoredByokSettings& settings);

// Sends "byok-settings-changed" with the summary of `settings` and returns that summary.
Result<ByokSettingsSummary> emit_summary(const ByokFiles& files, const StoredByokSettings& settings);

// Under the settings lock: read the file, `change` it, write it and send the summary. The first
// failure is returned and nothing after it is done.
using SettingsChange = std::function<Status(StoredByokSettings&)>;
Result<ByokSettingsSummary> change_settings(const ByokFiles& files, ByokStore& store, const SettingsChange& change);

// The provider's key: the one this process knows, else the credential store's, which is then
// recorded. None when neither has one.
Result<std::optional<std::string>> provider_key(const ByokFiles& files, ByokStore& store, AiProvider provider);

// The debug bodies of the key commands (blocking). Saving stores the key trimmed of white space
// (a blank key removes it); a key other than the one recorded empties the provider's model list.
Result<ByokSettingsSummary> save_api_key(const ByokFiles& files, ByokStore& store, AiProvider provider,
                                         std::string key);
Result<ByokSettingsSummary> remove_api_key(const ByokFiles& files, ByokStore& store, AiProvider provider);

}  // namespace kestro::ai
