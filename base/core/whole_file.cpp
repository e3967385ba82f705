#include "base/core/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/core/os_error.h"
#include "base/core/unique_fd.h"

namespace kestro {
namespace {

FileReadError refused(FileRefusal why, std::string message) { return {0, why, std::move(message)}; }

FileReadError too_large(std::size_t limit) {
  return refused(FileRefusal::kTooLarge, std::string(kFileTooLarge) + std::to_string(limit) + " bytes");
}

}  // namespace

FileReadError file_read_error(int code) { return {code, FileRefusal::kNone, os_error_text(code)}; }

Result<std::monostate, FileReadError> read_file_pieces(
    const std::filesystem::path& path, std::size_t limit,
    const std::function<void(std::span<const char>)>& append) {
  // O_NONBLOCK: opening a named pipe waits for a writer otherwise. O_NOFOLLOW: a final link fails
  // with ELOOP instead of being followed.
  const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) {
    const int code = errno;
    struct stat link {};
    if (code == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return Err(refused(FileRefusal::kSymbolicLink, std::string(kFileIsSymbolicLink)));
    }
    return Err(file_read_error(code));
  }
  const unique_fd fd(opened);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Err(file_read_error(errno));
  // A folder keeps the system's own text, the one reading it would have given.
  if (S_ISDIR(info.st_mode)) return Err(FileReadError{EISDIR, FileRefusal::kNotRegularFile, os_error_text(EISDIR)});
  if (!S_ISREG(info.st_mode)) {
    return Err(refused(FileRefusal::kNotRegularFile, std::string(kFileNotRegular)));
  }
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > limit) {
    return Err(too_large(limit));
  }

  // The size can change while the file is read, and some files (those under /proc) tell none: read
  // up to one byte past the limit to see whether there is more.
  char buffer[64 * 1024];
  std::size_t total = 0;
  for (;;) {
    const std::size_t room = limit - total;  // total never exceeds limit here
    const std::size_t want = room >= sizeof buffer ? sizeof buffer : room + 1;
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(file_read_error(errno));
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > room) return Err(too_large(limit));
    total += static_cast<std::size_t>(n);
    append(std::span<const char>(buffer, static_cast<std::size_t>(n)));
  }
  return std::monostate{};
}

}  // namespace kestro
