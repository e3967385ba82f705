// State of the account platform.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/task.h"
#include "base/core/result.h"
#include "src/platform/credentials.h"
#include "src/platform/signed_out.h"

namespace kestro::platform {

// The file in the application data directory that marks a sign-out an earlier run left unfinished.
inline constexpr const char* kSignedOutMarker = "signed-out";

// State object registered by setup. It holds the secret storage the account's credential stores
// live in, the credential lock, the sign-out marker and the handle of the start-up account
// request.
class PlatformStore {
 public:
  // PlatformStore::new: prepares the TLS stack, then builds the store over the desktop's Secret
  // Service (or the given secret storage).
  static Result<std::shared_ptr<PlatformStore>> create();
  static Result<std::shared_ptr<PlatformStore>> create(std::shared_ptr<SecretBackend> secrets);

  // Where the credential stores keep their records.
  const std::shared_ptr<SecretBackend>& secrets() const { return secrets_; }
  // credential_lock: held around work that touches several credential records (with_credentials).
  const std::shared_ptr<PoisonableMutex>& credential_lock() const { return credential_lock_; }

  // The sign-out marker and its `pending` flag.
  SignedOut& signed_out() { return signed_out_; }
  const SignedOut& signed_out() const { return signed_out_; }

  // A sign-out of an earlier run is unfinished: published with release ordering before the tasks
  // that read it start.
  void set_sign_out_pending() { signed_out_.mark_pending(); }
  bool sign_out_pending() const { return signed_out_.pending(); }

  // The path of the sign-out marker; the first value set stays.
  void remember_sign_out_marker(std::filesystem::path path) { signed_out_.set_path(std::move(path)); }
  std::optional<std::filesystem::path> sign_out_marker() const { return signed_out_.path(); }

  // The start-up account request; a handle put in replaces (and so detaches, never cancels) the
  // one before.
  void set_startup_account(async::JoinHandle<void> handle);
  bool has_startup_account() const;

 private:
  explicit PlatformStore(std::shared_ptr<SecretBackend> secrets) : secrets_(std::move(secrets)) {}

  std::shared_ptr<SecretBackend> secrets_;
  std::shared_ptr<PoisonableMutex> credential_lock_ = std::make_shared<PoisonableMutex>();
  SignedOut signed_out_;
  mutable std::mutex mutex_;  // guards startup_account_
  std::optional<async::JoinHandle<void>> startup_account_;
};

// Finishes the sign-out an earlier run left pending; nobody waits for it. (The account session
// arrives with the account platform; until then there is nothing to finish.)
asio::awaitable<void> resume_sign_out();

// Prepares the account session in the background at every launch; its handle is kept in the
// store. (Nothing to prepare until the account platform arrives.)
asio::awaitable<void> prewarm_account();

}  // namespace kestro::platform
