/*
 * Creates the platform store and keeps the start-up task's handle under a mutex; the two account
 * coroutines finish at once without doing anything.
 */
#include "src/platform/platform_store.h"

#include <utility>

#include "src/host/crypto_provider.h"

namespace kestro::platform {

Result<std::shared_ptr<PlatformStore>> PlatformStore::create() { return create(secret_service()); }

Result<std::shared_ptr<PlatformStore>> PlatformStore::create(std::shared_ptr<SecretBackend> secrets) {
  host::install_crypto_provider();
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<PlatformStore>(new PlatformStore(std::move(secrets)));
}

void PlatformStore::set_startup_account(async::JoinHandle<void> handle) {
  std::lock_guard lock(mutex_);
  startup_account_.reset();
  startup_account_.emplace(std::move(handle));
}

bool PlatformStore::has_startup_account() const {
  std::lock_guard lock(mutex_);
  // Tells that a handle was put in, not that its task is still running.
  return startup_account_.has_value();
}

asio::awaitable<void> resume_sign_out() { co_return; }

asio::awaitable<void> prewarm_account() { co_return; }

}  // namespace kestro::platform
