#include "base/files/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "base/core/os_error.h"
#include "base/core/whole_file.h"
#include "base/text/utf8.h"
#include "base/files/fault_injection.h"

namespace kestro::files {
namespace {

constexpr std::string_view kTemporaryPrefix = ".tmp";
constexpr int kNameAttempts = 65'536;
constexpr std::size_t kRandomChars = 6;
constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

constexpr std::string_view kNoticeOperation = "local_storage";
constexpr std::string_view kReplacedByCopy = "Replaced a file by copy after a cross-volume rename";
constexpr std::string_view kCreatedInPlace = "Created a file in place after a cross-volume rename";
constexpr std::string_view kMovedFileByCopy = "Moved a file by copy after a cross-volume rename";
constexpr std::string_view kMovedDirectoryByCopy =
    "Moved a directory by copy after a cross-volume rename";
constexpr std::string_view kMovedFileNotRemoved = "Could not remove a moved file: ";
constexpr std::string_view kMovedDirectoryNotRemoved = "Could not remove a moved directory: ";

std::atomic<decltype(Reporter::notice_once)> notice_sink{nullptr};
std::atomic<decltype(Reporter::error)> error_sink{nullptr};

void notice_once(std::string_view message, json::Value data) {
  if (auto sink = notice_sink.load(std::memory_order_acquire)) sink(kNoticeOperation, message, std::move(data));
}

void report_error(std::string_view message) {
  if (auto sink = error_sink.load(std::memory_order_acquire)) sink(message);
}

// Set the first time renameat2 answers ENOSYS; from then on exclusive placement goes straight
// to its fallback.
std::atomic<bool> exclusive_rename_missing{false};

// ---- System calls, with the test seam -------------------------------------------------------

int injected(int testing::Faults::*member) {
  const testing::Faults* faults = testing::active_faults();
  return faults ? faults->*member : 0;
}

// fsync, repeated while interrupted. Returns 0 or the errno of the failure.
int full_flush(int fd, bool directory) {
  if (const testing::Faults* faults = testing::active_faults(); faults && faults->before_sync) {
    faults->before_sync(directory);
  }
  if (int code = injected(directory ? &testing::Faults::directory_sync
                                    : &testing::Faults::file_sync)) {
    return code;
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Returns 0 or the errno of the failure.
int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Opens `path` with `flags` (which create it when missing) and gives it the mode 0600 whatever the
// file-creation mask and whatever mode an existing file had. Returns the descriptor, or none with
// errno set.
unique_fd open_private(const Path& path, int flags) {
  unique_fd fd(::open(path.c_str(), flags | O_CLOEXEC, kPrivateFileMode));
  if (fd && ::fchmod(fd.get(), kPrivateFileMode) != 0) {
    const int code = errno;
    fd.reset();
    if (flags & O_EXCL) ::unlink(path.c_str());
    errno = code;
  }
  return fd;
}

// Makes the directory `path` with the mode 0700 whatever the file-creation mask. Returns false
// with errno set when it cannot.
bool make_private_dir(const Path& path) {
  if (::mkdir(path.c_str(), kPrivateDirectoryMode) != 0) return false;
  if (::chmod(path.c_str(), kPrivateDirectoryMode) != 0) {
    const int code = errno;
    ::rmdir(path.c_str());
    errno = code;
    return false;
  }
  return true;
}

bool is_directory_path(const Path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

enum class Replace { yes, no };

// Puts `from` under the name `to`. Replace::yes is one rename that replaces an existing `to`.
// Replace::no never replaces anything (an existing `to` gives EEXIST): renameat2 with
// RENAME_NOREPLACE, or, where the file system (EINVAL) or the kernel (ENOSYS) lacks it, a hard
// link followed by the unlink of `from` (whose failure is ignored); a directory, which cannot be
// linked, is renamed after a check that nothing is in the way.
//
// `faults` are the test faults in force for this rename, or nullptr. Returns 0 or the errno.
int place_now(const Path& from, const Path& to, Replace replace, const testing::Faults* faults) {
  const int injected_rename = faults ? faults->rename : 0;

  if (replace == Replace::yes) {
    if (injected_rename) return injected_rename;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  if (!exclusive_rename_missing.load(std::memory_order_relaxed)) {
    int code = faults && faults->exclusive_rename ? faults->exclusive_rename : injected_rename;
    if (code == 0 &&
        ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      code = errno;
    }
    if (code == 0) return 0;
    if (code == ENOSYS) {
      exclusive_rename_missing.store(true, std::memory_order_relaxed);
    } else if (code != EINVAL) {
      return code;
    }
  }
  if (injected_rename) return injected_rename;
  if (is_directory_path(from)) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// place_now with the test seam: `movable` marks the renames that may cross volumes (see
// testing::Faults); the test faults and hooks apply to them only. Returns 0 or the errno.
int place(const Path& from, const Path& to, Replace replace, bool movable) {
  const testing::Faults* faults = movable ? testing::active_faults() : nullptr;
  if (faults && faults->before_rename) faults->before_rename(from, to);
  const int code = place_now(from, to, replace, faults);
  if (code == 0 && faults && faults->after_rename) faults->after_rename(from, to);
  return code;
}

Status remove_moved_file(const Path& path) {
  if (int code = injected(&testing::Faults::remove)) return os_err(code);
  if (::unlink(path.c_str()) != 0) return os_err();
  return {};
}

Status remove_moved_tree(const Path& path) {
  if (int code = injected(&testing::Faults::remove)) return os_err(code);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return os_err(ec.value());
  return {};
}

// The path without trailing separators (a root stays a root).
Path without_trailing_separators(const Path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return Path(text);
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Six characters drawn uniformly from the 62 letters and digits, from the kernel's random source.
Result<std::string, OsError> random_name_chars() {
  std::string out;
  unsigned char pool[32];
  std::size_t used = 0;
  std::size_t available = 0;
  while (out.size() < kRandomChars) {
    if (used == available) {
      ssize_t n = ::getrandom(pool, sizeof pool, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(os_error(errno));
      }
      used = 0;
      available = static_cast<std::size_t>(n);
      continue;
    }
    unsigned char byte = pool[used++];
    // 248 = 4 * 62: bytes above it are dropped so that every character is equally likely.
    if (byte < 248) out += kNameAlphabet[byte % kNameAlphabet.size()];
  }
  return out;
}

// Tries the names prefix + six random characters + suffix in `directory` (made absolute against
// the working directory) until `create` makes one; `create` returns false with errno set when it
// cannot. Names that exist are skipped, up to kNameAttempts of them.
template <class Create>
Result<Path, OsError> create_unique(const Path& directory, std::string_view prefix,
                                    std::string_view suffix, Create&& create) {
  Path base = directory;
  if (!base.is_absolute()) {
    std::error_code ec;
    Path cwd = std::filesystem::current_path(ec);
    if (ec) return Err(os_error(ec.value()));
    base = cwd / directory;
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name(prefix);
    name += KESTRO_TRY(random_name_chars());
    name += suffix;
    Path candidate = base / name;
    if (create(candidate)) return candidate;
    if (errno == EEXIST || errno == EADDRINUSE) continue;
    return Err(os_error(errno));
  }
  return Err(OsError{EEXIST, "too many temporary files exist at path " + quoted(base.native())});
}

// Removes a temporary file (or directory tree) unless it was released: renamed or linked into
// place.
class TemporaryGuard {
 public:
  explicit TemporaryGuard(Path path, bool tree = false) : path_(std::move(path)), tree_(tree) {}
  TemporaryGuard(const TemporaryGuard&) = delete;
  TemporaryGuard& operator=(const TemporaryGuard&) = delete;
  ~TemporaryGuard() { remove_now(); }

  void release() { armed_ = false; }
  void remove_now() {
    if (!armed_) return;
    armed_ = false;
    if (tree_) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    } else {
      ::unlink(path_.c_str());
    }
  }

 private:
  Path path_;
  bool tree_;
  bool armed_ = true;
};

// The rest of `in` onto `out` by plain reads and writes. Returns 0 or the errno.
int copy_by_reading(int in, int out) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int code = write_fully(out, std::string_view(buffer, static_cast<std::size_t>(n)))) {
      return code;
    }
  }
}

// Fills the empty file `out` with the contents of `source` and flushes it to stable storage: a
// copy-on-write clone where the file system offers one, else an in-kernel copy, else reads and
// writes. The permission bits of `out` stay as they are. Returns 0 or the errno.
int copy_file_into(const Path& source, int out) {
  const unique_fd input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input) return errno;
  const int in = input.get();
  if (::ioctl(out, FICLONE, in) != 0) {
    for (;;) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EPERM) {
        return errno;
      }
      if (int code = copy_by_reading(in, out)) return code;
      break;
    }
  }
  return full_flush(out, false);
}

// Copies `source` into a new temporary file beside `destination`, flushes it and places it under
// `destination`. A failure removes the temporary file; the destination is then as it was.
Result<void, OsError> copy_into_place(const Path& source, const Path& destination,
                                      Replace replace) {
  std::optional<Path> directory = parent_directory(destination);
  if (!directory) return Err(OsError{0, std::string(kNoParentDirectory)});
  unique_fd fd;
  Path temporary = KESTRO_TRY(create_unique(*directory, kTemporaryPrefix, "", [&](const Path& p) {
    fd = open_private(p, O_RDWR | O_CREAT | O_EXCL);
    return static_cast<bool>(fd);
  }));
  OwnedFile copy(std::move(fd), temporary);
  TemporaryGuard guard(temporary);
  if (int code = copy_file_into(source, copy.fd())) return Err(os_error(code));
  copy.close();
  if (int code = place(temporary, destination, replace, false)) return Err(os_error(code));
  guard.release();
  return {};
}

// Moves a file; across volumes by a copy (see copy_into_place) and the removal of the source.
Result<void, OsError> move_file_as(const Path& source, const Path& destination,
                                   Replace replace) {
  const int code = place(source, destination, replace, true);
  if (code == 0) return {};
  if (code != EXDEV) return Err(os_error(code));

  const bool existed = path_exists(destination);
  notice_once(kMovedFileByCopy, {{"destination_existed", existed}});
  KESTRO_TRY(copy_into_place(source, destination, replace));
  if (auto removed = remove_moved_file(source); !removed.ok()) {
    report_error(std::string(kMovedFileNotRemoved) + removed.error());
  }
  return {};
}

// The cross-volume fallback of create_new_atomic: write the target itself, created new.
Result<void, OsError> create_in_place(const Path& target, std::string_view bytes,
                                      const Path& directory) {
  unique_fd fd = open_private(target, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return Err(os_error(errno));
  int code = write_fully(fd.get(), bytes);
  if (code == 0) code = full_flush(fd.get(), false);
  fd.reset();
  if (code != 0) {
    ::unlink(target.c_str());
    return Err(os_error(code));
  }
  sync_directory(directory);
  return {};
}

// Copies the entries of the directory `source` into the new, empty directory `into`, then flushes
// `into`'s entries.
Status copy_entries(const Path& source, const Path& into) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(source.c_str()), &::closedir);
  if (!dir) return os_err();
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return os_err();
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const Path from = source / name;
    const Path to = into / name;
    unsigned type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(from.c_str(), &st) != 0) return os_err();
      type = IFTODT(st.st_mode);
    }
    if (type == DT_REG) {
      const unique_fd copy = open_private(to, O_WRONLY | O_CREAT | O_EXCL);
      if (!copy) return os_err();
      if (int code = copy_file_into(from, copy.get())) return os_err(code);
    } else if (type == DT_DIR) {
      if (!make_private_dir(to)) return os_err();
      KESTRO_TRY(copy_entries(from, to));
    } else {
      return Err(kSymbolicLink);
    }
  }
  sync_directory(into);
  return {};
}

