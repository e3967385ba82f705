#include "base/core/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/core/os_error.h"

namespace kestro {

Result<std::monostate, OsError> read_file_pieces(const std::filesystem::path& path,
                                                       const std::function<void(std::span<const char>)>& append) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_error(errno));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return Err(os_error(code));
    }
    if (n == 0) break;
    append(std::span<const char>(buffer, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return std::monostate{};
}

Status write_whole_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return os_err();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return os_err(code);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return os_err();
  return {};
}

}  // namespace kestro
