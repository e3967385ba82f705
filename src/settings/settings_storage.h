// Keeping `settings.json` on disk: the process-wide SettingsStore with its lock and revision
// counter, the writers, and the launch-time load that sets an unusable file aside.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "src/settings/settings_document.h"

namespace kestro::settings {

// The launch-time document, and the copy of an unusable file.
struct LaunchSettings {
  // The document to use: as stored (normalised), or the defaults.
  SettingsState settings;
  // When the stored file could not be used: the copy that keeps its bytes, or the file itself
  // moved there when it was refused unread.
  std::optional<Path> preserved_copy;
};

// The one owner of `settings.json`: the application's state object for the settings file, one
// per process. Every read-modify-write of the file (the settings commands, the stealth toggle, the
// window-frame saver, the launch migration) goes through `update`, which takes the lock, reads,
// changes, validates, writes, advances the revision and notifies once, in that order. Readers
// that need a setting read `snapshot`, the document last read or written, without touching the
// disk. The lock is never held while waiting for the main thread. Thread-safe.
class SettingsStore {
 public:
  explicit SettingsStore(Path data_directory);

  // The application data directory, which holds settings.json, and the file itself.
  const Path& data_directory() const { return data_directory_; }
  Path file() const;

  // The document last read or written through this store; the defaults before the first.
  SettingsState snapshot() const;
  // Successful writes since launch; kept only in memory.
  std::uint64_t revision() const;

  // The stored document under the lock, as read_settings_at reads it (nullopt: no file). A
  // document that was read becomes the snapshot.
  Result<std::optional<SettingsState>> read();

  // What one update read and wrote.
  struct Update {
    // The document before the change; nullopt when there was no file.
    std::optional<SettingsState> stored;
    // The document written.
    SettingsState document;
    // The revision after the write.
    std::uint64_t revision = 0;
  };
  // Edits the document in place: the stored one, or the defaults when there is no file.
  using Change = std::function<Status(SettingsState& document)>;
  // Runs after the write, still under the lock, so that events go out in the order of the writes.
  using Notify = std::function<Status(const Update& update)>;
  // Whether a write counts as a revision. The launch migration does not.
  enum class Revision { kAdvance, kKeep };

  // Under the lock: reads the file (a file that cannot be read refuses the update), applies
  // `change`, validates and replaces the file atomically, advances the revision, refreshes the
  // snapshot and runs `notify`. A failure before the write leaves the file, the revision and the
  // snapshot unchanged. A failure of `notify` is returned although the file has been written.
  Result<Update> update(const Change& change, const Notify& notify = {}, Revision revision = Revision::kAdvance);

  // The command load_settings_state: the stored document validated, with the current revision
  // (loading does not advance it). An absent file is replaced by the defaults; an unreadable or
  // invalid one is reported and left as it is.
  Result<SettingsSnapshot> load();

  // The launch-time load (settings_storage::load_for_launch) under the lock; its document becomes
  // the snapshot.
  Result<LaunchSettings> load_for_launch();

 private:
  Path data_directory_;
  mutable ThreadMutex mutex_;  // serialises the writers of settings.json; guards everything below
  std::uint64_t revision_ KESTRO_GUARDED_BY(mutex_) = 0;
  SettingsState snapshot_ KESTRO_GUARDED_BY(mutex_);
};

namespace settings_storage {

// Validates `settings` (its refusal is returned and nothing is written), creates the parent
// folders (mode 0777 minus the file-creation mask) and replaces the file atomically with the
// pretty form.
Status write(const Path& path, const SettingsState& settings);


// The launch-time load. An absent file is replaced by the defaults. A file that cannot be parsed
// or is invalid is copied byte for byte to "settings-invalid-XXXXXX.json" beside it, flushed,
// and then replaced by the defaults; a failure to make the copy leaves the file untouched and
// removes the partial copy. A file that the guarded read refuses (a symbolic link, a named pipe,
// a device, a folder, a file over kSettingsFileLimit) is renamed to such a name unread, and then
// replaced by the defaults; a failed rename leaves it where it was. A file that cannot be read
// (permissions, I/O) is returned as the system's error text and stays as it is. A usable document
// is not written back.
Result<LaunchSettings> load_for_launch(const Path& path);

}  // namespace settings_storage


}  // namespace kestro::settings
