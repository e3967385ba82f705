// Installing an update archive over the application bundle.
//
// An installed copy that can update itself is a bundle directory laid out as
//   <bundle>/Contents/Info.plist        the property list that carries the version
//   <bundle>/Contents/bin/kestro        the executable
//   <bundle>/Contents/...               everything else the program ships
// and an update archive is a gzip-compressed tar stream of such a directory (its one top-level
// directory is the bundle). A copy installed elsewhere, for example by the system's package
// manager, is updated by that package manager and cannot replace itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/core/result.h"

namespace kestro::framework::updater {

// The bundle of the running executable, or an error when the executable does not sit at
// "<bundle>/Contents/bin/<name>" below a bundle with "Contents/Info.plist".
Result<std::filesystem::path> current_bundle();

// The executable inside `bundle` that a restart starts.
std::filesystem::path bundle_executable(const std::filesystem::path& bundle);

// Unpacks the archive beside `bundle` (in the same directory, so the swap is a rename), checks it
// holds exactly one top-level directory with "Contents/Info.plist", flushes its files and folders
// to disk, then exchanges it with `bundle` in one step, flushes the bundle's directory and removes
// the old tree. Entries with absolute paths, ".." components, links that leave the tree or device
// files are refused, and so is an archive with two entries for one path (see ArchiveReader). On
// any failure `bundle` is unchanged.
Status install_bundle(std::span<const std::uint8_t> archive, const std::filesystem::path& bundle);

namespace detail {

// Puts the directory `fresh` in the place of `bundle`: one exchange when `try_exchange` and the
// file system supports it (the old tree is then at `fresh`), else `bundle` is renamed to `aside`
// and `fresh` to `bundle`, with `aside` renamed back when the second rename fails. All three
// paths are on the same file system.
Status swap_into_place(const std::filesystem::path& fresh, const std::filesystem::path& bundle,
                       const std::filesystem::path& aside, bool try_exchange);

}  // namespace detail

}  // namespace kestro::framework::updater
