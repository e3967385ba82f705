// The document store: every new document file of a project or a context preset is written here,
// under the application data directory, within one quota for all of them.
//
//   <data>/project-materials/<projectId>/<localFileName>
//   <data>/context-preset-materials/<presetId>/<localFileName>
//
// All regular files below both folders together may take at most 1 GiB. Hidden backup and
// deleted copies that an interrupted preset folder swap leaves beside a preset's folder are
// waiting to be cleaned up and do not count; a staged copy does. Every write runs on the context
// sequence, like every preset folder swap: the measurement and the write are one step, so two
// uploads cannot both pass the check and together exceed the limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/core/result.h"
#include "src/context/errors.h"

namespace kestro::context::materials_storage {

inline constexpr std::string_view kProjectRoot = "project-materials";
inline constexpr std::string_view kPresetRoot = "context-preset-materials";

// Bytes all stored documents may take together; exactly this much is allowed.
inline constexpr std::uint64_t kQuotaBytes = 1'073'741'824;
// The largest document `copy` takes: the documents of one context together.
inline constexpr std::uint64_t kCopyLimit = 26'214'400;

// Writes a new file at `destination`, which must lie below one of the two folders of
// `data_directory` and must not exist yet. Checks the destination, measures both folders, refuses
// a write past the quota, creates the missing parent folders and writes the file crash-safely,
// never replacing anything.
Status write(const std::filesystem::path& data_directory, const std::filesystem::path& destination,
             std::string_view bytes);

// Reads a stored document (at most kCopyLimit bytes) and writes its bytes to `destination`
// through `write`.
Status copy(const std::filesystem::path& data_directory, const std::filesystem::path& source,
            const std::filesystem::path& destination);

// The total length of the regular files at and below `path`, without following symbolic links: 0
// when nothing is there. A symbolic link anywhere, or an entry that is neither a file nor a folder,
// is refused; a total past 64 bits counts as over the quota.
Result<std::uint64_t> size(const std::filesystem::path& path);

}  // namespace kestro::context::materials_storage
