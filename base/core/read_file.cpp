/*
 * Streams a file to a callback in pieces of up to 64 KiB; a read can still fail after some pieces
 * were delivered.
 */
#include "base/core/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/core/os_error.h"

namespace kestro {

Result<std::monostate, FileReadError> read_file_pieces(const std::filesystem::path& path,
                                                       const std::function<void(std::span<const char>)>& append) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    return Err(FileReadError{code, os_error_text(code)});
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return Err(FileReadError{code, os_error_text(code)});
    }
    if (n == 0) break;
    // The next read overwrites the buffer, so append must copy what it keeps.
    append(std::span<const char>(buffer, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return std::monostate{};
}

}  // namespace kestro
