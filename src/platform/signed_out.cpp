/*
 * Keeps the sign-out state twice: a flag for this process and a marker file that outlasts it.
 * set() raises the flag and then writes the file; clear() lowers the flag and then removes the
 * file. File work uses a copy of the path from path(), so the mutex is not held during it.
 */
#include "src/platform/signed_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/codec/uuid.h"
#include "base/core/whole_file.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "src/platform/errors.h"
#include "src/telemetry/reporting.h"

namespace kestro::platform {
namespace {

// A plain whole-file write (create or truncate): the marker is not a document worth the atomic
// layer, and a torn one still counts as present.
bool write_whole(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  bool ok = true;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    // A signal that interrupts the write before any byte went out is no failure; the same
    // remainder is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

void SignedOut::set_path(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  if (!path_) path_ = std::move(path);
}

std::optional<std::filesystem::path> SignedOut::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

Status SignedOut::set() {
  // The flag comes first, so the sign-out counts as pending in this process even when the file
  // cannot be written.
  mark_pending();
  const auto target = path();
  if (!target) return {};
  std::error_code ignored;
  std::filesystem::create_directories(target->parent_path(), ignored);
  if (!write_whole(*target, codec::Uuid::v4().to_string())) return Err(std::string(kStorageUnavailable));
  return {};
}

std::optional<std::string> SignedOut::marker() const {
  const auto target = path();
  if (!target) return std::nullopt;
  auto bytes = read_whole_file(*target);
  if (!bytes.ok()) {
    if (bytes.error().code == ENOENT) return std::nullopt;
    // A file that exists but cannot be read gives an empty text, which still differs from no
    // marker.
    return std::string();
  }
  return std::string(text::trim(text::to_utf8_lossy(*bytes)));
}

std::optional<std::string> SignedOut::clear() {
  pending_.store(false, std::memory_order_release);
  const auto target = path();
  if (!target) return std::nullopt;
  // Read before the unlink, because the text is returned when the file cannot be removed.
  auto text = marker();
  if (!text) return std::nullopt;
  if (::unlink(target->c_str()) == 0 || errno == ENOENT) return std::nullopt;
  telemetry::log_error(kCouldNotRemoveSignOutMarker);
  return text;
}

}  // namespace kestro::platform
