#include "src/updater/archive_version.h"

#include <archive.h>
#include <archive_entry.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/semver/semver.h"
#include "base/text/unicode.h"
#include "src/telemetry/reporting.h"

namespace kestro::updater {

namespace archive_version {
namespace {

struct ArchiveFree {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};

std::string reader_text(archive* reader) {
  const char* text = archive_error_string(reader);
  return text != nullptr ? text : "unknown error";
}

// True when `path` is "<bundle>/Contents/Info.plist", compared component by component (empty
// and "." components do not count).
bool is_info_plist_path(std::string_view path) {
  std::vector<std::string_view> components;
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (!component.empty() && component != ".") components.push_back(component);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return components.size() == 3 && components[1] == "Contents" && components[2] == "Info.plist";
}

// The version from the property list's bytes.
Result<std::string> version_from_plist(const std::vector<char>& bytes) {
  plist_t parsed = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
  std::unique_ptr<void, PlistFree> root(parsed);
  if (!root) return Err(std::string(kInfoPlistPrefix) + "not a valid property list");
  if (plist_get_node_type(root.get()) != PLIST_DICT) return Err(std::string(kVersionKeyMissing));
  plist_t value = plist_dict_get_item(root.get(), std::string(kVersionKey).c_str());
  if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) {
    return Err(std::string(kVersionKeyMissing));
  }
  char* text = nullptr;
  plist_get_string_val(value, &text);
  if (text == nullptr) return Err(std::string(kVersionKeyMissing));
  std::string version(text);
  std::free(text);
  return version;
}

}  // namespace

Result<std::string> macos_archive(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  if (!reader) return Err(std::string(kArchivePrefix) + "out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Err(std::string(kArchivePrefix) + reader_text(reader.get()));
  }
  if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return Err(std::string(kArchivePrefix) + "not a gzip stream");
  }

  while (true) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return Err(std::string(kInfoPlistNotFound));
    if (status < ARCHIVE_WARN) return Err(std::string(kEntryPrefix) + reader_text(reader.get()));

    const char* path = archive_entry_pathname(entry);
    if (path == nullptr) continue;  // a path that cannot be decoded
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      continue;
    }
    if (!is_info_plist_path(path)) continue;

    std::vector<char> contents;
    char buffer[16 * 1024];
    while (contents.size() < kInfoPlistReadLimit) {
      const std::size_t want = std::min(sizeof buffer, kInfoPlistReadLimit - contents.size());
      const la_ssize_t got = archive_read_data(reader.get(), buffer, want);
      if (got < 0) return Err(std::string(kInfoPlistPrefix) + reader_text(reader.get()));
      if (got == 0) break;
      contents.insert(contents.end(), buffer, buffer + got);
    }
    return version_from_plist(contents);
  }
}

Result<std::string> readable(Result<std::string> version) {
  if (!version) return version;
  if (!semver::Version::parse(text::trim(*version))) {
    return Err(std::string(kUnparsableVersionPrefix) + *version);
  }
  return version;
}

Status check(const Result<std::string>& archive, std::string_view release, std::string_view running) {
  if (!archive) return {};
  const Result<semver::Version> archive_version = semver::Version::parse(text::trim(*archive));
  const Result<semver::Version> release_version = semver::Version::parse(text::trim(release));
  const Result<semver::Version> running_version = semver::Version::parse(text::trim(running));
  if (!archive_version || !release_version || !running_version) return {};

  if (*archive_version != *release_version) {
    return Err(std::string(kVersionMismatch) + ": the archive is " + *archive + ", the release is " +
               std::string(release));
  }
  if (*archive_version > *running_version) return {};
  return Err(std::string(kVersionNotNewer) + ": the archive is " + *archive + ", this app is " +
             std::string(running));
}

}  // namespace archive_version

Status verify_archive_version(std::span<const std::uint8_t> bytes, std::string_view release_version,
                              std::string_view running_version) {
  Result<std::string> version = archive_version::readable(archive_version::macos_archive(bytes));
  if (!version) {
    telemetry::report(archive_version::kReportOperation, archive_version::kVersionUnreadable,
                      json::Value{{"reason", version.error()}});
    return {};
  }
  return archive_version::check(version, release_version, running_version);
}

}  // namespace kestro::updater
