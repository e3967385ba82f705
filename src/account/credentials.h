// The credential store: the account's long-lived secrets (the refresh token, the owner of the
// local history, the pending browser sign-in, ...) kept in the desktop's Secret Service, one
// store per purpose. Each secret is an item whose attributes are `service` (the application
// identifier, a dot and the store name) and `account` (the record name); there is no fallback to
// any other storage: without a Secret Service nothing is kept.
//
// Every call into the Secret Service blocks, and every one in the process is serialised by one
// lock, ACCESS, the innermost lock of the system. Asynchronous code never calls a store directly:
// it hands the work to the blocking pool with off_runtime (or with_credentials, which also holds
// the platform's credential lock around work that touches several records).
//
//   SystemCredentials store = config.credentials(backend);
//   Status saved = store.write_verified(kRefreshTokenRecord, token);   // on a blocking worker
//   auto owner = co_await off_runtime<std::optional<codec::Uuid>>(store, read_local_history_owner);
//
// Nothing a store keeps ever appears in an error text or a log line.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/async/task.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "src/account/errors.h"

namespace kestro::platform {

// Records of the account platform's store.
inline constexpr std::string_view kRefreshTokenRecord = "refresh-token";
inline constexpr std::string_view kLocalHistoryOwnerRecord = "local-history-owner";
inline constexpr std::string_view kLoginAttemptRecord = "login-attempt";
inline constexpr std::string_view kSignedOutSupersededRecord = "signed-out-superseded";
inline constexpr std::string_view kAccountDeletionRecord = "account-deletion";

// The store name of the own-provider-key settings, whose read failures have a text of their own.
inline constexpr std::string_view kByokStoreName = "byok";

// What the system's secret storage answered, for the store to turn into its texts.
struct SecretError {
  enum class Kind {
    kNotFound,     // no such item
    kUnavailable,  // no secret storage to talk to
    kSystem,       // the storage reported a failure of its own (detail: its text, never a secret)
    kOther,        // anything else, undecodable data included
  };
  Kind kind = Kind::kOther;
  std::string detail;
};

// The system's secret storage, one item per (service, account). Blocking; any thread. The store
// above it serialises calls, so an implementation needs no lock of its own for that.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // Prepares access to the item; kUnavailable when there is no storage to talk to.
  virtual Result<void, SecretError> open(std::string_view service, std::string_view account) = 0;
  // The item's data; kNotFound when there is none.
  virtual Result<std::string, SecretError> get(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its data.
  virtual Result<void, SecretError> set(std::string_view service, std::string_view account,
                                        std::string_view secret) = 0;
  // Deletes the item; kNotFound when there was none.
  virtual Result<void, SecretError> erase(std::string_view service, std::string_view account) = 0;
};

// The Secret Service of the desktop session over libsecret (items of the default collection, the
// attributes `service` and `account`). One instance per process.
std::shared_ptr<SecretBackend> secret_service();

// A mutex that remembers a holder that failed: when an exception leaves a guard's scope while the
// lock is held, the data behind it may be half-changed, and every later lock() refuses.
class PoisonableMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonableMutex& owner) : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }

   private:
    PoisonableMutex* owner_;
    int exceptions_;
  };

  // Waits for the lock; none (and the lock not held) when a holder has failed.
  std::optional<Guard> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return std::nullopt;
    }
    return std::optional<Guard>(std::in_place, *this);
  }
  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

// ACCESS: the process-wide lock around every Secret Service operation.
std::shared_ptr<PoisonableMutex> credential_access_lock();

// The three record operations. Blocking: call them on a blocking worker.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The record's text, or none when it does not exist.
  virtual Result<std::optional<std::string>> read(std::string_view record) const = 0;
  // Writes the record and reads it back; fails unless the same bytes come back.
  virtual Status write_verified(std::string_view record, std::string_view secret) const = 0;
  // Deletes the record; one that does not exist counts as removed.
  virtual Status remove(std::string_view record) const = 0;
};

// The application identifier that names the stores: a development build whose own identifier is
// the configured one followed by ".debug" keeps its secrets apart under that identifier.
std::string application_identifier(std::string_view configured, std::optional<std::string_view> bundle);

// One store of the system's secret storage. A plain value: copies share the backend and the lock.
class SystemCredentials final : public CredentialStore {
 public:
  // The store `store_name` of this application: the service "<identifier>.<store_name>". Reads no
  // item and never fails. (Linux has no bundle identifier: the configured identifier is used.)
  static SystemCredentials for_app(std::string_view store_name, std::shared_ptr<SecretBackend> backend);

  // A store with the given service name over `backend`, serialised by `access` (ACCESS unless a
  // test gives its own).
  SystemCredentials(std::string service, std::shared_ptr<SecretBackend> backend,
                    std::shared_ptr<PoisonableMutex> access = credential_access_lock());

  const std::string& service() const { return service_; }

  // Opens the item of `record`; kCredentialStorageUnavailable when the storage cannot be reached.
  Status entry(std::string_view record) const;

