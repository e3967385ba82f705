// The account platform's state object and the signed-in account while the program runs.
//
// PlatformStore holds the shared HTTP client (redirects never followed), the credential lock, the
// session generation, the current Session (access token and user), the account-work lock, the
// sign-out marker and the start-up account request. It hands out access tokens, renewing them with
// the refresh token in the credential store, and transports to the platform API
// (platform_http.h).
//
// Lock order, outermost first: account_lock, account_work, session (held across a whole renewal),
// credential_lock, ACCESS.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/mutex.h"
#include "base/async/runtime.h"
#include "base/async/rwlock.h"
#include "base/async/task.h"
#include "base/async/task_scope.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "src/account/browser_callback.h"
#include "src/account/credentials.h"
#include "src/account/platform_config.h"
#include "src/account/signed_out.h"
#include "src/account/tokens.h"

namespace kestro::platform {

// The file in the application data directory that marks a sign-out an earlier run left unfinished.
inline constexpr const char* kSignedOutMarker = "signed-out";

// A token with more than this left is handed out as it is; otherwise it is renewed.
inline constexpr std::chrono::seconds kTokenReuseMargin{60};
// A refresh token the credential store refused is written again at most this often.
inline constexpr std::chrono::seconds kUnsavedTokenRetry{60};
// Auth-service requests.
inline constexpr std::chrono::seconds kAuthRequestTimeout{20};
inline constexpr std::string_view kRefreshPath = "auth/v1/token?grant_type=refresh_token";
// Error bodies of refresh rejections are read this far; a longer one is classified as empty.
inline constexpr std::size_t kRefreshRejectionCap = 64 * 1024;

// The signed-in account, in memory only. Instants are on the host clock (CLOCK_BOOTTIME), which
// keeps counting while the machine sleeps, so a token that ended during sleep counts as ended.
struct Session {
  std::string access_token;
  AccountUser user;
  // Present only while writing the newest refresh token to the credential store has failed.
  std::optional<std::string> unsaved_refresh_token;
  std::chrono::nanoseconds expires_at{0};
  std::chrono::nanoseconds retry_save_at{0};
};

// How the store is built; the defaults are the running application's.
struct PlatformStoreOptions {
  std::shared_ptr<SecretBackend> secrets;                     // default: secret_service()
  http::ClientOptions http;                                   // connect 10 s and whole request 150 s are set
  const time::Clock* clock = nullptr;                         // default: time::system_clock()
  async::Runtime* runtime = nullptr;                          // required; outlives the store
  std::function<Result<PlatformConfig>()> load_config;        // default: PlatformConfig::load
};

class PlatformStore : public std::enable_shared_from_this<PlatformStore> {
 public:
  // PlatformStore::new: prepares the TLS stack, then builds the store and its HTTP client; the
  // client's build error otherwise.
  static Result<std::shared_ptr<PlatformStore>> create(async::Runtime& runtime);
  static Result<std::shared_ptr<PlatformStore>> create(PlatformStoreOptions options);
  ~PlatformStore();

  // The platform configuration, loaded anew on every call.
  Result<PlatformConfig> load_config() const { return load_config_(); }
  // The account platform's credential store for `config`.
  SystemCredentials credentials(const PlatformConfig& config) const { return config.credentials(secrets_); }

  const std::shared_ptr<SecretBackend>& secrets() const { return secrets_; }
  const http::Client& client() const { return client_; }
  const time::Clock& clock() const { return *clock_; }
  async::Runtime& runtime() const { return *runtime_; }

  // credential_lock: held around work that touches several credential records (with_credentials).
  const std::shared_ptr<PoisonableMutex>& credential_lock() const { return credential_lock_; }
  // Advanced by 1 only by sign-out; a transport made before refuses to renew.
  const std::shared_ptr<std::atomic<std::uint64_t>>& session_generation() const { return session_generation_; }
  // session: the current Session, held across a whole renewal.
  async::Mutex<std::optional<Session>>& session() { return session_; }
  // account_lock: serialises the flows that change the signed-in account.
  async::Mutex<>& account_lock() { return account_lock_; }
  // The running callback server of a browser sign-in.
  CallbackTask& callback() { return callback_; }
  // account_work: shared by requests made for the account, exclusive for account changes.
  async::RwLock<>& account_work() { return account_work_; }

  // The sign-out marker and its `pending` flag.
  SignedOut& signed_out() { return signed_out_; }
  const SignedOut& signed_out() const { return signed_out_; }
  void set_sign_out_pending() { signed_out_.mark_pending(); }
  bool sign_out_pending() const { return signed_out_.pending(); }
  void remember_sign_out_marker(std::filesystem::path path) { signed_out_.set_path(std::move(path)); }
  std::optional<std::filesystem::path> sign_out_marker() const { return signed_out_.path(); }

