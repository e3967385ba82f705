// The application version inside an update archive: a gzip-compressed tar stream of the
// application bundle whose "<top>/Contents/Info.plist" property list carries the version under
// "CFBundleShortVersionString".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/core/coded_error.h"
#include "base/core/result.h"
#include "src/updater/errors.h"

namespace kestro::updater {

namespace archive_version {

// How much of Info.plist is read at most.
inline constexpr std::size_t kInfoPlistReadLimit = 1'048'576;
// The property list key that holds the bundle version.
inline constexpr std::string_view kVersionKey = "CFBundleShortVersionString";

// The bundle version string from the archive's Info.plist, or "archive: …", "entry: …",
// "Info.plist: …", "Info.plist not found", "CFBundleShortVersionString missing". The archive is
// read to its end: one that names a path twice gives "archive: two entries for one path: …".
Result<std::string> read(std::span<const std::uint8_t> bytes);

// The version if, trimmed of white space, it is a semantic version; else "unparsable version: "
// followed by the text as read. Errors pass through.
Result<std::string> readable(Result<std::string> version);

}  // namespace archive_version

// Why an archive's version is refused.
enum class VersionRefusal {
  kMismatch,  // the archive's version is not the release's
  kNotNewer,  // the archive's version is not newer than the running one
  // The archive names one path twice: the version read from the first Info.plist need not be the
  // one that unpacking, where the last entry wins, would install.
  kAmbiguous,
};
using VersionError = CodedError<VersionRefusal>;

namespace archive_version {

// Compares the readable archive version with the release and the running version: a version
// that does not parse skips the comparison; kMismatch ("UPDATE_VERSION_MISMATCH: …") or kNotNewer
// ("UPDATE_VERSION_NOT_NEWER: …") otherwise.
Result<void, VersionError> check(const Result<std::string>& archive, std::string_view release,
                                 std::string_view running);

}  // namespace archive_version

// Reads and checks the archive's version: an unreadable version is reported as
// "UPDATE_VERSION_UNREADABLE" and accepted; a mismatch or a version not newer fails, and so does an
// archive that names one path twice (kAmbiguous, "UPDATE_VERSION_AMBIGUOUS: the archive holds two
// entries for one path: <path>"), whatever the versions.
Result<void, VersionError> verify_archive_version(std::span<const std::uint8_t> bytes,
                                                  std::string_view release_version,
                                                  std::string_view running_version);

}  // namespace kestro::updater