// A file's aside names: "<name>.<tag>-<ms>", then "-1", "-2", ... (see unused_sibling).
class SiblingNames {
 public:
  static Result<SiblingNames> of(const Path& path, std::string_view tag,
                                 const time::Clock& clock) {
    Path trimmed = without_trailing_separators(path);
    if (trimmed.empty() || !trimmed.has_relative_path()) return Err(kNoFileName);
    const std::string name = trimmed.filename().native();
    if (name.empty() || name == "." || name == "..") return Err(kNoFileName);
    std::string stem = text::to_utf8_lossy(name);
    stem += '.';
    stem += tag;
    stem += '-';
    stem += std::to_string(std::max<std::int64_t>(0, clock.unix_ms()));
    return SiblingNames(trimmed.parent_path(), std::move(stem));
  }

  Path candidate(std::uint64_t n) const {
    std::string name = n == 0 ? stem_ : stem_ + "-" + std::to_string(n);
    return directory_.empty() ? Path(name) : directory_ / name;
  }

 private:
  SiblingNames(Path directory, std::string stem)
      : directory_(std::move(directory)), stem_(std::move(stem)) {}

  Path directory_;  // empty for a bare name
  std::string stem_;
};

}  // namespace

void set_reporter(Reporter reporter) {
  notice_sink.store(reporter.notice_once, std::memory_order_release);
  error_sink.store(reporter.error, std::memory_order_release);
}

