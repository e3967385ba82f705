/*
 * Keeps one JSON file per unsettled action and finds those files again. The path helpers name the
 * file that create writes and remove deletes, while read scans a folder and returns the markers
 * that pass its checks. An entry that fails a check is skipped and stays on disk, so one bad file
 * cannot hide the good ones.
 */
#include "src/cloud_actions/pending.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "base/core/whole_file.h"
#include "src/storage/local_storage.h"
#include "src/cloud_actions/errors.h"
#include "src/telemetry/reporting.h"

namespace kestro::cloud_actions::pending {
namespace {

Err<std::string> marker_storage_unavailable() { return Err(std::string(kActionStorageUnavailable)); }

// A marker is small; anything far larger is no marker.
constexpr std::size_t kMarkerLimit = 1u << 20;

constexpr std::string_view kUnreadable = "Unreadable pending action retained; skipping recovery";

}  // namespace

std::filesystem::path folder(const std::filesystem::path& data_directory, const codec::Uuid& owner) {
  return data_directory / "cloud-actions" / owner.to_string();
}

std::filesystem::path marker_path(const std::filesystem::path& folder, const codec::Uuid& id) {
  return folder / (id.to_string() + ".json");
}

Result<bool> create(const std::filesystem::path& path, const PendingNativeAction& marker) {
  const std::string bytes = json::write_compact(json::to_value(marker));
  auto created = storage::create_new_atomic(path, bytes);
  if (created.ok()) return false;
  // EEXIST is told apart from other failures because the caller must learn that an earlier marker
  // is there; its content is not compared with the new one.
  if (created.error().code == EEXIST) return true;
  return marker_storage_unavailable();
}

Status remove(const std::filesystem::path& path) {
  std::error_code error;
  // For a missing file this returns false and leaves error clear, so a second deletion succeeds.
  std::filesystem::remove(path, error);
  if (error) return marker_storage_unavailable();
  return {};
}

Result<std::vector<std::pair<std::filesystem::path, PendingNativeAction>>> read(const std::filesystem::path& folder,
                                                                                const codec::Uuid& owner) {
  std::vector<std::pair<std::filesystem::path, PendingNativeAction>> kept;
  std::error_code error;
  std::filesystem::directory_iterator listing(folder, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return kept;
    return marker_storage_unavailable();
  }
  for (; listing != std::filesystem::directory_iterator(); listing.increment(error)) {
    if (error) {
      // The listing cannot go on past an entry it could not read.
      telemetry::log_error("Could not read a pending action entry");
      break;
    }
    const std::filesystem::path path = listing->path();
    if (path.extension() != ".json") continue;
    auto named = codec::Uuid::parse(path.stem().string());
    // A name such as notes.json is no id and is passed over without a log line.
    if (!named.ok()) continue;
    // The reader refuses links and anything but a regular file.
    auto bytes = read_whole_file(path, kMarkerLimit);
    if (!bytes.ok()) {
      // The file was listed but is gone by now, so there is nothing to report.
      if (!bytes.error().refused() && bytes.error().code == ENOENT) continue;
      telemetry::log_error(kUnreadable);
      continue;
    }
    auto marker = json::from_text<PendingNativeAction>(*bytes);
    if (!marker.ok()) {
      telemetry::log_error(kUnreadable);
      continue;
    }
    if (marker->owner != owner) {
      telemetry::log_error("Pending action belongs to another account; marker retained");
      continue;
    }
    // Name and content must agree, since marker_path rebuilds the name from the id for deletion.
    // Voice recovery later dereferences session_id without a test of its own.
    if (marker->id != *named || (marker->recovery && !marker->session_id)) {
      telemetry::log_error(kUnreadable);
      continue;
    }
    kept.emplace_back(path, std::move(marker).value());
  }
  return kept;
}

}  // namespace kestro::cloud_actions::pending
