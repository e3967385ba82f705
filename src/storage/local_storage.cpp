/*
 * Replaces, creates, copies, moves and sets aside files. An atomic write fills a temporary file in
 * the target's directory, flushes it, renames or links it into place and flushes the directory
 * last. Where the kernel answers EXDEV, the operation falls back to copying, or to writing the
 * target directly, and telemetry gets a notice. The calls that tests can make fail ask for the
 * thread's injected faults first. The only state shared between calls is the flag that remembers a
 * missing exclusive rename.
 */
#include "src/storage/local_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "base/core/os_error.h"
#include "src/storage/fault_injection.h"
#include "src/telemetry/reporting.h"

namespace kestro::storage {
namespace {

constexpr std::string_view kTemporaryPrefix = ".tmp";
constexpr int kNameAttempts = 65'536;
constexpr std::size_t kRandomChars = 6;
// The limit of 248 in random_name_chars is worked out from this length of 62; changing the
// alphabet means changing that limit too.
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

// Set the first time renameat2 answers ENOSYS; from then on exclusive placement goes straight
// to link + unlink.
std::atomic<bool> exclusive_rename_missing{false};

// ---- System calls, with the test seam -------------------------------------------------------

int injected(int testing::Faults::*member) {
  // The pointer to member picks which fault to read. 0, also the answer without a FaultScope, lets
  // the real call run.
  const testing::Faults* faults = testing::active_faults();
  return faults ? faults->*member : 0;
}

// Fails as a libc call does, with -1 and errno set, so callers treat injected and real failures
// alike.
int fail_with(int code) {
  errno = code;
  return -1;
}

int sys_rename(const Path& from, const Path& to) {
  if (int code = injected(&testing::Faults::rename)) return fail_with(code);
  return ::rename(from.c_str(), to.c_str());
}

int sys_rename_noreplace(const Path& from, const Path& to) {
  // Checked first so that a test can fail the exclusive rename alone and still let the hard link
  // through; the `rename` fault stops both.
  if (int code = injected(&testing::Faults::exclusive_rename)) return fail_with(code);
  if (int code = injected(&testing::Faults::rename)) return fail_with(code);
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

int sys_link(const Path& from, const Path& to) {
  if (int code = injected(&testing::Faults::rename)) return fail_with(code);
  return ::link(from.c_str(), to.c_str());
}

// fsync, repeated while interrupted. Returns 0 or the errno of the failure.
int full_flush(int fd, bool directory) {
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
    // write may take less than it was offered: after 4 of 10 bytes, the other 6 go round again.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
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

// stat follows symbolic links, so a dangling link counts as absent, as does a path that cannot be
// examined. The answer only fills a field of the notices.
bool path_exists(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Decoding to UTF-16 and back replaces malformed bytes with U+FFFD and leaves valid UTF-8 as it
// was.
std::string lossy_utf8(const std::string& bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

// The path as the user wrote it, without trailing separators (a root stays a root).
Path without_trailing_separators(const Path& path) {
  // Untrimmed, "a/b/" would have an empty filename() and the parent "a/b"; trimmed, it gives "b"
  // and "a".
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return Path(text);
}

// The directory that holds `path`: none for an empty path or a root; "." for a bare name.
std::optional<Path> parent_directory(const Path& path) {
  Path trimmed = without_trailing_separators(path);
  if (trimmed.empty() || !trimmed.has_relative_path()) return std::nullopt;
  Path parent = trimmed.parent_path();
  // An empty path cannot be opened, and sync_directory has to open the result.
  if (parent.empty()) return Path(".");
  return parent;
}

struct SplitName {
  Path directory;  // empty for a bare name
  std::string name;
};

// Gives nothing where there is no real last name: an empty path, a root, "." or "..".
// "data/notes.json" splits into "data" and "notes.json".
std::optional<SplitName> split_file_name(const Path& path) {
  Path trimmed = without_trailing_separators(path);
  if (trimmed.empty() || !trimmed.has_relative_path()) return std::nullopt;
  std::string name = trimmed.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return SplitName{trimmed.parent_path(), std::move(name)};
}

// Escapes quotes and backslashes, so a"b comes out as "a\"b".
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
Result<std::string, IoError> random_name_chars() {
  std::string out;
  unsigned char pool[32];
  std::size_t used = 0;
  std::size_t available = 0;
  while (out.size() < kRandomChars) {
    if (used == available) {
      ssize_t n = ::getrandom(pool, sizeof pool, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        int code = errno;
        return Err(IoError{code, os_error_text(code)});
      }
      used = 0;
      available = static_cast<std::size_t>(n);
      continue;
    }
    // A byte of 130 gives 130 % 62 = 6, which is 'G'. A byte of 250 adds nothing, and the loop
    // takes another.
    unsigned char byte = pool[used++];
    // 248 = 4 * 62: bytes above it are dropped so that every character is equally likely.
    if (byte < 248) out += kNameAlphabet[byte % kNameAlphabet.size()];
  }
  return out;
}

// Removes a temporary file unless it was released (renamed or linked into place).
class TemporaryGuard {
 public:
  // Armed from the start, so an early return after the file's creation removes it.
  explicit TemporaryGuard(Path path) : path_(std::move(path)) {}
  TemporaryGuard(const TemporaryGuard&) = delete;
  TemporaryGuard& operator=(const TemporaryGuard&) = delete;
  ~TemporaryGuard() { remove_now(); }

  void release() { armed_ = false; }
  void remove_now() {
    if (armed_) ::unlink(path_.c_str());
    // Disarmed so that the destructor does not unlink the name a second time, when another file
    // might have taken it.
    armed_ = false;
  }

 private:
  Path path_;
  bool armed_ = true;
};

// Opens an existing file for writing, flushes it to stable storage and closes it.
Status flush_existing(const Path& path) {
  // fsync acts on the file, not on one descriptor, so this also flushes what copy_file_contents
  // wrote and closed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return os_err();
  int code = full_flush(fd, false);
  ::close(fd);
  if (code != 0) return os_err(code);
  return {};
}

// The rest of `in` onto `out` by plain reads and writes.
Status copy_by_reading(int in, int out) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err();
    }
    if (n == 0) return {};
    if (int code = write_fully(out, std::string_view(buffer, static_cast<std::size_t>(n)))) {
      return os_err(code);
    }
  }
}

// Whole-file copy: creates or truncates `destination`, gives it the source's permission bits and
// contents. A copy-on-write clone where the file system offers one, else an in-kernel copy,
// else reads and writes.
Status copy_file_contents(const Path& source, const Path& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return os_err();
  OwnedFile input(in, source);
  struct stat st {};
  if (::fstat(in, &st) != 0) return os_err();
  const mode_t mode = st.st_mode & 07777;
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) return os_err();
  OwnedFile output(out, destination);
  // open uses its mode only for a file it creates, and less the umask: 0666 under umask 022
  // becomes 0644. This sets the source's bits in both cases.
  if (::fchmod(out, mode) != 0) return os_err();
  // Any failure to clone simply leads on to the next method.
  if (::ioctl(out, FICLONE, in) == 0) return {};
  for (;;) {
    // Null offsets make the call advance both files' own positions, so copy_by_reading can go on
    // from where the kernel copy stopped.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // These codes are taken to mean that the kernel copy does not work for these files. Others,
    // such as ENOSPC, are returned as failures.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EPERM) {
      return copy_by_reading(in, out);
    }
    return os_err();
  }
}

// Places `temporary` under `target` without replacing anything. Returns 0 or the errno.
int place_exclusively(const Path& temporary, const Path& target) {
  // Relaxed order is enough because the flag guards no other data: a thread that still sees false
  // just makes one more call that answers ENOSYS.
  if (!exclusive_rename_missing.load(std::memory_order_relaxed)) {
    if (sys_rename_noreplace(temporary, target) == 0) return 0;
    int code = errno;
    // ENOSYS is remembered for the whole process, while EINVAL sends only this call on to the
    // link. Other codes, EEXIST among them, are the result.
    if (code == ENOSYS) {
      exclusive_rename_missing.store(true, std::memory_order_relaxed);
    } else if (code != EINVAL) {
      return code;
    }
  }
  // No exclusive rename here: a hard link fails just the same when the target exists.
  if (sys_link(temporary, target) != 0) return errno;
  ::unlink(temporary.c_str());
  return 0;
}

// The cross-volume fallback of create_new_atomic: write the target itself, created new.
Result<void, IoError> create_in_place(const Path& target, std::string_view bytes,
                                      const Path& directory) {
  // O_EXCL keeps the rule against replacing: a target that has appeared meanwhile gives EEXIST and
  // is left untouched.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    int code = errno;
    return Err(IoError{code, os_error_text(code)});
  }
  int code = write_fully(fd, bytes);
  if (code == 0) code = full_flush(fd, false);
  ::close(fd);
  // The file was created by this call, so removing a partial one cannot harm anyone else's.
  if (code != 0) {
    ::unlink(target.c_str());
    return Err(IoError{code, os_error_text(code)});
  }
  sync_directory(directory);
  return {};
}