// ---- OwnedFile, WritableFile ----------------------------------------------------------------

Status WritableFile::write_all(std::string_view bytes) {
  if (int code = write_fully(fd_, bytes)) return os_err(code);
  return {};
}

// ---- Paths and unique creation --------------------------------------------------------------

std::optional<Path> parent_directory(const Path& path) {
  Path trimmed = without_trailing_separators(path);
  if (trimmed.empty() || !trimmed.has_relative_path()) return std::nullopt;
  Path parent = trimmed.parent_path();
  if (parent.empty()) return Path(".");
  return parent;
}

Result<OwnedFile, OsError> create_unique_file(const Path& directory, std::string_view prefix,
                                              std::string_view suffix) {
  unique_fd fd;
  Path path = KESTRO_TRY(create_unique(directory, prefix, suffix, [&](const Path& candidate) {
    fd = open_private(candidate, O_RDWR | O_CREAT | O_EXCL);
    return static_cast<bool>(fd);
  }));
  return OwnedFile(std::move(fd), std::move(path));
}

Result<std::optional<OwnedFile>> open_private_file(const Path& path, int flags) {
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | flags, 0600));
  if (!fd) {
    if (errno == ELOOP || errno == ENXIO) return std::optional<OwnedFile>();
    return os_err();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_err();
  if (!S_ISREG(st.st_mode)) return std::optional<OwnedFile>();
  return std::optional<OwnedFile>(OwnedFile(std::move(fd), path));
}

