/*
 * Packs small application bundles into gzip-compressed tar archives in memory and checks what the
 * updater makes of the version inside them. The helpers at the top write property lists and bundle
 * entries. The tests then follow one chain: reading the version text out of the archive, accepting
 * it only if it is a semantic version, comparing it with the offered release and the running app,
 * and finally the combined call that also reports to telemetry. A version that cannot be read does
 * not refuse the update but leaves one error event, while a version that is wrong, too old or
 * ambiguous refuses it.
 */
#include "src/updater/archive_version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/telemetry/recording_client.h"
#include "tests/framework/addons/test_archive.h"
#include "tests/support/build_paths.h"

namespace kestro::updater {
namespace {

using tar_fixture::make_tar;
using tar_fixture::tar_directory;
using tar_fixture::tar_file;
using tar_fixture::tar_symlink;
using tar_fixture::TarEntry;

// An XML property list whose top-level dictionary holds `body`.
std::string xml_plist(const std::string& top) {
  // `top` is the whole top-level element with its tags, pasted in unescaped. That lets a case pass
  // an array, an empty dictionary, or the unclosed "<dict>" that padded_plist cuts and continues
  // itself.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         top + "\n</plist>\n";
}

// The version is pasted in as given, so white space around it survives into the file.
// CFBundleVersion holds 999 as a decoy: a reader that picked the wrong key would return that
// number. The nested array and dictionary come before the version key, so the reader also has to
// step over containers to reach it.
std::string info_plist(const std::string& version) {
  return xml_plist(
      "<dict>\n"
      "  <key>CFBundleIdentifier</key><string>app.kestro.desktop</string>\n"
      "  <key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key>"
      "<array><string>kestro</string></array></dict></array>\n"
      "  <key>CFBundleShortVersionString</key><string>" +
      version +
      "</string>\n"
      "  <key>CFBundleVersion</key><string>999</string>\n"
      "</dict>");
}

// Made by archive_version/make-fixtures.sh; its version is "2.4.1".
std::string binary_info_plist() {
  // The path starts at the source directory, so the fixture is found whatever the working
  // directory of the test run is.
  std::ifstream file(
      std::string(test_support::source_dir()) + "/tests/src/updater/archive_version/Info.binary.plist",
      std::ios::binary);
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. If the file is
  // missing, the function goes on and returns an empty string, and the case that uses it fails
  // too.
  EXPECT_TRUE(file);
  // Stream buffer iterators take the raw bytes. Formatted reading would skip bytes that look like
  // white space and spoil a binary property list.
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A bundle as the release pipeline packs it, with `plist` at "Kestro/Contents/Info.plist".
std::vector<TarEntry> bundle_with(const std::string& plist) {
  // The order matters to ReadsTheBundleVersion, which inserts an entry at index 3, right after the
  // three directories. Keep the property list last, so that a reader has to pass other entries
  // before it finds the version.
  return {tar_directory("Kestro"), tar_directory("Kestro/Contents"),
          tar_directory("Kestro/Contents/bin"),
          tar_file("Kestro/Contents/bin/kestro", std::string(5000, 'x'), 0755),
          tar_file("Kestro/Contents/Info.plist", plist)};
}

// An XML property list of exactly `size` bytes whose version comes last, after white space.
std::string padded_plist(std::size_t size) {
  // With "<dict>" as content, the text ends in "<dict>\n</plist>\n". Cutting it at "\n</plist>"
  // leaves an open dictionary, to which the padding and the tail are added.
  const std::string head = xml_plist("<dict>");
  const std::string open = head.substr(0, head.find("\n</plist>"));
  // The tail is 74 bytes long. The case beyond the read limit is 80 bytes over 1,048,576, so
  // reading only up to the limit ends in the padding: neither the version nor the closing tags are
  // seen, and the text is no valid property list. A longer tail needs a larger excess than 80.
  const std::string tail =
      "<key>CFBundleShortVersionString</key><string>3.0.0</string></dict></plist>";
  // The padding fills exactly what head and tail leave over. `size` must be at least their sum,
  // because the subtraction is unsigned and would wrap to a huge count.
  return open + std::string(size - open.size() - tail.size(), ' ') + tail;
}

// Bytes that do not compress, from a fixed seed.
std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  // A fixed start value gives the same bytes on each run, so the compressed size, and with it the
  // place where the stream is cut, stays put.
  std::uint32_t state = 12345;
  for (char& b : bytes) {
    // The 32-bit state wraps on overflow, which is well defined for unsigned numbers. From 12345
    // the first step gives 87,628,868.
    state = state * 1664525u + 1013904223u;
    // Takes the top eight bits, since the low bits of such a generator repeat after short periods
    // and would compress. The first state, 87,628,868, gives the byte 5.
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Packs one archive per row and reads it back. The path rows together fix which entry counts: a
// regular file at exactly one directory, then "Contents/Info.plist", in that case, with a leading
// "./" ignored. Directories and symbolic links of that name do not count. The remaining rows cover
// the content: the key must sit in the top-level dictionary and hold a string.
TEST(ArchiveVersion, ReadsTheBundleVersion) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string expected;  // the version, or the error text
    bool ok;
  };
  std::vector<TarEntry> after_other_files = bundle_with(info_plist("1.2.3"));
  // Goes in before the real property list, one folder deeper under Resources. A reader that
  // matched on the file name alone would answer 9.9.9.
  after_other_files.insert(after_other_files.begin() + 3,
                           tar_file("Kestro/Contents/Resources/Info.plist", info_plist("9.9.9")));
  // The 3,000,000 bytes are more than the 1,048,576 allowed for the property list, which shows
  // that the limit does not apply to entries that are passed over. There are no directory entries
  // here either, so the reader cannot depend on them.
  const std::vector<TarEntry> large_before = {
      tar_file("Kestro/Contents/Resources/big.bin", std::string(3'000'000, 'z')),
      tar_file("Kestro/Contents/Info.plist", info_plist("1.0.1"))};
  // Unpacking keeps the last of two entries for one path; the first must not be taken for it.
  std::vector<TarEntry> two_plists = bundle_with(info_plist("9.9.9"));
  // Spelled differently on purpose: without the "." and the doubled slash it is the same path as
  // the first entry. The expected error names the path in that reduced form.
  two_plists.push_back(tar_file("./Kestro//Contents/Info.plist", info_plist("0.0.1")));

  const Case cases[] = {
      {"XML property list", bundle_with(info_plist("1.2.3")), "1.2.3", true},
      {"binary property list", bundle_with(binary_info_plist()), "2.4.1", true},
      {"version as written", bundle_with(info_plist(" 1.2.3-beta.1+7 ")), " 1.2.3-beta.1+7 ", true},
      {"other Info.plist files first", after_other_files, "1.2.3", true},
      {"after a large file", large_before, "1.0.1", true},
      {"leading ./ component", {tar_file("./Kestro/Contents/Info.plist", info_plist("1.0.0"))},
       "1.0.0", true},
      {"any bundle directory name", {tar_file("Other.app/Contents/Info.plist", info_plist("4.0.0"))},
       "4.0.0", true},
      {"read limit exactly", {tar_file("Kestro/Contents/Info.plist", padded_plist(1'048'576))},
       "3.0.0", true},
      {"beyond the read limit", {tar_file("Kestro/Contents/Info.plist", padded_plist(1'048'576 + 80))},
       "Info.plist: not a valid property list", false},
      {"no Info.plist", {tar_directory("Kestro"), tar_file("Kestro/Contents/bin/kestro", "x")},
       "Info.plist not found", false},
      {"two Info.plist entries", two_plists, "archive: two entries for one path: Kestro/Contents/Info.plist", false},
      {"empty archive", {}, "Info.plist not found", false},
      {"path deeper", {tar_file("Kestro/Sub/Contents/Info.plist", info_plist("1.0.0"))},
       "Info.plist not found", false},
      {"path shallower", {tar_file("Contents/Info.plist", info_plist("1.0.0"))},
       "Info.plist not found", false},
      {"different case", {tar_file("Kestro/contents/Info.plist", info_plist("1.0.0"))},
       "Info.plist not found", false},
      {"directory named Info.plist",
       {tar_directory("Kestro/Contents/Info.plist"),
        tar_file("Kestro/Contents/Info.plist/x", info_plist("1.0.0"))},
       "Info.plist not found", false},
      {"symbolic link named Info.plist",
       {tar_file("Kestro/Contents/Real.plist", info_plist("1.0.0")),
        tar_symlink("Kestro/Contents/Info.plist", "Real.plist")},
       "Info.plist not found", false},
      {"not a property list", bundle_with("version = 1.2.3"), "Info.plist: not a valid property list",
       false},
      {"empty file", bundle_with(""), "Info.plist: not a valid property list", false},
      {"top level not a dictionary", bundle_with(xml_plist("<array><string>1.0.0</string></array>")),
       "CFBundleShortVersionString missing", false},
      {"key missing",
       bundle_with(xml_plist("<dict><key>CFBundleVersion</key><string>1.0.0</string></dict>")),
       "CFBundleShortVersionString missing", false},
      {"value not a string",
       bundle_with(xml_plist("<dict><key>CFBundleShortVersionString</key><integer>1</integer></dict>")),
       "CFBundleShortVersionString missing", false},
      {"key only nested",
       bundle_with(xml_plist("<dict><key>Inner</key><dict><key>CFBundleShortVersionString</key>"
                             "<string>1.0.0</string></dict></dict>")),
       "CFBundleShortVersionString missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> archive = make_tar(c.entries);
    // The row without entries must still give bytes. It stands for a valid archive with nothing in
    // it, which is answered with "Info.plist not found"; zero bytes are a stream fault and belong
    // to the next test.
    ASSERT_FALSE(archive.empty());
    const Result<std::string> version = archive_version::read(archive);
    if (c.ok) {
      // Asserted before the value is read, as a failed result holds none. A failed ASSERT leaves
      // the whole test, so later rows do not run.
      ASSERT_TRUE(version.ok()) << version.error();
      EXPECT_EQ(*version, c.expected);
    } else {
      ASSERT_FALSE(version.ok()) << *version;
      EXPECT_EQ(version.error(), c.expected);
    }
  }
}

// The prefix of the error tells where reading failed: "archive: " for the stream or its structure,
// "entry: " for the data of an entry already begun. Mostly just the prefix is compared, because
// the rest is the reader's own text.
TEST(ArchiveVersion, ReportsStreamFaultsWithTheReaderText) {
  const std::vector<std::uint8_t> small = make_tar(bundle_with(info_plist("1.2.3")));
  std::vector<std::uint8_t> damaged = small;
  // Leaves 20 bytes at either end alone, more than the plain 10-byte gzip header and the 8-byte
  // trailer. The stream is thus still recognised as gzip and the fault lies in the compressed
  // data.
  for (std::size_t i = 20; i < damaged.size() - 20; ++i) damaged[i] ^= 0x5a;
  // The stream opens and the first entry's header reads; the stream ends inside its data.
  const std::vector<std::uint8_t> large = make_tar(
      {tar_file("Kestro/Contents/bin/kestro", noise(400'000)),
       tar_file("Kestro/Contents/Info.plist", info_plist("1.2.3"))});
  // Multiplies before dividing, as 3 / 5 alone would be 0 in integers. The noise keeps the
  // compressed stream near 400,000 bytes, so three fifths of it end at about 240,000, well inside
  // the first entry. Compressible data would not pin the cut there.
  const std::vector<std::uint8_t> cut(large.begin(), large.begin() + large.size() * 3 / 5);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* prefix;
  };
  const Case cases[] = {
      {"nothing", {}, "archive: "},
      {"not gzip", std::vector<std::uint8_t>(1000, 0x42), "archive: "},
      {"tar without gzip", make_tar(bundle_with(info_plist("1.2.3")), false),
       "archive: not a gzip stream"},
      {"compressed stream damaged", damaged, "archive: "},
      {"stream cut short", cut, "entry: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> version = archive_version::read(c.bytes);
    ASSERT_FALSE(version.ok()) << *version;
    EXPECT_TRUE(version.error().starts_with(c.prefix)) << version.error();
  }
}

// Takes the result of reading and passes on a version or an error. White space around the version
// is ignored for the decision but kept in the text returned, so " 1.2.3-rc.1+abc\n" comes back
// unchanged. " v1.2.3 " fails because of its "v", not its blanks. An error from reading goes
// through untouched.
TEST(ArchiveVersion, ReadableAcceptsOnlySemanticVersions) {
  struct Case {
    Result<std::string> input;
    std::optional<std::string> version;
    std::string error;
  };
  const Case cases[] = {
      {std::string("1.2.3"), "1.2.3", ""},
      {std::string(" 1.2.3-rc.1+abc\n"), " 1.2.3-rc.1+abc\n", ""},
      {std::string("1.2"), std::nullopt, "unparsable version: 1.2"},
      {std::string(" v1.2.3 "), std::nullopt, "unparsable version:  v1.2.3 "},
      {std::string(""), std::nullopt, "unparsable version: "},
      {Err("Info.plist not found"), std::nullopt, "Info.plist not found"},
  };
  for (const Case& c : cases) {
    const Result<std::string> result = archive_version::readable(c.input);
    if (c.version) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, *c.version);
    } else {
      ASSERT_FALSE(result.ok()) << *result;
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// Two questions are asked in a fixed order: does the archive match the release, and is it newer
// than the running app? Archive 1.0.0 with release 1.3.0 and running 1.1.0 fails both and reports
// the mismatch. Precedence is that of semantic versions: 1.2.0-rc.1 comes before 1.2.0-rc.2, and
// 1.2.0+b1 equals 1.2.0+b0, so it is not newer.
TEST(ArchiveVersion, CheckComparesWithTheReleaseAndTheRunningVersion) {
  struct Case {
    const char* archive;
    const char* release;
    const char* running;
    const char* error;  // empty: accepted
  };
  // The refusal's code follows from its text's first word.
  auto refusal_of = [](std::string_view text) {
    // Any text without the mismatch prefix counts as "not newer". A row with a third kind of
    // refusal would need its own branch here.
    return text.starts_with("UPDATE_VERSION_MISMATCH") ? VersionRefusal::kMismatch : VersionRefusal::kNotNewer;
  };
  const Case cases[] = {
      {"1.2.0", "1.2.0", "1.1.9", ""},
      {"2.0.0", "2.0.0", "1.9.9-beta.3", ""},
      {"1.2.0", "1.3.0", "1.1.0", "UPDATE_VERSION_MISMATCH: the archive is 1.2.0, the release is 1.3.0"},
      {"1.3.0-beta.1", "1.3.0", "1.1.0",
       "UPDATE_VERSION_MISMATCH: the archive is 1.3.0-beta.1, the release is 1.3.0"},
      // The mismatch is reported even when the archive is older than the running app.
      {"1.0.0", "1.3.0", "1.1.0", "UPDATE_VERSION_MISMATCH: the archive is 1.0.0, the release is 1.3.0"},
      {"1.2.0", "1.2.0", "1.2.0", "UPDATE_VERSION_NOT_NEWER: the archive is 1.2.0, this app is 1.2.0"},
      {"1.2.0", "1.2.0", "1.3.0", "UPDATE_VERSION_NOT_NEWER: the archive is 1.2.0, this app is 1.3.0"},
      {"1.2.0-rc.1", "1.2.0-rc.1", "1.2.0-rc.2",
       "UPDATE_VERSION_NOT_NEWER: the archive is 1.2.0-rc.1, this app is 1.2.0-rc.2"},
      // Build metadata does not count.
      {"1.2.0+build.5", "1.2.0+build.7", "1.1.0", ""},
      {"1.2.0+b1", "1.2.0", "1.2.0+b0", "UPDATE_VERSION_NOT_NEWER: the archive is 1.2.0+b1, this app is 1.2.0+b0"},
      // White space is trimmed for the comparison; the texts are quoted as received.
      {" 1.2.0\n", "\t1.2.0", "1.1.0 ", ""},
      {" 1.2.0\n", " 1.3.0", "1.1.0", "UPDATE_VERSION_MISMATCH: the archive is  1.2.0\n, the release is  1.3.0"},
      // A version that does not parse skips the comparison.
      {"1.2.0", "latest", "9.0.0", ""},
      {"1.2.0", "1.3.0", "dev", ""},
      {"banana", "1.3.0", "1.1.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + " / " + c.release + " / " + c.running);
    const auto result = archive_version::check(std::string(c.archive), c.release, c.running);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(result.ok()) << result.error().message;
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(result.error().code, refusal_of(c.error));
    }
  }
  // An unreadable version skips the comparison altogether: the release 1.0.0 is older than the
  // running 2.0.0 here, and the result is still an acceptance.
  EXPECT_TRUE(archive_version::check(Err("Info.plist not found"), "1.0.0", "2.0.0").ok());
}

// Runs the whole chain on real archives. The rows separate three outcomes: accepted in silence,
// refused with an error but no event, and accepted with one event that gives the reason. A
// repeated path refuses the archive even if it is not the property list, as the row with two
// executables shows.
TEST(ArchiveVersion, VerifyReportsAnUnreadableVersionAndAccepts) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> archive;
    const char* release;
    const char* running;
    const char* error;   // empty: accepted
    const char* reason;  // empty: nothing reported
  };
  const Case cases[] = {
      {"newer and matching", make_tar(bundle_with(info_plist("1.5.0"))), "1.5.0", "1.4.0", "", ""},
      {"mismatch", make_tar(bundle_with(info_plist("1.5.0"))), "1.6.0", "1.4.0",
       "UPDATE_VERSION_MISMATCH: the archive is 1.5.0, the release is 1.6.0", ""},
      {"not newer", make_tar(bundle_with(info_plist("1.4.0"))), "1.4.0", "1.4.0",
       "UPDATE_VERSION_NOT_NEWER: the archive is 1.4.0, this app is 1.4.0", ""},
      {"no Info.plist", make_tar({tar_file("Kestro/Contents/bin/kestro", "x", 0755)}), "1.5.0",
       "1.4.0", "", "Info.plist not found"},
      {"not a semantic version", make_tar(bundle_with(info_plist("1.5"))), "1.5.0", "1.4.0", "",
       "unparsable version: 1.5"},
      {"key missing", make_tar(bundle_with(xml_plist("<dict/>"))), "1.5.0", "1.4.0", "",
       "CFBundleShortVersionString missing"},
      // The first Info.plist says 9.9.9 and passes; unpacking would install the second.
      {"two Info.plist entries",
       make_tar({tar_file("Kestro/Contents/Info.plist", info_plist("9.9.9")),
                 tar_file("Kestro/Contents/bin/kestro", "x", 0755),
                 tar_file("Kestro/Contents/Info.plist", info_plist("0.0.1"))}),
       "9.9.9", "1.4.0",
       "UPDATE_VERSION_AMBIGUOUS: the archive holds two entries for one path: Kestro/Contents/Info.plist", ""},
      {"another path twice",
       make_tar({tar_file("Kestro/Contents/Info.plist", info_plist("1.5.0")),
                 tar_file("Kestro/Contents/bin/kestro", "x", 0755),
                 tar_file("Kestro/Contents/bin/kestro", "y", 0755)}),
       "1.5.0", "1.4.0",
       "UPDATE_VERSION_AMBIGUOUS: the archive holds two entries for one path: Kestro/Contents/bin/kestro", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client per row, so that the events counted below belong to this row alone.
    auto client = std::make_shared<telemetry::RecordingClient>();
    telemetry::ClientGuard installed(client);
    const auto result = verify_archive_version(c.archive, c.release, c.running);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(result.ok()) << result.error().message;
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
      // Just the ambiguous code is compared here, since check, tested above, does not give it. The
      // codes for the other two refusals are covered there.
      if (std::string_view(c.error).starts_with("UPDATE_VERSION_AMBIGUOUS")) {
        EXPECT_EQ(result.error().code, VersionRefusal::kAmbiguous);
      }
    }
    // Looked at for refusals as well: a refusal is returned to the caller and leaves no event at
    // this level.
    const auto events = client->events();
    if (std::string_view(c.reason).empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, telemetry::Level::error);
      EXPECT_EQ(events[0].operation, "updater");
      EXPECT_EQ(events[0].message, "UPDATE_VERSION_UNREADABLE");
      EXPECT_EQ(events[0].data, json::Value({{"reason", c.reason}}));
    }
  }
}

}  // namespace
}  // namespace kestro::updater