// `created` tells move_directory whether the destination is its own to delete. It stays false when
// mkdir fails because something is already there, and that must survive.
Status copy_tree_into_new(const Path& source, const Path& destination, bool& created) {
  created = false;
  if (::mkdir(destination.c_str(), 0777) != 0) return os_err();
  created = true;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(source.c_str()), &::closedir);
  if (!dir) return os_err();
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return os_err();
      return {};
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Path from = source / name;
    Path to = destination / name;
    unsigned type = entry->d_type;
    // Some file systems leave the type unknown. lstat examines the entry itself, so a symbolic
    // link is refused below and not followed.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(from.c_str(), &st) != 0) return os_err();
      type = IFTODT(st.st_mode);
    }
    if (type == DT_REG) {
      KESTRO_TRY(copy_file_contents(from, to));
      KESTRO_TRY(flush_existing(to));
    } else if (type == DT_DIR) {
      // A failure further down returns through every level without cleaning up; that is left to
      // the topmost caller.
      KESTRO_TRY(copy_tree(from, to));
    } else {
      // Sockets, pipes and devices end the copy here too, with the same text as links.
      return Err(std::string(kSymbolicLink));
    }
  }
}

// Appends to `out`, which may hold part of the file after a failure.
Status read_whole_file(const Path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_err();
  OwnedFile file(fd, path);
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err();
    }
    if (n == 0) return {};
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

