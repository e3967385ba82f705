/*
 * Reads facts about the running process from the system and prepares the folder for its
 * per-session files. private_runtime_dir builds the path and leaves creation and checks to
 * ensure_private_dir. Failures come back as error results, except that current_directory gives an
 * empty text.
 */
#include "framework/addons/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/core/os_error.h"
#include "base/core/whole_file.h"
#include "framework/addons/errors.h"

namespace kestro::framework::addons {

Result<std::vector<std::string>> own_arguments() {
  auto read = read_whole_file("/proc/self/cmdline");
  if (!read.ok()) return Err(std::string(kArgumentsUnreadable) + read.error().message);
  const std::string& all = *read;
  // Every argument ends with a NUL, the empty argument included.
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    // For "app", NUL, NUL, "x", NUL the steps start at 0, 4 and 5 and give "app", "" and "x".
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string current_directory() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::string() : path.string();
}

Status ensure_private_dir(const std::filesystem::path& dir) {
  // An entry that already exists is no failure yet: the checks below apply to it as they do to a
  // new folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Err(dir.string() + ": " + last_os_error());
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return Err(dir.string() + ": " + last_os_error());
  // lstat does not follow links, so a link to a folder fails S_ISDIR. Mode 0750 is refused because
  // 0750 & 077 leaves 050.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return Err(std::string(kRuntimeDirNotPrivate) + dir.string());
  }
  return {};
}

Result<std::filesystem::path> private_runtime_dir(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return Err(kNoRuntimeDir);
  std::filesystem::path dir = std::filesystem::path(runtime) / std::string(identifier);
  KESTRO_TRY(ensure_private_dir(dir));
  return dir;
}

}  // namespace kestro::framework::addons