  Result<std::optional<std::string>> read(std::string_view record) const override;
  Status write_verified(std::string_view record, std::string_view secret) const override;
  Status remove(std::string_view record) const override;

 private:
  Result<std::optional<std::string>> read_locked(std::string_view record) const;

  std::string service_;
  std::shared_ptr<SecretBackend> backend_;
  std::shared_ptr<PoisonableMutex> access_;
};

// The pending browser sign-in, kept as compact JSON in the record "login-attempt".
struct LoginAttempt {
  std::optional<std::string> provider;
  std::optional<codec::Uuid> owner;
  std::string verifier;
  std::string redirect;
  std::uint64_t expires_at = 0;

  struct UuidText {
    static Result<std::optional<codec::Uuid>> read(const json::Value& value);
    static json::Value write(const std::optional<codec::Uuid>& value);
  };
  static constexpr auto describe() {
    using L = LoginAttempt;
    return json::record("LoginAttempt", json::field(&L::provider, "provider"),
                        json::field(&L::owner, "owner").with<UuidText>().optional(),
                        json::field(&L::verifier, "verifier"), json::field(&L::redirect, "redirect"),
                        json::field(&L::expires_at, "expires_at"));
  }
};

// A consumed sign-in attempt and the authorisation code the browser brought back.
struct ConsumedLogin {
  LoginAttempt attempt;
  std::string code;
};

// The outcome of the browser callback: an authorisation code, or the error it brought.
struct CallbackOutcome {
  bool succeeded = false;
  std::string text;  // the code, or the error text
  static CallbackOutcome code(std::string code) { return {true, std::move(code)}; }
  static CallbackOutcome error(std::string error) { return {false, std::move(error)}; }
};

// Account-level operations over several records. Blocking: call them on a blocking worker.
//
// The owner of the local history: none without a refresh token or an owner record;
// kInvalidLocalIdentity when the record is not a UUID.
Result<std::optional<codec::Uuid>> read_local_history_owner(const CredentialStore& store);
// Saves a session's refresh token for `owner`. For the stored owner only the token is written, and
// its failure answers false. For a new owner the old owner record goes first, then the token, then
// the new owner record (an interruption never pairs a token with another account's owner); the
// first failure is the error.
Result<bool> save_session_credentials(const CredentialStore& store, const codec::Uuid& owner,
                                      std::string_view refresh_token);
// Removes the owner, the refresh token, the login attempt and the superseded sign-out marker,
// each even when an earlier removal failed; the first failure.
Status clear_auth_credentials(const CredentialStore& store);
// Takes the pending sign-in attempt: removed before it is parsed or used, so an attempt completes
// at most once. kLoginAttemptMissing, kInvalidLoginAttempt, or the callback's own error.
Result<ConsumedLogin> consume_callback(const CredentialStore& store, const CallbackOutcome& outcome);

// Runs `work` over a copy of `store` on the blocking pool; kCredentialTaskFailed when the job did
// not complete (it threw). A caller that stops waiting does not stop the work.
template <class T>
using CredentialWork = std::function<Result<T>(const SystemCredentials&)>;

namespace detail {
// The work's own answer, kept apart from the runtime's failure.
template <class T>
struct WorkAnswer {
  std::optional<Result<T>> result;
};
}  // namespace detail

template <class T>
asio::awaitable<Result<T>> off_runtime(SystemCredentials store, CredentialWork<T> work) {
  auto job = [store = std::move(store), work = std::move(work)]() {
    return detail::WorkAnswer<T>{std::optional<Result<T>>(work(store))};
  };
  auto run_blocking_call = async::run_blocking(std::move(job));
  auto answer = co_await std::move(run_blocking_call);
  if (!answer.ok() || !answer->result) co_return Err(std::string(kCredentialTaskFailed));
  co_return std::move(*answer->result);
}

// off_runtime with `lock` (the platform's credential lock) held around the work; a poisoned lock
// fails the work with kCredentialLockFailed.
template <class T>
asio::awaitable<Result<T>> with_credentials(std::shared_ptr<PoisonableMutex> lock, SystemCredentials store,
                                            CredentialWork<T> work) {
  CredentialWork<T> locked = [lock = std::move(lock), work = std::move(work)](const SystemCredentials& s) -> Result<T> {
    auto guard = lock->lock();
    if (!guard) return Err(std::string(kCredentialLockFailed));
    return work(s);
  };
  auto off_runtime_call = off_runtime<T>(std::move(store), std::move(locked));
  co_return co_await std::move(off_runtime_call);
}

// One record operation through off_runtime, without the credential lock.
asio::awaitable<Result<std::optional<std::string>>> read_credential(SystemCredentials store, std::string record);
asio::awaitable<Status> write_credential(SystemCredentials store, std::string record, std::string secret);
asio::awaitable<Status> remove_credential(SystemCredentials store, std::string record);

}  // namespace kestro::platform