// ---- OwnedFile, WritableFile ----------------------------------------------------------------

OwnedFile::OwnedFile(OwnedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OwnedFile& OwnedFile::operator=(OwnedFile&& other) noexcept {
  // Without this check, moving a file onto itself would close the very descriptor being kept.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OwnedFile::~OwnedFile() { close(); }

void OwnedFile::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call do nothing. write_atomic_with closes early and the destructor follows, and
  // by then the number may belong to another file.
  fd_ = -1;
}

Status WritableFile::write_all(std::string_view bytes) {
  if (int code = write_fully(fd_, bytes)) return os_err(code);
  return {};
}

// ---- Unique creation ------------------------------------------------------------------------

Result<OwnedFile, IoError> create_unique_file(const Path& directory, std::string_view prefix,
                                              std::string_view suffix) {
  Path base = directory;
  // An absolute path keeps naming the same file for the later rename and unlink, even if the
  // working directory changes.
  if (!base.is_absolute()) {
    std::error_code ec;
    Path cwd = std::filesystem::current_path(ec);
    if (ec) return Err(IoError{ec.value(), os_error_text(ec.value())});
    base = cwd / directory;
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto chars = random_name_chars();
    if (!chars.ok()) return Err(std::move(chars).error());
    std::string name(prefix);
    name += *chars;
    name += suffix;
    Path candidate = base / name;
    // O_EXCL tests and takes the name in one step, so two processes cannot end up with the same
    // file.
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return OwnedFile(fd, std::move(candidate));
    // Only a taken name is worth another try; other errors would just repeat.
    if (errno == EEXIST || errno == EADDRINUSE) continue;
    int code = errno;
    return Err(IoError{code, os_error_text(code)});
  }
  return Err(IoError{EEXIST, "too many temporary files exist at path " + quoted(base.native())});
}

// ---- Replacing and creating -----------------------------------------------------------------

Status write_atomic(const Path& target, std::string_view bytes) {
  // Capturing a view is enough, as the writer runs before write_atomic_with returns.
  return write_atomic_with(target, [bytes](WritableFile& file) { return file.write_all(bytes); });
}

Status write_atomic_with(const Path& target, const Writer& writer) {
  // rename works only within one file system, hence a temporary beside the target.
  std::optional<Path> directory = parent_directory(target);
  if (!directory) return Err(std::string(kNoParentDirectory));
  auto created = create_unique_file(*directory, kTemporaryPrefix, "");
  if (!created.ok()) return Err(std::move(created.error().message));
  OwnedFile file = std::move(created).value();
  TemporaryGuard guard(file.path());

  {
    WritableFile view(file.fd(), file.path());
    // If the writer fails, the guard deletes the temporary and the target keeps its old contents.
    KESTRO_TRY(writer(view));
  }
  // Must come before the rename, or a crash could leave the target's name on data that never
  // reached the disk.
  if (int code = full_flush(file.fd(), false)) return os_err(code);
  file.close();

  if (sys_rename(file.path(), target) == 0) {
    // The temporary's name no longer exists, so there is nothing to remove; the directory flush
    // then makes the rename itself durable.
    guard.release();
    sync_directory(*directory);
    return {};
  }
  int code = errno;
  if (code != EXDEV) return os_err(code);

  const bool existed = path_exists(target);
  telemetry::notice_once(kNoticeOperation, kReplacedByCopy, {{"destination_existed", existed}});
  // The guard is still armed, so the temporary goes once the copy has ended, whether it worked or
  // not.
  return replace_by_copy(file.path(), target);
}

Result<void, IoError> create_new_atomic(const Path& target, std::string_view bytes) {
  std::optional<Path> directory = parent_directory(target);
  // Failures before the placement carry code 0. A later EEXIST therefore means that the target
  // exists, not that temporary names ran out.
  if (!directory) return Err(IoError{0, std::string(kNoParentDirectory)});
  auto created = create_unique_file(*directory, kTemporaryPrefix, "");
  if (!created.ok()) return Err(IoError{0, std::move(created.error().message)});
  OwnedFile file = std::move(created).value();
  TemporaryGuard guard(file.path());

  int code = write_fully(file.fd(), bytes);
  if (code == 0) code = full_flush(file.fd(), false);
  if (code != 0) return Err(IoError{0, os_error_text(code)});
  file.close();

  code = place_exclusively(file.path(), target);
  if (code == 0) {
    guard.release();
    sync_directory(*directory);
    return {};
  }
  // The fallback writes from `bytes`, so the temporary has no further use on either path.
  guard.remove_now();
  if (code == EXDEV) {
    telemetry::notice_once(kNoticeOperation, kCreatedInPlace, telemetry::Json::object());
    return create_in_place(target, bytes, *directory);
  }
  return Err(IoError{code, os_error_text(code)});
}

Status write_new_atomic(const Path& target, std::string_view bytes) {
  auto created = create_new_atomic(target, bytes);
  if (!created.ok()) return Err(std::move(created.error().message));
  return {};
}

// ---- Setting files aside --------------------------------------------------------------------

Result<Path> unused_sibling(const Path& path, std::string_view tag, const time::Clock& clock) {
  std::optional<SplitName> split = split_file_name(path);
  if (!split) return Err(std::string(kNoFileName));
  // A clock set before the epoch counts as 0.
  const std::int64_t ms = std::max<std::int64_t>(0, clock.unix_ms());
  std::string stem = lossy_utf8(split->name);
  stem += '.';
  stem += tag;
  stem += '-';
  stem += std::to_string(ms);
  for (std::uint64_t n = 0;; ++n) {
    // For "notes.json", the tag "backup" and 5000 ms, the names tried are
    // "notes.json.backup-5000", then "notes.json.backup-5000-1" and so on.
    std::string name = n == 0 ? stem : stem + "-" + std::to_string(n);
    Path candidate = split->directory.empty() ? Path(name) : split->directory / name;
    struct stat st {};
    // lstat also finds a dangling symbolic link, so its name counts as taken.
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
}

Result<Path> quarantine(const Path& path, const time::Clock& clock) {
  Path sibling = KESTRO_TRY(unused_sibling(path, "corrupt", clock));
  KESTRO_TRY(move_file(path, sibling));
  // move_file leaves the directory unflushed after its rename, so that is done here.
  if (std::optional<Path> directory = parent_directory(path)) sync_directory(*directory);
  return sibling;
}

Result<Path> backup_copy(const Path& path, const time::Clock& clock) {
  Path sibling = KESTRO_TRY(unused_sibling(path, "backup", clock));
  std::string bytes;
  KESTRO_TRY(read_whole_file(path, bytes));
  // Never replaces: if another file has taken the sibling's name since the check, the backup
  // fails.
  KESTRO_TRY(write_new_atomic(sibling, bytes));
  return sibling;
}

// ---- Moves ----------------------------------------------------------------------------------

Status move_file(const Path& source, const Path& destination) {
  if (sys_rename(source, destination) == 0) return {};
  int code = errno;
  if (code != EXDEV) return os_err(code);

  const bool existed = path_exists(destination);
  telemetry::notice_once(kNoticeOperation, kMovedFileByCopy, {{"destination_existed", existed}});
  KESTRO_TRY(replace_by_copy(source, destination));
  // The destination is complete and flushed by now, so a source that cannot be removed is only
  // logged and the move counts as done.
  if (auto removed = remove_moved_file(source); !removed.ok()) {
    telemetry::log_error(std::string(kMovedFileNotRemoved) + removed.error());
  }
  return {};
}

Status move_directory(const Path& source, const Path& destination) {
  if (sys_rename(source, destination) == 0) return {};
  int code = errno;
  if (code != EXDEV) return os_err(code);

  telemetry::notice_once(kNoticeOperation, kMovedDirectoryByCopy, telemetry::Json::object());
  bool created = false;
  if (auto copied = copy_tree_into_new(source, destination, created); !copied.ok()) {
    // Deletes only a copy that this call began; the source is still whole at this point.
    if (created) {
      std::error_code ignored;
      std::filesystem::remove_all(destination, ignored);
    }
    return copied;
  }
  if (auto removed = remove_moved_tree(source); !removed.ok()) {
    telemetry::log_error(std::string(kMovedDirectoryNotRemoved) + removed.error());
  }
  return {};
}

Status copy_tree(const Path& source, const Path& destination) {
  bool created = false;
  return copy_tree_into_new(source, destination, created);
}

Status replace_by_copy(const Path& source, const Path& destination) {
  // Overwrites the destination's own file where a rename would swap in another, so the flush has
  // to follow the copy.
  KESTRO_TRY(copy_file_contents(source, destination));
  return flush_existing(destination);
}

void sync_directory(const Path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failures are dropped here: callers flush the directory after the file is in place, when the
  // change has already taken effect.
  if (fd < 0) return;
  (void)full_flush(fd, true);
  ::close(fd);
}

}  // namespace kestro::storage
