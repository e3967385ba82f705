/*
 * Decides whether an update archive may be installed by the version in its Info.plist.
 * verify_archive_version() has the framework extract the property list, refuses duplicate paths,
 * takes the version text out with libplist, tests that it parses and hands it to check() for
 * comparison with the release and the running application. read() offers the extraction alone,
 * with each failure already turned into text.
 */
#include "src/updater/archive_version.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "base/semver/semver.h"
#include "base/text/unicode.h"
#include "framework/addons/bundle_archive.h"
#include "src/telemetry/reporting.h"

namespace kestro::updater {

namespace archive_version {
namespace {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};

// The reader's failure in the words of this check.
std::string reader_failure(const framework::updater::ArchiveError& error) {
  using framework::updater::ArchiveFailure;
  // Failures of the container, the entry and the property list data get different prefixes before
  // the reader's message; a missing Info.plist has a fixed text without one.
  switch (error.code) {
    case ArchiveFailure::kUnreadable:
    case ArchiveFailure::kNotGzip:
    case ArchiveFailure::kDuplicateEntry:
      return std::string(kArchivePrefix) + error.message;
    case ArchiveFailure::kEntry:
      return std::string(kEntryPrefix) + error.message;
    case ArchiveFailure::kData:
      return std::string(kInfoPlistPrefix) + error.message;
    case ArchiveFailure::kNoInfoPlist:
      break;
  }
  return std::string(kInfoPlistNotFound);
}

// The version from the property list's bytes.
Result<std::string> version_from_plist(const std::string& bytes) {
  plist_t parsed = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
  // The outcome is judged by the node alone: null means the bytes did not parse. From here on the
  // whole tree is freed on every return.
  std::unique_ptr<void, PlistFree> root(parsed);
  if (!root) return Err(std::string(kInfoPlistPrefix) + std::string(kNotAPropertyList));
  if (plist_get_node_type(root.get()) != PLIST_DICT) return Err(kVersionKeyMissing);
  // The item belongs to the dictionary, so it is not freed separately and is valid only while
  // `root` lives. The key goes through a std::string because the C call needs a terminated string.
  plist_t value = plist_dict_get_item(root.get(), std::string(kVersionKey).c_str());
  if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) {
    return Err(kVersionKeyMissing);
  }
  char* text = nullptr;
  plist_get_string_val(value, &text);
  if (text == nullptr) return Err(kVersionKeyMissing);
  std::string version(text);
  // libplist hands out its own allocation, which is released once the text has been copied.
  std::free(text);
  return version;
}

// The version from what the reader found, or its failure in the words of this check.
Result<std::string> version_from(const Result<std::string, framework::updater::ArchiveError>& contents) {
  if (!contents.ok()) return Err(reader_failure(contents.error()));
  return version_from_plist(*contents);
}

}  // namespace

Result<std::string> read(std::span<const std::uint8_t> bytes) {
  return version_from(framework::updater::read_info_plist(bytes, kInfoPlistReadLimit));
}

Result<std::string> readable(Result<std::string> version) {
  if (!version) return version;
  // Trimming serves the test only: " 1.5.0 " passes and is returned with its spaces, so check()
  // trims again.
  if (!semver::Version::parse(text::trim(*version))) {
    return Err(std::string(kUnparsableVersionPrefix) + *version);
  }
  return version;
}

Result<void, VersionError> check(const Result<std::string>& archive, std::string_view release,
                                 std::string_view running) {
  if (!archive) return {};
  const Result<semver::Version> archive_version = semver::Version::parse(text::trim(*archive));
  const Result<semver::Version> release_version = semver::Version::parse(text::trim(release));
  const Result<semver::Version> running_version = semver::Version::parse(text::trim(running));
  if (!archive_version || !release_version || !running_version) return {};

  // Tested before the age: with release 1.5.0 and 1.4.0 running, an archive of 1.4.0 is refused as
  // a mismatch, although it is not newer either. The parsed versions are compared, while the
  // messages quote the texts as given.
  if (*archive_version != *release_version) {
    return Err(VersionError{VersionRefusal::kMismatch,
                            std::string(kVersionMismatch) + ": the archive is " + *archive +
                                ", the release is " + std::string(release)});
  }
  // Strictly newer: if archive, release and running version are all 1.5.0, the archive is refused
  // as kNotNewer.
  if (*archive_version > *running_version) return {};
  return Err(VersionError{VersionRefusal::kNotNewer,
                          std::string(kVersionNotNewer) + ": the archive is " + *archive +
                              ", this app is " + std::string(running)});
}

}  // namespace archive_version

Result<void, VersionError> verify_archive_version(std::span<const std::uint8_t> bytes,
                                                  std::string_view release_version,
                                                  std::string_view running_version) {
  // Calls the reader directly instead of read(), because the test for duplicates needs the error
  // code, which read() reduces to text.
  const auto contents = framework::updater::read_info_plist(bytes, archive_version::kInfoPlistReadLimit);
  if (!contents.ok() && contents.error().code == framework::updater::ArchiveFailure::kDuplicateEntry) {
    return Err(VersionError{VersionRefusal::kAmbiguous, std::string(archive_version::kVersionAmbiguous) +
                                                           ": the archive holds " + contents.error().message});
  }
  Result<std::string> version = archive_version::readable(archive_version::version_from(contents));
  if (!version) {
    // check() would accept an unreadable version as well, but silently; leaving here sends the
    // reason first.
    telemetry::report(kReportOperation, archive_version::kVersionUnreadable,
                      json::Value{{"reason", version.error()}});
    return {};
  }
  return archive_version::check(version, release_version, running_version);
}

}  // namespace kestro::updater
