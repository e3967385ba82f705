// The update that the last check found, waiting to be downloaded and installed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/async/semaphore.h"
#include "base/core/thread_mutex.h"
#include "framework/addons/updater.h"

namespace kestro::updater {

// A release of the release document, with the updater that found it and that downloads and
// installs it.
struct Release {
  framework::updater::Release info;
  std::shared_ptr<const framework::updater::Updater> updater;

  const std::string& version() const { return info.version; }
  const std::string& signature() const { return info.signature; }
};

// Known, not yet downloaded.
struct Available {
  Release release;
};
// The release is with the running download.
struct Downloading {};
// The release's archive is in the cache file.
struct Downloaded {
  Release release;
};

using PendingUpdateState = std::variant<Available, Downloading, Downloaded>;

// The optional PendingUpdateState behind a plain lock, held only for short reads and
// replacements, never across a network or file operation or an await.
class UpdateSlot {
 public:
  // Empties the slot and gives what it held.
  std::optional<PendingUpdateState> take() {
    ThreadLock lock(mutex_);
    return std::exchange(state_, std::nullopt);
  }
  void set(std::optional<PendingUpdateState> state) {
    ThreadLock lock(mutex_);
    state_ = std::move(state);
  }
  std::optional<PendingUpdateState> read() const {
    ThreadLock lock(mutex_);
    return state_;
  }

 private:
  mutable ThreadMutex mutex_;  // guards state_
  std::optional<PendingUpdateState> state_ KESTRO_GUARDED_BY(mutex_);
};

// State object registered at start-up with no update found.
struct PendingUpdate {
  // One permit: each update command (check, download, restart) holds it from its start to its
  // reply, so they never overlap; a second command waits for it.
  async::Semaphore gate{1};
  UpdateSlot slot;
};

}  // namespace kestro::updater

