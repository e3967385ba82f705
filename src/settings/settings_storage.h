// Keeping `settings.json` on disk: the process-wide SettingsStore with its lock and revision
// counter, the writers, and the launch-time load that sets an unusable file aside.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/core/result.h"
#include "src/settings/settings_document.h"

namespace kestro::settings {

// The application's state object for the settings file, one per process. Every read-modify-write
// of `settings.json` (the settings commands, the stealth toggle, the workspace pin toggle, the
// window-frame savers) and every settings command's read happens while a Lock is held. The lock
// is never held while waiting for the main thread.
class SettingsStore {
 public:
  // Exclusive access to the file and the revision; released on destruction.
  class Lock {
   public:
    std::uint64_t revision() const { return store_->revision_; }
    // Counts one successful write; returns the new revision.
    std::uint64_t advance() { return ++store_->revision_; }

   private:
    friend class SettingsStore;
    explicit Lock(SettingsStore& store) : store_(&store), guard_(store.mutex_) {}
    SettingsStore* store_;
    std::unique_lock<std::mutex> guard_;
  };

  Lock lock() { return Lock(*this); }

 private:
  std::mutex mutex_;  // guards revision_ and serialises the writers of settings.json
  // Successful writes under the lock since launch; kept only in memory.
  std::uint64_t revision_ = 0;
};

namespace settings_storage {

// Validates `settings` (its refusal is returned and nothing is written), creates the parent
// folders (mode 0777 minus the file-creation mask) and replaces the file atomically with the
// pretty form.
Status write(const Path& path, const SettingsState& settings);

struct LaunchSettings {
  // The document to use: as stored (normalised), or the defaults.
  SettingsState settings;
  // When the stored file could not be used: the copy that keeps its bytes.
  std::optional<Path> preserved_copy;
};

// The launch-time load. An absent file is replaced by the defaults. A file that cannot be parsed
// or is invalid is copied byte for byte to "settings-invalid-XXXXXX.json" beside it, flushed,
// and then replaced by the defaults; a failure to make the copy leaves the file untouched and
// removes the partial copy. A file that cannot be read (permissions, I/O) is returned as the
// system's error text and stays as it is. A usable document is not written back.
Result<LaunchSettings> load_for_launch(const Path& path);

}  // namespace settings_storage

// Validates `settings` and writes it to settings.json in `data_directory`.
Status write_settings_state(const Path& data_directory, const SettingsState& settings);

}  // namespace kestro::settings
