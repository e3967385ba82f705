// The credential store: the account's long-lived secrets (the refresh token, the owner of the
// local history, the pending browser sign-in, ...) kept in the desktop's Secret Service, one
// store per purpose. Each secret is an item whose attributes are `service` (the application
// identifier, a dot and the store name) and `account` (the record name); there is no fallback to
// any other storage: without a Secret Service nothing is kept.
//
// Every call into the Secret Service blocks. The account platform's store (platform_store.h) makes
// every call of the process in the jobs of its one sequence, so calls never overlap and work over
// several records is never interleaved with other work; a store it hands out checks that it is
// used there. Asynchronous code never calls a store directly: it hands the work to the platform
// store's sequence with with_credentials (platform_store.h).
//
//   SystemCredentials store = platform_store->credentials(config);
//   CredentialWork<bool> save = [token](const SystemCredentials& s) { ... };
//   auto saved = co_await with_credentials<bool>(platform_store, store, std::move(save));
//
// Nothing a store keeps ever appears in an error text or a log line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async/sequence.h"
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

// The system's secret storage, one item per (service, account). Blocking; any thread. The
// platform store makes its calls one at a time, so an implementation needs no lock of its own for
// that.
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
// attributes `service` and `account`). A new backend each call: the platform store owns the one the
// application uses.
std::shared_ptr<SecretBackend> secret_service();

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

// One store of the system's secret storage. A plain value: copies share the backend.
class SystemCredentials final : public CredentialStore {
 public:
  // The store `store_name` of this application: the service "<identifier>.<store_name>". Reads no
  // item and never fails. (Linux has no bundle identifier: the configured identifier is used.)
  static SystemCredentials for_app(std::string_view store_name, std::shared_ptr<SecretBackend> backend,
                                   const async::Sequence* sequence = nullptr);

  // A store with the given service name over `backend`. With `sequence`, every record operation
  // checks (in test builds) that it runs in a job of that sequence, the one whose jobs make all
  // the calls (PlatformStore::credentials); without, the caller keeps its calls apart.
  SystemCredentials(std::string service, std::shared_ptr<SecretBackend> backend,
                    const async::Sequence* sequence = nullptr);

  const std::string& service() const { return service_; }

  // Opens the item of `record`; kCredentialStorageUnavailable when the storage cannot be reached.
  Status entry(std::string_view record) const;

  Result<std::optional<std::string>> read(std::string_view record) const override;
  Status write_verified(std::string_view record, std::string_view secret) const override;
  Status remove(std::string_view record) const override;

 private:
  void on_sequence() const;

  std::string service_;
  std::shared_ptr<SecretBackend> backend_;
  std::optional<async::SequenceChecker> checker_;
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

// Work over several records, run by the platform store in one job of its sequence
// (with_credentials in platform_store.h).
template <class T>
using CredentialWork = std::function<Result<T>(const SystemCredentials&)>;

}  // namespace kestro::platform
