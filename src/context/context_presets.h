// Names shared by presets, the documents copied into them and the hidden folders of an
// interrupted documents-folder swap: one scheme that never repeats a name of one NameSequence and
// that can be recognised again after a crash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "base/time/clock.h"
#include "src/context/errors.h"

namespace kestro::context::context_presets {

// Prefixes of the unique names in use.
inline constexpr std::string_view kPresetPrefix = "preset";
inline constexpr std::string_view kMaterialPrefix = "material";
inline constexpr std::string_view kSwapPrefix = "swap";

// Where unique names take their last part from: 0, 1, 2, ... from its creation. The context
// component owns the one of the application's data directory and uses it only on its sequence
// (see ContextPresetsStore); not safe to share between threads.
class NameSequence {
 public:
  std::uint64_t next() { return next_++; }

 private:
  std::uint64_t next_ = 0;
};

// "<prefix>-<pid>-<Unix time in ns>-<sequence>". The time is 0 when the clock reads before the
// epoch; the number from `names` makes two names differ even within one nanosecond.
std::string unique_name(std::string_view prefix, NameSequence& names, const time::Clock& clock = time::system_clock());

// 7 to 64 bytes, starting with "preset-", only ASCII letters, digits and "-".
Status validate_preset_id(std::string_view id);

// The three kinds of hidden sibling a documents-folder swap leaves beside a preset's folder.
enum class SwapKind { kStaged, kBackup, kDeleted };

std::string_view swap_kind_name(SwapKind kind);

// ".<folder name>-<kind>-swap-<pid>-<ns>-<sequence>" beside `live`, not created yet.
Result<std::filesystem::path> temporary_sibling(const std::filesystem::path& live, SwapKind kind, NameSequence& names,
                                                const time::Clock& clock = time::system_clock());

struct SwapSibling {
  std::string preset_name;  // may be empty
  SwapKind kind;
  bool operator==(const SwapSibling&) const = default;
};

// The preset folder name and kind when `file_name` is a hidden sibling name. The markers are
// looked for in the order backup, staged, deleted; the first that occurs decides.
std::optional<SwapSibling> swap_sibling(std::string_view file_name);

}  // namespace kestro::context::context_presets