// ---- Replacing and creating -----------------------------------------------------------------

namespace {

// Has `writer` fill the open temporary `file`, flushes it and renames it over `target` in
// `directory`; across volumes, copies it over the target instead. `guard` removes the temporary
// file unless it was renamed.
Status replace_with(OwnedFile& file, TemporaryGuard& guard, const Path& directory,
                    const Path& target, const Writer& writer) {
  {
    WritableFile view(file.fd(), file.path());
    KESTRO_TRY(writer(view));
  }
  if (int code = full_flush(file.fd(), false)) return os_err(code);
  file.close();

  const int code = place(file.path(), target, Replace::yes, true);
  if (code == 0) {
    guard.release();
    sync_directory(directory);
    return {};
  }
  if (code != EXDEV) return os_err(code);

  const bool existed = path_exists(target);
  notice_once(kReplacedByCopy, {{"destination_existed", existed}});
  return replace_by_copy(file.path(), target);
}

}  // namespace

Status write_atomic(const Path& target, std::string_view bytes) {
  return write_atomic_with(target, [bytes](WritableFile& file) { return file.write_all(bytes); });
}

Status write_atomic_with(const Path& target, const Writer& writer) {
  std::optional<Path> directory = parent_directory(target);
  if (!directory) return Err(kNoParentDirectory);
  auto created = create_unique_file(*directory, kTemporaryPrefix, "");
  if (!created.ok()) return Err(std::move(created.error().message));
  OwnedFile file = std::move(created).value();
  TemporaryGuard guard(file.path());
  return replace_with(file, guard, *directory, target, writer);
}

