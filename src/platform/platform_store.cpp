#include "src/platform/platform_store.h"

#include <utility>

#include "src/host/crypto_provider.h"

namespace kestro::platform {

Result<std::shared_ptr<PlatformStore>> PlatformStore::create() {
  host::install_crypto_provider();
  return std::shared_ptr<PlatformStore>(new PlatformStore());
}

void PlatformStore::remember_sign_out_marker(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  if (!marker_) marker_ = std::move(path);
}

std::optional<std::filesystem::path> PlatformStore::sign_out_marker() const {
  std::lock_guard lock(mutex_);
  return marker_;
}

void PlatformStore::set_startup_account(async::JoinHandle<void> handle) {
  std::lock_guard lock(mutex_);
  startup_account_.reset();
  startup_account_.emplace(std::move(handle));
}

bool PlatformStore::has_startup_account() const {
  std::lock_guard lock(mutex_);
  return startup_account_.has_value();
}

asio::awaitable<void> resume_sign_out() { co_return; }

asio::awaitable<void> prewarm_account() { co_return; }

}  // namespace kestro::platform
