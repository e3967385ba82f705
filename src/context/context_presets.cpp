/*
 * Builds the unique names of presets and swap folders and takes the latter apart again.
 * temporary_sibling puts a folder's name and the swap kind in front of a unique name, and
 * swap_sibling finds both by the text between them. That text is spelled out separately in
 * swap_sibling, so it must change together with kSwapPrefix and the way temporary_sibling joins
 * its parts.
 */
#include "src/context/context_presets.h"

#include <unistd.h>

#include <array>
#include <chrono>

#include "base/text/utf8.h"

namespace kestro::context::context_presets {

// Process 42 at 1000 ns with a fresh sequence gives "preset-42-1000-0" for the prefix "preset";
// the next call ends in "-1" even if the clock stands still.
std::string unique_name(std::string_view prefix, NameSequence& names, const time::Clock& clock) {
  const std::int64_t ns = clock.wall().time_since_epoch().count();
  const std::uint64_t nanoseconds = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  const std::uint64_t sequence = names.next();
  std::string name(prefix);
  name += '-';
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(nanoseconds);
  name += '-';
  name += std::to_string(sequence);
  return name;
}

Status validate_preset_id(std::string_view id) {
  constexpr std::string_view kStart = "preset-";
  bool valid = id.size() >= 7 && id.size() <= 64 && id.starts_with(kStart);
  for (char c : id) {
    if (!valid) break;
    valid = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  }
  if (!valid) return Err(kInvalidPresetId);
  return {};
}

std::string_view swap_kind_name(SwapKind kind) {
  switch (kind) {
    case SwapKind::kStaged: return "staged";
    case SwapKind::kBackup: return "backup";
    case SwapKind::kDeleted: return "deleted";
  }
  return "staged";
}

Result<std::filesystem::path> temporary_sibling(const std::filesystem::path& live, SwapKind kind, NameSequence& names,
                                                const time::Clock& clock) {
  // A trailing separator names the same folder: look at the path without it.
  std::filesystem::path path = live;
  // "/data/p1/" has an empty last component and becomes "/data/p1", which ends the loop. "/" has
  // no relative part, so it skips the loop and is refused below.
  while (!path.empty() && !path.has_filename() && path.has_relative_path()) {
    path = path.parent_path();
  }
  if (!path.has_relative_path()) return Err(kNoParentDirectory);
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    return Err(kNoFileName);
  }
  std::string sibling = ".";
  sibling += name;
  sibling += '-';
  sibling += swap_kind_name(kind);
  sibling += '-';
  sibling += unique_name(kSwapPrefix, names, clock);
  return path.parent_path() / sibling;
}

std::optional<SwapSibling> swap_sibling(std::string_view file_name) {
  if (!file_name.starts_with('.')) return std::nullopt;
  const std::string_view rest = file_name.substr(1);
  constexpr std::array<SwapKind, 3> kOrder = {SwapKind::kBackup, SwapKind::kStaged, SwapKind::kDeleted};
  for (SwapKind kind : kOrder) {
    std::string marker = "-";
    marker += swap_kind_name(kind);
    marker += "-swap-";
    // ".p1-backup-swap-42-1000-0" gives the name "p1" and the kind kBackup; the process, time and
    // sequence after the marker are not checked.
    const std::size_t at = rest.find(marker);
    if (at != std::string_view::npos) return SwapSibling{std::string(rest.substr(0, at)), kind};
  }
  return std::nullopt;
}

}  // namespace kestro::context::context_presets
