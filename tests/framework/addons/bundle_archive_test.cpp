// The update-archive reader: which entry is the bundle's Info.plist, archives that name a path
// twice, and the code of each way a stream fails, on archives built in memory.
#include "framework/addons/bundle_archive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/framework/addons/test_archive.h"

namespace kestro::framework::updater {
namespace {

using tar_fixture::make_tar;
using tar_fixture::tar_directory;
using tar_fixture::tar_file;
using tar_fixture::tar_hardlink;
using tar_fixture::tar_symlink;
using tar_fixture::TarEntry;

// Larger than every plist text used here except the 100 characters of the "cut at the limit" case,
// which must come back as the first 64 without an error.
constexpr std::size_t kPlistLimit = 64;

// The file must be a regular one at exactly <one directory>/Contents/Info.plist, matched with
// case. The path is normalised first, so "./Kestro//Contents/./Info.plist" has the right depth,
// while "Contents/Info.plist" is one level short. Links and directories of that name are passed
// over and the search goes on: after the symlink in Kestro, the file in K2 is the one read.
TEST(BundleArchive, FindsTheInfoPlistOfTheBundleOnly) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::optional<std::string> contents;  // none: kNoInfoPlist
  };
  const Case cases[] = {
      {"below the top directory", {tar_directory("Kestro/"), tar_file("Kestro/Contents/Info.plist", "plist")},
       "plist"},
      {"spelled with dots and doubled slashes", {tar_file("./Kestro//Contents/./Info.plist", "plist")}, "plist"},
      {"the first of two", {tar_file("A/Contents/Info.plist", "first"), tar_file("B/Contents/Info.plist", "second")},
       "first"},
      {"cut at the limit", {tar_file("Kestro/Contents/Info.plist", std::string(100, 'x'))},
       std::string(kPlistLimit, 'x')},
      {"after a link of that name",
       {tar_symlink("Kestro/Contents/Info.plist", "Other.plist"), tar_file("K2/Contents/Info.plist", "real")},
       "real"},
      {"at the top", {tar_file("Contents/Info.plist", "plist")}, std::nullopt},
      {"one level too deep", {tar_file("Kestro/Sub/Contents/Info.plist", "plist")}, std::nullopt},
      {"a different name", {tar_file("Kestro/Contents/info.plist", "plist")}, std::nullopt},
      {"only a hard link",
       {tar_file("Kestro/Other.plist", "plist"), tar_hardlink("Kestro/Contents/Info.plist", "Kestro/Other.plist")},
       std::nullopt},
      {"a directory", {tar_directory("Kestro/Contents/Info.plist/")}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> archive = make_tar(c.entries);
    // Stops on an archive that was not built, so that the checks below judge the reader and not
    // the fixture.
    ASSERT_FALSE(archive.empty());
    const auto read = read_info_plist(archive, kPlistLimit);
    if (c.contents) {
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_EQ(*read, *c.contents);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().code, ArchiveFailure::kNoInfoPlist);
      EXPECT_EQ(read.error().message, "Info.plist not found");
    }
  }
}

// Finding the Info.plist must not end the scan: in the case of the program file named twice, the
// duplicate comes after a plist that is already complete. Paths are compared in normalised form
// and whatever the entry's type, so a link and a file collide, and so do "Kestro/" and "Kestro".
// "./" normalises to nothing and may repeat.
TEST(BundleArchive, RefusesAnArchiveThatNamesAPathTwice) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    // Given in the normalised spelling, because that is what the error message carries even when
    // the second entry was spelled differently.
    std::optional<std::string> duplicate;  // the path named twice; none: the Info.plist is read
  };
  const Case cases[] = {
      {"two Info.plist files",
       {tar_file("Kestro/Contents/Info.plist", "9.9.9"), tar_file("Kestro/Contents/Info.plist", "0.0.1")},
       "Kestro/Contents/Info.plist"},
      {"spelled another way",
       {tar_file("Kestro/Contents/Info.plist", "9.9.9"), tar_file("./Kestro//Contents/./Info.plist", "0.0.1")},
       "Kestro/Contents/Info.plist"},
      {"a link, then a file",
       {tar_symlink("Kestro/Contents/Info.plist", "Other.plist"), tar_file("Kestro/Contents/Info.plist", "p")},
       "Kestro/Contents/Info.plist"},
      {"another path, after the Info.plist",
       {tar_file("Kestro/Contents/Info.plist", "p"), tar_file("Kestro/Contents/bin/kestro", "a"),
        tar_file("Kestro/Contents/bin/kestro", "b")},
       "Kestro/Contents/bin/kestro"},
      {"a directory twice",
       {tar_directory("Kestro/"), tar_directory("Kestro"), tar_file("Kestro/Contents/Info.plist", "p")},
       "Kestro"},
      {"the root twice is no path",
       {tar_directory("./"), tar_directory("./"), tar_file("Kestro/Contents/Info.plist", "p")},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> archive = make_tar(c.entries);
    ASSERT_FALSE(archive.empty());
    const auto read = read_info_plist(archive, kPlistLimit);
    // The case without a duplicate must still yield its plist, whose content is "p".
    if (!c.duplicate) {
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_EQ(*read, "p");
      continue;
    }
    ASSERT_FALSE(read.ok()) << *read;
    EXPECT_EQ(read.error().code, ArchiveFailure::kDuplicateEntry);
    EXPECT_EQ(read.error().message, "two entries for one path: " + *c.duplicate);
  }
}

// Bytes that do not compress.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  // A fixed, nonzero start for the xorshift steps below: the bytes are the same on each run, and a
  // state of zero would stay zero for good. The 32-bit type matters too, since the left shifts
  // rely on dropping the high bits.
  std::uint32_t state = 2463534242u;
  for (char& c : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state);
  }
  return out;
}

// A caller can tell by the code whether the data was no archive, a tar without gzip, or a stream
// that broke at an entry. The plain tar holds a valid Info.plist and is still refused.
TEST(BundleArchive, TellsWhereAStreamFails) {
  // The stream opens and the first header reads; it ends inside the first entry's data.
  const std::vector<std::uint8_t> whole = make_tar(
      {tar_file("Kestro/Contents/bin/kestro", noise(400'000)), tar_file("Kestro/Contents/Info.plist", "p")});
  // The noise hardly shrinks, so the compressed archive stays near 400,000 bytes and three fifths
  // of it is about 240,000, well inside the first entry. With compressible data the cut could fall
  // elsewhere.
  const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + whole.size() * 3 / 5);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ArchiveFailure code;
  };
  const Case cases[] = {
      {"nothing", {}, ArchiveFailure::kUnreadable},
      {"no archive at all", std::vector<std::uint8_t>(1000, 0x42), ArchiveFailure::kUnreadable},
      {"tar without gzip", make_tar({tar_file("Kestro/Contents/Info.plist", "p")}, false), ArchiveFailure::kNotGzip},
      {"cut short", cut, ArchiveFailure::kEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_info_plist(c.bytes, kPlistLimit);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code, c.code) << read.error().message;
    // The text is only required to exist; the code is what this test pins down.
    EXPECT_FALSE(read.error().message.empty());
  }
}

}  // namespace
}  // namespace kestro::framework::updater
