/*
 * Walks a gzip-compressed tar in memory through libarchive, one entry at a time. After open,
 * next_entry moves to a header, and next_block or read_data then consumes that entry's data, so
 * the order of calls matters. They share one libarchive handle, while next_entry also keeps a set
 * of paths to detect repeats. Both that check and the search for Info.plist split paths with
 * path_components. read_info_plist runs the whole sequence itself.
 */
#include "framework/addons/bundle_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>

namespace kestro::framework::updater {

// The views point into the caller's characters, which must outlive them. A ".." is kept as a
// component, so callers that must refuse it have to look for it.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

bool is_bundle_info_plist(std::string_view path) {
  const std::vector<std::string_view> parts = path_components(path);
  // Exactly three components: "./Kestro//Contents/Info.plist" matches, while "Contents/Info.plist"
  // with two and "a/Kestro/Contents/Info.plist" with four do not.
  return parts.size() == 3 && parts[1] == kBundleContents && parts[2] == kBundleInfoPlist;
}

namespace {

// The one spelling of every path that path_components reads alike: its components joined with
// single slashes ("./Kestro//Contents/" gives "Kestro/Contents").
std::string normalized_path(std::string_view path) {
  std::string joined;
  for (std::string_view part : path_components(path)) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

}  // namespace

void ArchiveReader::Free::operator()(archive* reader) const { archive_read_free(reader); }

ArchiveError ArchiveReader::failure(ArchiveFailure code) const {
  const char* text = archive_error_string(reader_.get());
  return ArchiveError{code, text != nullptr ? text : "unknown error"};
}

Result<ArchiveReader, ArchiveError> ArchiveReader::open(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<archive, Free> handle(archive_read_new());
  if (!handle) return Err(ArchiveError{ArchiveFailure::kUnreadable, std::string(kReaderOutOfMemory)});
  // Wrapped before any setup, so that failure() can be used and every early return frees the
  // handle.
  ArchiveReader reader(std::move(handle));
  archive_read_support_filter_gzip(reader.reader_.get());
  archive_read_support_format_tar(reader.reader_.get());
  if (archive_read_open_memory(reader.reader_.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Err(reader.failure(ArchiveFailure::kUnreadable));
  }
  // A plain tar also opens without error, since libarchive passes uncompressed bytes through, so
  // gzip has to be checked for separately.
  if (archive_filter_code(reader.reader_.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return Err(ArchiveError{ArchiveFailure::kNotGzip, std::string(kReaderNotGzip)});
  }
  return reader;
}

Result<archive_entry*, ArchiveError> ArchiveReader::next_entry() {
  archive_entry* entry = nullptr;
  const int status = archive_read_next_header(reader_.get(), &entry);
  if (status == ARCHIVE_EOF) return static_cast<archive_entry*>(nullptr);
  // libarchive's codes fall with severity (warn -20, failed -25, fatal -30), so an entry that only
  // drew a warning is still returned.
  if (status < ARCHIVE_WARN) return Err(failure(ArchiveFailure::kEntry));
  if (const char* path = archive_entry_pathname(entry); path != nullptr) {
    std::string normalized = normalized_path(path);
    // insert both records the path and reports a repeat: after "Kestro/a", an entry "./Kestro//a"
    // fails. An empty result is the root, which may recur.
    if (!normalized.empty() && !seen_.insert(normalized).second) {
      return Err(ArchiveError{ArchiveFailure::kDuplicateEntry,
                              std::string(kReaderDuplicateEntry) + normalized});
    }
  }
  return entry;
}

// The data stays in libarchive's buffer and is valid only until the next read. Offsets can skip
// holes in a sparse file, so write at the offset instead of appending.
Result<std::optional<ArchiveReader::Block>, ArchiveError> ArchiveReader::next_block() {
  Block block;
  size_t size = 0;
  la_int64_t offset = 0;
  const int status = archive_read_data_block(reader_.get(), &block.data, &size, &offset);
  if (status == ARCHIVE_EOF) return std::optional<Block>();
  if (status < ARCHIVE_WARN) return Err(failure(ArchiveFailure::kData));
  block.size = size;
  block.offset = offset;
  return std::optional<Block>(block);
}

Result<std::string, ArchiveError> ArchiveReader::read_data(std::size_t limit) {
  std::string contents;
  char buffer[16 * 1024];
  while (contents.size() < limit) {
    // With a limit of 20000, a full first read of 16384 bytes leaves 3616 to ask for. Longer data
    // is cut without an error.
    const std::size_t want = std::min(sizeof buffer, limit - contents.size());
    const la_ssize_t got = archive_read_data(reader_.get(), buffer, want);
    if (got < 0) return Err(failure(ArchiveFailure::kData));
    if (got == 0) break;
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  return contents;
}

Result<std::string, ArchiveError> read_info_plist(std::span<const std::uint8_t> archive_bytes,
                                                  std::size_t limit) {
  ArchiveReader reader = KESTRO_TRY(ArchiveReader::open(archive_bytes));
  std::optional<std::string> contents;
  while (archive_entry* entry = KESTRO_TRY(reader.next_entry())) {
    if (contents) continue;  // read on: a later entry may name a path twice
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr) continue;  // a path that cannot be decoded
    // A hard link can carry the regular file type, so the type alone would not rule it out.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      continue;
    }
    if (is_bundle_info_plist(path)) contents = KESTRO_TRY(reader.read_data(limit));
  }
  // This asks whether an entry was found, not whether it held text: an empty Info.plist gives an
  // empty string.
  if (!contents) return Err(ArchiveError{ArchiveFailure::kNoInfoPlist, std::string(kReaderNoInfoPlist)});
  return std::move(*contents);
}

}  // namespace kestro::framework::updater