Status write_atomic_via(const Path& target, const Path& temporary, const Writer& writer) {
  std::optional<Path> directory = parent_directory(target);
  if (!directory) return Err(kNoParentDirectory);
  unique_fd fd = open_private(temporary, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return os_err();
  OwnedFile file(std::move(fd), temporary);
  TemporaryGuard guard(temporary);
  return replace_with(file, guard, *directory, target, writer);
}

Result<void, OsError> create_new_atomic(const Path& target, std::string_view bytes) {
  std::optional<Path> directory = parent_directory(target);
  if (!directory) return Err(OsError{0, std::string(kNoParentDirectory)});
  auto created = create_unique_file(*directory, kTemporaryPrefix, "");
  if (!created.ok()) return Err(OsError{0, std::move(created.error().message)});
  OwnedFile file = std::move(created).value();
  TemporaryGuard guard(file.path());

  int code = write_fully(file.fd(), bytes);
  if (code == 0) code = full_flush(file.fd(), false);
  if (code != 0) return Err(OsError{0, os_error_text(code)});
  file.close();

  code = place(file.path(), target, Replace::no, true);
  if (code == 0) {
    guard.release();
    sync_directory(*directory);
    return {};
  }
  guard.remove_now();
  if (code == EXDEV) {
    notice_once(kCreatedInPlace, json::Value::object());
    return create_in_place(target, bytes, *directory);
  }
  return Err(os_error(code));
}

Status write_new_atomic(const Path& target, std::string_view bytes) {
  auto created = create_new_atomic(target, bytes);
  if (!created.ok()) return Err(std::move(created.error().message));
  return {};
}

// ---- Setting files aside --------------------------------------------------------------------

Result<Path> unused_sibling(const Path& path, std::string_view tag, const time::Clock& clock) {
  const SiblingNames names = KESTRO_TRY(SiblingNames::of(path, tag, clock));
  for (std::uint64_t n = 0;; ++n) {
    Path candidate = names.candidate(n);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (errno == ENOENT) return candidate;
    return os_err();
  }
}

Result<Path> quarantine(const Path& path, const time::Clock& clock) {
  const SiblingNames names = KESTRO_TRY(SiblingNames::of(path, "corrupt", clock));
  for (std::uint64_t n = 0;; ++n) {
    Path candidate = names.candidate(n);
    auto moved = move_file_as(path, candidate, Replace::no);
    if (moved.ok()) {
      if (std::optional<Path> directory = parent_directory(path)) sync_directory(*directory);
      return candidate;
    }
    if (moved.error().code != EEXIST) return Err(std::move(moved.error().message));
  }
}

Result<Path> backup_copy(const Path& path, const time::Clock& clock) {
  Path sibling = KESTRO_TRY(unused_sibling(path, "backup", clock));
  auto bytes = read_whole_file(path, kStoredDocumentReadLimit);
  if (!bytes.ok()) return Err(std::move(bytes).error().message);
  KESTRO_TRY(write_new_atomic(sibling, *bytes));
  return sibling;
}

// ---- Moves ----------------------------------------------------------------------------------

Status move_file(const Path& source, const Path& destination) {
  auto moved = move_file_as(source, destination, Replace::yes);
  if (!moved.ok()) return Err(std::move(moved.error().message));
  return {};
}

Status move_directory(const Path& source, const Path& destination) {
  const int code = place(source, destination, Replace::yes, true);
  if (code == 0) return {};
  if (code != EXDEV) return os_err(code);

  notice_once(kMovedDirectoryByCopy, json::Value::object());
  KESTRO_TRY(copy_tree(source, destination));
  if (auto removed = remove_moved_tree(source); !removed.ok()) {
    report_error(std::string(kMovedDirectoryNotRemoved) + removed.error());
  }
  return {};
}

Status copy_tree(const Path& source, const Path& destination) {
  std::optional<Path> directory = parent_directory(destination);
  if (!directory) return Err(kNoParentDirectory);
  // Checked up front so that an existing destination costs no copy; the final exclusive rename
  // still refuses one that appears meanwhile.
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0) return os_err(EEXIST);
  if (errno != ENOENT) return os_err();

  auto created = create_unique(*directory, kTemporaryPrefix, "", [](const Path& candidate) {
    return make_private_dir(candidate);
  });
  if (!created.ok()) return Err(std::move(created.error().message));
  TemporaryGuard guard(*created, true);
  KESTRO_TRY(copy_entries(source, *created));
  if (int code = place(*created, destination, Replace::no, false)) return os_err(code);
  guard.release();
  return {};
}

