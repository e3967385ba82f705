#include "framework/file_drop.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace kestro::framework {
namespace {

// The path of a local "file" address, or nothing.
std::optional<std::filesystem::path> local_path(const std::string& uri) {
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
  const bool local = path != nullptr && (host == nullptr || g_ascii_strcasecmp(host, "localhost") == 0);
  std::optional<std::filesystem::path> out;
  if (local) out = std::filesystem::path(path);
  g_free(path);
  g_free(host);
  return out;
}

// Whether `path` is a regular file this process can read. Only a regular file is opened (opening a
// device may act on it), without waiting, and looked at again through the open file.
bool readable_regular_file(const std::filesystem::path& path) {
  struct stat named{};
  if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info{};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  return regular;
}

}  // namespace

FileDrop files_of_uri_list(std::string_view uri_list) {
  FileDrop drop;
  while (!uri_list.empty()) {
    const std::size_t end = uri_list.find('\n');
    std::string_view line = uri_list.substr(0, end);
    uri_list = end == std::string_view::npos ? std::string_view() : uri_list.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::optional<std::filesystem::path> path = local_path(std::string(line));
    if (path && readable_regular_file(*path)) {
      drop.files.push_back(*path);
    } else {
      ++drop.refused;
    }
  }
  return drop;
}

}  // namespace kestro::framework
