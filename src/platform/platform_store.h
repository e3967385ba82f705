// State of the account platform.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/task.h"
#include "base/core/result.h"

namespace kestro::platform {

// The file in the application data directory that marks a sign-out an earlier run left unfinished.
inline constexpr const char* kSignedOutMarker = "signed-out";

// State object registered by setup. It holds what the account platform's launch work sets: the
// pending sign-out and its marker, and the handle of the start-up account request. The shared
// HTTP client and the account session join it with the account platform.
class PlatformStore {
 public:
  // PlatformStore::new: prepares the TLS stack, then builds the store.
  static Result<std::shared_ptr<PlatformStore>> create();

  // A sign-out of an earlier run is unfinished: published with release ordering before the tasks
  // that read it start.
  void set_sign_out_pending() { sign_out_pending_.store(true, std::memory_order_release); }
  bool sign_out_pending() const { return sign_out_pending_.load(std::memory_order_acquire); }

  // The path of the sign-out marker; the first value set stays.
  void remember_sign_out_marker(std::filesystem::path path);
  std::optional<std::filesystem::path> sign_out_marker() const;

  // The start-up account request; a handle put in replaces (and so detaches, never cancels) the
  // one before.
  void set_startup_account(async::JoinHandle<void> handle);
  bool has_startup_account() const;

 private:
  PlatformStore() = default;

  std::atomic<bool> sign_out_pending_{false};
  mutable std::mutex mutex_;  // guards marker_ and startup_account_
  std::optional<std::filesystem::path> marker_;
  std::optional<async::JoinHandle<void>> startup_account_;
};

// Finishes the sign-out an earlier run left pending; nobody waits for it. (The account session
// arrives with the account platform; until then there is nothing to finish.)
asio::awaitable<void> resume_sign_out();

// Prepares the account session in the background at every launch; its handle is kept in the
// store. (Nothing to prepare until the account platform arrives.)
asio::awaitable<void> prewarm_account();

}  // namespace kestro::platform
