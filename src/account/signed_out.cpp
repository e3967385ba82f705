/*
 * Keeps the record of an unfinished sign-out in two places, a flag in memory and a marker file on
 * disk. set() raises the flag before it touches the disk; clear() lowers it first, then reads the
 * file through marker() and deletes it. Without a path only the flag changes.
 */
#include "src/account/signed_out.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/codec/uuid.h"
#include "base/core/whole_file.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "src/account/errors.h"
#include "src/storage/local_storage.h"
#include "src/telemetry/reporting.h"

namespace kestro::platform {

void SignedOut::set_path(std::filesystem::path path) {
  if (!path_) path_ = std::move(path);
}

std::optional<std::filesystem::path> SignedOut::path() const { return path_; }

Status SignedOut::set() {
  mark_pending();
  const auto target = path();
  if (!target) return {};
  std::error_code ignored;
  // If the folder is still missing after this, the write below fails and reports it.
  std::filesystem::create_directories(target->parent_path(), ignored);
  // Through the atomic layer: a link planted at the marker's name is replaced, never followed.
  if (!storage::write_atomic(*target, codec::Uuid::v4().to_string()).ok()) return Err(kStorageUnavailable);
  return {};
}

std::optional<std::string> SignedOut::marker() const {
  const auto target = path();
  if (!target) return std::nullopt;
  auto bytes = read_whole_file(*target);
  if (!bytes.ok()) {
    // Only a missing file means no marker; other read errors answer an empty text.
    if (bytes.error().code == ENOENT) return std::nullopt;
    return std::string();
  }
  return std::string(text::trim(text::to_utf8_lossy(*bytes)));
}

std::optional<std::string> SignedOut::clear() {
  pending_ = false;
  const auto target = path();
  if (!target) return std::nullopt;
  auto text = marker();
  if (!text) return std::nullopt;
  // A file that vanished after marker() read it (ENOENT) counts as removed.
  if (::unlink(target->c_str()) == 0 || errno == ENOENT) return std::nullopt;
  telemetry::log_error(kCouldNotRemoveSignOutMarker);
  return text;
}

}  // namespace kestro::platform