  // The start-up account request; a handle put in replaces (and so detaches, never cancels) the
  // one before.
  void set_startup_account(async::JoinHandle<Result<json::Value>> handle);
  // At exit: cancels the start-up task and waits for its end, at most `limit`, so that it does
  // not run on while the process takes itself down.
  void stop_startup_account(std::chrono::milliseconds limit);
  bool has_startup_account() const;
  // At exit, not on an asynchronous worker: the start-up task as stop_startup_account, then the
  // store's scope is closed (its tasks cancelled and waited for), each within `limit`.
  void stop(std::chrono::milliseconds limit);
  // The store's own background tasks (a sign-in's callback connections, the cloud end of a listen
  // session that account deletion stopped); closed by stop.
  async::TaskScope& scope() { return *scope_; }
  // Takes the handle out (none when there is none).
  std::optional<async::JoinHandle<Result<json::Value>>> take_startup_account();
  // The account changed: the start-up request's result is no longer used (the request runs on to
  // its end as background work).
  void discard_startup_account();

  // The installation report runs one at a time under this lock.
  async::Mutex<>& installation_lock() { return installation_lock_; }
  // Reports started in the background (nobody waits for them); kept so that they can be awaited
  // before the runtime goes away. Finished ones are dropped as new ones come.
  void track_background(async::JoinHandle<void> handle);
  // Waits for every background report started so far.
  asio::awaitable<void> join_background();

 private:
  explicit PlatformStore(PlatformStoreOptions options, http::Client client);

  std::shared_ptr<SecretBackend> secrets_;
  http::Client client_;
  const time::Clock* clock_;
  async::Runtime* runtime_;
  std::function<Result<PlatformConfig>()> load_config_;
  std::shared_ptr<PoisonableMutex> credential_lock_ = std::make_shared<PoisonableMutex>();
  std::shared_ptr<std::atomic<std::uint64_t>> session_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  async::Mutex<std::optional<Session>> session_;
  async::Mutex<> account_lock_;
  CallbackTask callback_;
  async::RwLock<> account_work_;
  SignedOut signed_out_;
  async::Mutex<> installation_lock_;
  mutable std::mutex mutex_;  // guards startup_account_ and background_
  std::optional<async::JoinHandle<Result<json::Value>>> startup_account_;
  std::vector<async::JoinHandle<void>> background_;
  std::vector<async::JoinHandle<Result<json::Value>>> discarded_;
  // The last member: its tasks go before the state they use.
  std::shared_ptr<async::TaskScope> scope_;
};

// with_credentials: `work` on the blocking pool while holding the store's credential lock.
template <class T>
asio::awaitable<Result<T>> with_credentials(std::shared_ptr<PlatformStore> store, SystemCredentials credentials,
                                            CredentialWork<T> work) {
  auto with_credentials_call = with_credentials<T>(store->credential_lock(), std::move(credentials), std::move(work));
  co_return co_await std::move(with_credentials_call);
}

// An access token for the platform: the session's while more than 60 s of it are left, otherwise
// a renewal with the refresh token. The caller holds `session` and passes its slot. `report`
// chooses how a final rejection is recorded (an error event, or an information notice).
asio::awaitable<Result<std::string>> access_token_reporting(std::shared_ptr<PlatformStore> store,
                                                            PlatformConfig config, SystemCredentials credentials,
                                                            std::optional<Session>* slot, bool report);

// access_token_reporting in a task of its own in the store's scope, under `session`: a caller that
// stops waiting never cuts a renewal in half, and one renewal serves every caller queued on
// `session`. kAuthUnavailable when the task is lost (it failed, or the store stopped).
asio::awaitable<Result<std::string>> detached_access_token(std::shared_ptr<PlatformStore> store,
                                                           PlatformConfig config, SystemCredentials credentials);

// PlatformStore::access_token: detached_access_token with the store's credential store.
asio::awaitable<Result<std::string>> access_token(std::shared_ptr<PlatformStore> store, PlatformConfig config);

// Saves a token grant's refresh token for its user and returns the new Session (the caller puts
// it in the slot). Clears a pending sign-out. kInvalidAuthResponse when the user id is not a UUID
// or the expiry cannot be represented. With `generation` (a renewal's), nothing is saved and
// kAuthRequired returned once a sign-out has begun or advanced the session generation since.
asio::awaitable<Result<Session>> persist_session(std::shared_ptr<PlatformStore> store, SystemCredentials credentials,
                                                 TokenResponse reply,
                                                 std::optional<std::uint64_t> generation = std::nullopt);

// A POST to the auth service with the key, a 20 s time-out and `body`; the 2xx reply, or a code:
// kNetworkUnavailable, kRateLimited, kAuthUnavailable (5xx, or a refresh rejection that is not
// final), kAuthRequired (a final refresh rejection), kAuthFailed.
asio::awaitable<Result<http::Response>> auth_post(std::shared_ptr<PlatformStore> store, PlatformConfig config,
                                                  std::string path, json::Value body);

// The owner of the local history: none while a sign-out is pending.
asio::awaitable<Result<std::optional<codec::Uuid>>> local_history_owner_in(std::shared_ptr<PlatformStore> store,
                                                                           SystemCredentials credentials);
asio::awaitable<Result<std::optional<codec::Uuid>>> local_history_owner(std::shared_ptr<PlatformStore> store);

}  // namespace kestro::platform