Status replace_by_copy(const Path& source, const Path& destination) {
  auto copied = copy_into_place(source, destination, Replace::yes);
  if (!copied.ok()) return Err(std::move(copied.error().message));
  return {};
}

void sync_directory(const Path& directory) {
  const unique_fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  (void)full_flush(fd.get(), true);
}

Status sync_tree(const Path& root) {
  // Folders are visited from a work list, one open at a time (see remove_stale_temporaries).
  std::vector<Path> work{root};
  while (!work.empty()) {
    const Path directory = std::move(work.back());
    work.pop_back();
    unique_fd opened(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) return os_err();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(opened.get()), &::closedir);
    if (!dir) return os_err();
    const int fd = opened.release();  // closed with `dir`
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return os_err();
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_err();
      if (S_ISDIR(st.st_mode)) {
        work.push_back(directory / name);
      } else if (S_ISREG(st.st_mode)) {
        const unique_fd file(::openat(fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file) return os_err();
        if (int code = full_flush(file.get(), false)) return os_err(code);
      }
    }
    if (int code = full_flush(fd, true)) return os_err(code);
  }
  return {};
}

// ---- Private folders and stale temporaries --------------------------------------------------

Status make_private_directory(const Path& directory) {
  if (directory.empty()) return Err(kNoFileName);
  // The missing ancestors first, nearest to the root first.
  std::vector<Path> missing;
  for (Path at = without_trailing_separators(directory); at.has_relative_path(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) break;
    if (errno != ENOENT) return os_err();
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may make the same folder meanwhile; its mode is checked below.
    if (!make_private_dir(*it) && errno != EEXIST) return os_err();
  }

  const unique_fd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return os_err();
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return os_err();
  if ((st.st_mode & 07777) != kPrivateDirectoryMode && ::fchmod(folder.get(), kPrivateDirectoryMode) != 0) {
    return os_err();
  }
  return {};
}

namespace {

// ".tmp" and exactly six letters or digits: the names create_unique gives the layer's own
// temporary files and directories, and nothing else.
bool is_temporary_name(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + kRandomChars || !name.starts_with(kTemporaryPrefix)) {
    return false;
  }
  name.remove_prefix(kTemporaryPrefix.size());
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return kNameAlphabet.find(c) != std::string_view::npos; });
}

time::WallTime modified_at(const struct stat& st) {
  return time::WallTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                        std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

std::size_t remove_stale_temporaries(const Path& folder, std::span<const Path> foreign,
                                      const time::Clock& clock) {
  const time::WallTime now = clock.wall();
  std::size_t removed = 0;
  struct Pending {
    Path directory;
    int depth;
  };
  // Folders are visited from a work list, one open at a time, so that neither the call stack nor
  // the open descriptors grow with the depth of the tree.
  std::vector<Pending> work{{folder, 0}};
  while (!work.empty()) {
    const Pending current = std::move(work.back());
    work.pop_back();
    // `folder` itself may be a link the user made; below it, links are not followed.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (current.depth > 0 ? O_NOFOLLOW : 0);
    unique_fd opened(::open(current.directory.c_str(), flags));
    if (!opened) continue;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(opened.get()), &::closedir);
    if (!dir) continue;
    const int fd = opened.release();  // closed with `dir`
    while (dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const Path path = current.directory / name;
      if (is_temporary_name(name)) {
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
        if (now - modified_at(st) <= kStaleTemporaryAge) continue;
        if (S_ISREG(st.st_mode)) {
          if (::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
        } else {
          // A copy_tree that never finished; remove_all does not follow links inside it.
          std::error_code ec;
          std::filesystem::remove_all(path, ec);
          if (!ec) ++removed;
        }
        continue;
      }
      if (!S_ISDIR(st.st_mode) || current.depth >= kStaleTemporaryDepth) continue;
      if (std::find(foreign.begin(), foreign.end(), path) != foreign.end()) continue;
      work.push_back({path, current.depth + 1});
    }
  }
  return removed;
}

}  // namespace kestro::files
