// Reading an update archive: a gzip-compressed tar stream of an application bundle, held in
// memory (the bundle's layout is described in bundle_install.h). Installing an update and reading
// the version an update carries both go through this one reader.
//
//   auto reader = KESTRO_TRY(ArchiveReader::open(bytes));
//   while (archive_entry* entry = KESTRO_TRY(reader.next_entry())) {
//     ... archive_entry_pathname(entry) ...; reader.next_block() or reader.read_data(limit)
//   }
//
// Failures carry a code for the caller to decide on and libarchive's text (or the reader's own);
// each caller words them for its readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/core/coded_error.h"
#include "base/core/result.h"

struct archive;
struct archive_entry;

namespace kestro::framework::updater {

// The names of the bundle's layout that archives and installed copies share.
inline constexpr std::string_view kBundleContents = "Contents";
inline constexpr std::string_view kBundleInfoPlist = "Info.plist";

// A path's components without empty and "." ones: "./Kestro//Contents/" gives Kestro, Contents.
std::vector<std::string_view> path_components(std::string_view path);

// True when `path` is "<bundle>/Contents/Info.plist", compared component by component.
bool is_bundle_info_plist(std::string_view path);

enum class ArchiveFailure {
  kUnreadable,      // the stream could not be opened, or there was no memory for a reader
  kNotGzip,         // the stream is not gzip-compressed
  kEntry,           // an entry's header could not be read
  kData,            // an entry's data could not be read
  kNoInfoPlist,     // (read_info_plist) no entry is the bundle's Info.plist
  kDuplicateEntry,  // a second entry for a path that an earlier entry named
};
using ArchiveError = CodedError<ArchiveFailure>;

// The texts of the reader's own failures.
inline constexpr std::string_view kReaderOutOfMemory = "out of memory";
inline constexpr std::string_view kReaderNotGzip = "not a gzip stream";
inline constexpr std::string_view kReaderNoInfoPlist = "Info.plist not found";
// Followed by the path's components joined with single slashes.
inline constexpr std::string_view kReaderDuplicateEntry = "two entries for one path: ";

// Reads the entries of a gzip-compressed tar stream one after the other. The bytes must outlive
// the reader.
//
// An archive that names one path twice is refused (kDuplicateEntry) at the second entry: what is
// read from the first entry would not be what unpacking leaves behind, since the last one wins
// there. Paths are compared by their components (path_components), the way unpacking places
// them; entries whose path cannot be decoded or names only the archive's root ("./") do not
// count.
class ArchiveReader {
 public:
  static Result<ArchiveReader, ArchiveError> open(std::span<const std::uint8_t> bytes);

  ArchiveReader(ArchiveReader&&) noexcept = default;
  ArchiveReader& operator=(ArchiveReader&&) noexcept = default;
  ~ArchiveReader() = default;

  // The next entry's header, or nullptr after the last entry; valid until the next call.
  Result<archive_entry*, ArchiveError> next_entry();

  // A piece of the current entry's data and where it goes in the file.
  struct Block {
    const void* data = nullptr;
    std::size_t size = 0;
    std::int64_t offset = 0;
  };
  // The current entry's next block; nullopt at the end of its data.
  Result<std::optional<Block>, ArchiveError> next_block();

  // The current entry's data from its start, cut at `limit` bytes.
  Result<std::string, ArchiveError> read_data(std::size_t limit);

 private:
  struct Free {
    void operator()(archive* reader) const;
  };
  explicit ArchiveReader(std::unique_ptr<archive, Free> reader) : reader_(std::move(reader)) {}
  ArchiveError failure(ArchiveFailure code) const;

  std::unique_ptr<archive, Free> reader_;
  // The paths of the entries read so far, their components joined with single slashes.
  std::unordered_set<std::string> seen_;
};

// At most `limit` bytes of the bundle's Info.plist: the first entry that is a regular file (not a
// hard link) at "<bundle>/Contents/Info.plist". Fails with kNoInfoPlist when there is none. The
// archive is read to its end, so that one that names a path twice fails with kDuplicateEntry.
Result<std::string, ArchiveError> read_info_plist(std::span<const std::uint8_t> archive_bytes,
                                                  std::size_t limit);

}  // namespace kestro::framework::updater
