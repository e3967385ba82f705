#include "src/settings/settings_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "base/core/os_error.h"
#include "src/settings/errors.h"
#include "base/files/local_files.h"

namespace kestro::settings {
namespace {

Status create_parent_folders(const Path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return os_err(error.value());
  return {};
}

// Puts `bytes` into a new "settings-invalid-" file in `directory`, flushed to stable storage.
// On failure nothing is left behind.
Result<Path> preserve_copy(const Path& directory, std::string_view bytes) {
  auto created = files::create_unique_file(directory, kInvalidCopyPrefix, kInvalidCopySuffix);
  if (!created.ok()) return Err(std::move(created.error().message));
  files::OwnedFile copy = std::move(created).value();
  auto discard = [&copy](std::string error) -> Result<Path> {
    copy.close();
    std::error_code ignored;
    std::filesystem::remove(copy.path(), ignored);
    return Err(std::move(error));
  };
  files::WritableFile view(copy.fd(), copy.path());
  if (Status written = view.write_all(bytes); !written.ok()) {
    return discard(std::move(written).error());
  }
  if (::fsync(copy.fd()) != 0) return discard(last_os_error());
  copy.close();
  return copy.path();
}

// Moves a file the guarded read refused (a link, a named pipe, a device, a folder, a file over
// the limit) to a new "settings-invalid-" name beside it. Such a file cannot be copied byte for
// byte (a pipe or a device has no bytes to keep, a link should stay a link, a huge file should not
// be read), so it is kept by renaming it, whatever it is. The name is taken by creating a new empty
// file under it, which the rename then replaces; a folder can only replace a folder, so for one
// the placeholder becomes an empty folder first. On failure the file stays where it was and the
// placeholder is removed.
Result<Path> move_aside(const Path& directory, const Path& path) {
  auto created = files::create_unique_file(directory, kInvalidCopyPrefix, kInvalidCopySuffix);
  if (!created.ok()) return Err(std::move(created.error().message));
  files::OwnedFile placeholder = std::move(created).value();
  placeholder.close();
  const Path aside = placeholder.path();
  bool folder_placeholder = false;
  auto discard = [&](int code) -> Result<Path> {
    if (folder_placeholder) {
      ::rmdir(aside.c_str());
    } else {
      ::unlink(aside.c_str());
    }
    return Err(os_error_text(code));
  };

  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return discard(errno);
  if (S_ISDIR(info.st_mode)) {
    if (::unlink(aside.c_str()) != 0) return discard(errno);
    // Taken by someone else in between: nothing of ours is left to remove.
    if (::mkdir(aside.c_str(), 0700) != 0) return Err(last_os_error());
    folder_placeholder = true;
  }
  if (::rename(path.c_str(), aside.c_str()) != 0) return discard(errno);
  files::sync_directory(directory);
  return aside;
}

}  // namespace

namespace settings_storage {

Status write(const Path& path, const SettingsState& settings) {
  KESTRO_TRY(validate_settings(settings));
  const std::optional<Path> directory = files::parent_directory(path);
  if (!directory) return Err(kNoParentDirectory);
  KESTRO_TRY(create_parent_folders(*directory));
  return files::write_atomic(path, settings_file_text(settings));
}

Result<LaunchSettings> load_for_launch(const Path& path) {
  auto read = read_settings_file(path);
  if (!read.ok()) {
    if (!read.error().refused()) return Err(std::move(read).error().message);
    const std::optional<Path> directory = files::parent_directory(path);
    if (!directory) return Err(kNoParentDirectory);
    Path aside = KESTRO_TRY(move_aside(*directory, path));
    LaunchSettings defaults;
    KESTRO_TRY(write(path, defaults.settings));
    defaults.preserved_copy = std::move(aside);
    return defaults;
  }
  std::optional<std::string> bytes = std::move(read).value();
  if (!bytes) {
    LaunchSettings defaults;
    KESTRO_TRY(write(path, defaults.settings));
    return defaults;
  }

  auto parsed = json::from_text<SettingsState>(*bytes);
  if (parsed.ok()) {
    SettingsState settings = normalize_settings(std::move(parsed).value());
    if (validate_settings(settings).ok()) return LaunchSettings{std::move(settings), std::nullopt};
  }

  const std::optional<Path> directory = files::parent_directory(path);
  if (!directory) return Err(kNoParentDirectory);
  Path copy = KESTRO_TRY(preserve_copy(*directory, *bytes));
  LaunchSettings defaults;
  KESTRO_TRY(write(path, defaults.settings));
  defaults.preserved_copy = std::move(copy);
  return defaults;
}

}  // namespace settings_storage


}  // namespace kestro::settings

namespace kestro::settings {

SettingsStore::SettingsStore(Path data_directory) : data_directory_(std::move(data_directory)) {}

Path SettingsStore::file() const { return settings_file_path(data_directory_); }

SettingsState SettingsStore::snapshot() const {
  ThreadLock lock(mutex_);
  return snapshot_;
}

std::uint64_t SettingsStore::revision() const {
  ThreadLock lock(mutex_);
  return revision_;
}

Result<std::optional<SettingsState>> SettingsStore::read() {
  ThreadLock lock(mutex_);
  std::optional<SettingsState> stored = KESTRO_TRY(read_settings_at(file()));
  if (stored) snapshot_ = *stored;
  return stored;
}

Result<SettingsStore::Update> SettingsStore::update(const Change& change, const Notify& notify, Revision revision) {
  ThreadLock lock(mutex_);
  Update update;
  update.stored = KESTRO_TRY(read_settings_at(file()));
  update.document = update.stored ? *update.stored : SettingsState{};
  KESTRO_TRY(change(update.document));
  KESTRO_TRY(settings_storage::write(file(), update.document));
  if (revision == Revision::kAdvance) ++revision_;
  update.revision = revision_;
  snapshot_ = update.document;
  if (notify) KESTRO_TRY(notify(update));
  return update;
}

Result<SettingsSnapshot> SettingsStore::load() {
  ThreadLock lock(mutex_);
  std::optional<SettingsState> stored = KESTRO_TRY(read_settings_at(file()));
  if (!stored) {
    const SettingsState defaults;
    KESTRO_TRY(settings_storage::write(file(), defaults));
    snapshot_ = defaults;
    return SettingsSnapshot::of(defaults, revision_);
  }
  KESTRO_TRY(validate_settings(*stored));
  snapshot_ = *stored;
  return SettingsSnapshot::of(*stored, revision_);
}

Result<LaunchSettings> SettingsStore::load_for_launch() {
  ThreadLock lock(mutex_);
  LaunchSettings launch = KESTRO_TRY(settings_storage::load_for_launch(file()));
  snapshot_ = launch.settings;
  return launch;
}

}  // namespace kestro::settings
