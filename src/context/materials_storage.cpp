/*
 * Stores document files and keeps their total size within the quota. A write checks the
 * destination path, measures what the disk holds, compares the sum with the quota and only then
 * touches the disk; a copy reads its source and goes through the same write. No running total is
 * kept between calls, so each write pays for a full walk of both folders and sees files that were
 * removed in the meantime. Failures come back as error results carrying a message.
 */
#include "src/context/materials_storage.h"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/core/os_error.h"
#include "base/core/whole_file.h"
#include "src/context/context_presets.h"
#include "base/files/local_files.h"

namespace kestro::context::materials_storage {

namespace {

namespace fs = std::filesystem;

Err<std::string> code_err(const std::error_code& ec) { return Err(os_error_text(ec.value())); }

// The names of `path`, without empty names and "." (which name no folder of their own).
std::vector<std::string> names_of(const fs::path& path) {
  std::vector<std::string> names;
  for (const fs::path& part : path) {
    std::string name = part.string();
    // Dropping these keeps positions equal between two spellings of a path, such as one with a
    // trailing slash, since the caller compares name by name.
    if (name.empty() || name == ".") continue;
    names.push_back(std::move(name));
  }
  return names;
}

// The destination below the data directory must be one of the two folders followed by ordinary
// names only: no "..", nothing absolute, nothing that climbs out again.
bool valid_destination(const fs::path& data_directory, const fs::path& destination) {
  // Compares names only and does not look at the disk.
  const std::vector<std::string> base = names_of(data_directory);
  std::vector<std::string> names = names_of(destination);
  if (data_directory.is_absolute() != destination.is_absolute()) return false;
  // At least one name must follow the data directory, which also makes the index used for the root
  // folder valid.
  if (names.size() <= base.size()) return false;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (names[i] != base[i]) return false;
  }
  const std::string& root = names[base.size()];
  if (root != kProjectRoot && root != kPresetRoot) return false;
  // Starts behind the data directory, whose own names only have to match.
  for (std::size_t i = base.size(); i < names.size(); ++i) {
    if (names[i] == "..") return false;
  }
  return true;
}

bool add_checked(std::uint64_t& total, std::uint64_t more) {
  // Compares with the room that is left, because the sum itself would wrap around. On failure the
  // total is unchanged.
  if (total > UINT64_MAX - more) return false;
  total += more;
  return true;
}

// What the quota counts: the whole project folder, and the preset folder without the backup and
// deleted siblings of interrupted swaps.
Result<std::uint64_t> used_space(const fs::path& data_directory) {
  // A project folder that does not exist yet counts as 0.
  std::uint64_t used = KESTRO_TRY(size(data_directory / kProjectRoot));
  const fs::path presets = data_directory / kPresetRoot;
  std::error_code ec;
  // Looks at the entry itself, not at a link's target, so a linked preset folder goes on to size
  // and is refused there.
  const fs::file_status status = fs::symlink_status(presets, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return code_err(ec);
  if (status.type() == fs::file_type::not_found) return used;
  if (status.type() != fs::file_type::directory) {
    if (!add_checked(used, KESTRO_TRY(size(presets)))) return Err(kQuotaReached);
    return used;
  }
  fs::directory_iterator entries(presets, ec);
  if (ec) return code_err(ec);
  // Advanced by hand because a range loop would throw on a read error. After an error the iterator
  // equals the end, so the loop just stops and the code must be checked behind it.
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    const std::string name = entries->path().filename().string();
    const auto sibling = context_presets::swap_sibling(name);
    if (sibling && sibling->kind != context_presets::SwapKind::kStaged) continue;
    if (!add_checked(used, KESTRO_TRY(size(entries->path())))) return Err(kQuotaReached);
  }
  if (ec) return code_err(ec);
  return used;
}

}  // namespace

Result<std::uint64_t> size(const fs::path& path) {
  std::uint64_t total = 0;
  // A list of paths still to visit replaces recursion, so deep folders do not use up the call
  // stack.
  std::vector<fs::path> pending{path};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(current, ec);
    // Tested before the error code, which may also be set for a missing path. An entry that
    // disappears after it was listed therefore counts as 0.
    if (status.type() == fs::file_type::not_found) continue;
    if (ec) return code_err(ec);
    switch (status.type()) {
      case fs::file_type::symlink:
        return Err(kSymbolicLink);
      case fs::file_type::regular: {
        const std::uintmax_t length = fs::file_size(current, ec);
        if (ec) return code_err(ec);
        if (!add_checked(total, length)) return Err(kQuotaReached);
        break;
      }
      case fs::file_type::directory: {
        fs::directory_iterator entries(current, ec);
        if (ec) return code_err(ec);
        for (; entries != fs::directory_iterator(); entries.increment(ec)) {
          // Entries are judged only when they are taken from the list, so the rules for the
          // starting path hold at every depth.
          pending.push_back(entries->path());
        }
        if (ec) return code_err(ec);
        break;
      }
      default:
        return Err(kInvalidEntry);
    }
  }
  return total;
}

Status write(const fs::path& data_directory, const fs::path& destination, std::string_view bytes) {
  if (!valid_destination(data_directory, destination)) return Err(kInvalidDestination);
  const std::uint64_t used = KESTRO_TRY(used_space(data_directory));
  std::uint64_t after = used;
  // With 1,073,741,800 bytes in use, 24 more are accepted and 25 are refused.
  if (!add_checked(after, bytes.size()) || after > kQuotaBytes) return Err(kQuotaReached);
  const auto parent = files::parent_directory(destination);
  if (!parent) return Err(kNoParentDirectory);
  std::error_code ec;
  // Comes after the quota check, so a write refused there leaves no empty folders behind.
  fs::create_directories(*parent, ec);
  if (ec) return code_err(ec);
  return files::write_new_atomic(destination, bytes);
}

Status copy(const fs::path& data_directory, const fs::path& source, const fs::path& destination) {
  // The whole document is held in memory before it is written, and the limit bounds that.
  auto bytes = read_whole_file(source, kCopyLimit);
  if (!bytes.ok()) {
    if (bytes.error().refusal == FileRefusal::kTooLarge) return Err(kCopyTooLarge);
    return Err(std::move(bytes).error().message);
  }
  return write(data_directory, destination, *bytes);
}

}  // namespace kestro::context::materials_storage
