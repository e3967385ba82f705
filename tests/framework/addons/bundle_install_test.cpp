/*
 * Installs update archives built in memory over a small bundle in a temporary directory and checks
 * the resulting tree on disk. The fixture records the whole tree before each test, so a refused or
 * failed installation can be compared with the exact starting state. Successful installations are
 * checked for contents, links and permission bits, and for leftovers beside the bundle. Fault
 * hooks make a disk flush fail or count the flushes around the swap, and the rename fallback is
 * called directly with directories prepared by hand.
 */
#include "framework/addons/bundle_install.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/files/fault_injection.h"
#include "tests/framework/addons/test_archive.h"

namespace kestro::framework::updater {
namespace {

namespace fs = std::filesystem;
using tar_fixture::make_tar;
using tar_fixture::tar_directory;
using tar_fixture::tar_file;
using tar_fixture::tar_hardlink;
using tar_fixture::tar_symlink;
using tar_fixture::TarEntry;

// A file that is missing or cannot be opened reads as an empty string, so a comparison with
// expected text fails without an exception. The flush hook below depends on this when it probes
// the bundle during an installation.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Creates missing parent directories, then sets the permissions explicitly, so that the result
// does not depend on the umask of the process.
void write_file(const fs::path& path, const std::string& contents, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
  fs::permissions(path, perms);
}

// Every entry below `root`: its type, permissions and contents or link target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    // Looks at the link itself and not at its target, so a link replaced by a copy of its target
    // shows up as a change.
    const fs::file_status status = e.symlink_status();
    std::string description = std::to_string(static_cast<int>(status.type())) + " " +
                              std::to_string(static_cast<unsigned>(status.permissions())) + " ";
    if (status.type() == fs::file_type::regular) description += read_file(e.path());
    if (status.type() == fs::file_type::symlink) description += fs::read_symlink(e.path()).string();
    entries[fs::relative(e.path(), root).string()] = description;
  }
  // Times and owners are not part of the description, so a file rewritten with equal contents and
  // permissions compares as unchanged.
  return entries;
}

// Lists direct children only, which is enough to notice an unpacked copy or an old tree left
// beside the bundle.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// A new bundle as an update archive carries it.
std::vector<TarEntry> new_bundle(const std::string& top = "Kestro") {
  // Three regular files, four directories and three links. The flush test counts on the first two
  // numbers, so an entry added here changes its expected values. The links are relative and stay
  // inside the bundle: "../lib" seen from Contents/bin is Contents/lib.
  return {tar_directory(top), tar_directory(top + "/Contents"), tar_directory(top + "/Contents/bin"),
          tar_file(top + "/Contents/Info.plist", "<plist>new</plist>"),
          tar_file(top + "/Contents/bin/kestro", "new program", 0755),
          tar_directory(top + "/Contents/lib"),
          tar_file(top + "/Contents/lib/libkestro.so.2", "library", 0644),
          tar_symlink(top + "/Contents/lib/libkestro.so", "libkestro.so.2"),
          tar_symlink(top + "/Contents/Resources", "lib"),
          tar_symlink(top + "/Contents/bin/lib", "../lib")};
}

// A temporary directory `root_` holding an installed bundle `root_/apps/Kestro` and a file
// outside it that no archive may touch.
class BundleInstall : public ::testing::Test {
 protected:
  // The old bundle has a file that the new one lacks, which tells a replaced tree from a merged
  // one. The snapshot has to come last, when everything it should cover has been written.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kestro-bundle-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    apps_ = root_ / "apps";
    bundle_ = apps_ / "Kestro";
    write_file(bundle_ / "Contents/Info.plist", "<plist>old</plist>", fs::perms(0644));
    write_file(bundle_ / "Contents/bin/kestro", "old program", fs::perms(0755));
    write_file(bundle_ / "Contents/old-only.txt", "gone after an update", fs::perms(0644));
    write_file(root_ / "victim", "untouched", fs::perms(0644));
    before_ = snapshot(root_);
  }
  void TearDown() override {
    // The error code overload keeps a cleanup problem from throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The bundle, the file outside it and the bundle's directory are as SetUp left them.
  void expect_untouched() {
    // Covers everything below the temporary root, so it also notices files that an archive managed
    // to place outside the bundle.
    EXPECT_EQ(snapshot(root_), before_);
    // Already implied by the snapshot, but a failure here names the leftover directly.
    EXPECT_EQ(names_in(apps_), std::set<std::string>{"Kestro"});
  }

  fs::path root_, apps_, bundle_;
  std::map<std::string, std::string> before_;
};

// The installed directory keeps the name Kestro although the archive calls its top directory
// Kestro-2.0. The "./" entry in front must not count as a second top-level directory.
TEST_F(BundleInstall, ReplacesTheBundleAndKeepsExecutableBits) {
  std::vector<TarEntry> entries = new_bundle("Kestro-2.0");  // the archive's own name does not matter
  entries.insert(entries.begin(), tar_directory("./"));      // an archive made with "-C dir ."
  // Mode 04755 has the set-user-ID bit. The checks below expect the execute bit to survive and the
  // set-ID and sticky bits to be dropped.
  entries.push_back(tar_file("Kestro-2.0/Contents/bin/helper", "helper", 04755));
  // A hard link's target is a path from the root of the archive, unlike a symlink's, so it
  // includes the top directory.
  entries.push_back(tar_hardlink("Kestro-2.0/Contents/bin/kestro-link", "Kestro-2.0/Contents/bin/kestro"));
  const Status installed = install_bundle(make_tar(entries), bundle_);
  ASSERT_TRUE(installed.ok()) << installed.error();

  EXPECT_EQ(read_file(bundle_ / "Contents/Info.plist"), "<plist>new</plist>");
  EXPECT_EQ(read_file(bundle_ / "Contents/bin/kestro"), "new program");
  EXPECT_FALSE(fs::exists(bundle_ / "Contents/old-only.txt"));
  EXPECT_EQ(fs::read_symlink(bundle_ / "Contents/lib/libkestro.so"), "libkestro.so.2");
  // Reads through the directory link Resources, which shows that the link resolves at the final
  // location; the next line does the same for "../lib".
  EXPECT_EQ(read_file(bundle_ / "Contents/Resources/libkestro.so.2"), "library");
  EXPECT_EQ(read_file(bundle_ / "Contents/bin/lib/libkestro.so.2"), "library");
  EXPECT_EQ(read_file(bundle_ / "Contents/bin/kestro-link"), "new program");

  struct stat info {};
  ASSERT_EQ(::stat((bundle_ / "Contents/bin/kestro").c_str(), &info), 0);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
  // The library was packed as 0644, so this shows that execute bits follow the archive and are not
  // set on every file.
  ASSERT_EQ(::stat((bundle_ / "Contents/lib/libkestro.so.2").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & S_IXUSR, 0u);
  ASSERT_EQ(::stat((bundle_ / "Contents/bin/helper").c_str(), &info), 0);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
  EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID | S_ISVTX), 0u);

  // The unpacked copy and the old tree are gone; nothing else changed.
  EXPECT_EQ(names_in(apps_), std::set<std::string>{"Kestro"});
  EXPECT_EQ(read_file(root_ / "victim"), "untouched");
  // The helper and the hard link lie in the same folder, and the result must still be the program
  // named kestro.
  EXPECT_EQ(bundle_executable(bundle_), bundle_ / "Contents/bin/kestro");
}

// Appending "" to a path adds a trailing slash, which leaves its last component empty. The
// installation has to work on the real directory: apps-link must still be a link afterwards, and
// no extra names may appear in apps.
TEST_F(BundleInstall, WorksThroughALinkedDirectoryAndATrailingSlash) {
  fs::create_directory_symlink(apps_, root_ / "apps-link");
  const Status installed = install_bundle(make_tar(new_bundle()), root_ / "apps-link" / "Kestro" / "");
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(read_file(bundle_ / "Contents/Info.plist"), "<plist>new</plist>");
  EXPECT_TRUE(fs::is_symlink(root_ / "apps-link"));
  EXPECT_EQ(names_in(apps_), std::set<std::string>{"Kestro"});
}

// Each case must be refused with its own message and leave no trace. The cases share one installed
// bundle, so a case that changed it would also make the later ones fail.
TEST_F(BundleInstall, RefusesUnsafeOrMalformedArchivesAndLeavesTheBundleAsItWas) {
  auto with = [](std::vector<TarEntry> extra) {
    // The extra entries come after a complete, valid bundle, so the refusal must come from them,
    // even though everything before them was acceptable.
    std::vector<TarEntry> entries = new_bundle();
    entries.insert(entries.end(), extra.begin(), extra.end());
    return make_tar(entries);
  };
  // Built as an empty file to get a path, then turned into a special file by changing the kind;
  // the device below is made the same way.
  TarEntry fifo = tar_file("Kestro/Contents/pipe", "");
  fifo.kind = TarEntry::Kind::kFifo;
  TarEntry device = tar_file("Kestro/Contents/null", "");
  device.kind = TarEntry::Kind::kCharDevice;
  const std::vector<std::uint8_t> good = make_tar(new_bundle());
  const std::vector<std::uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
  std::vector<std::uint8_t> corrupt = good;
  // The 10-byte gzip header and the 8-byte trailer stay intact, so the data still looks like gzip
  // and the failure comes from the compressed body. XOR with a nonzero value changes each byte it
  // touches.
  for (std::size_t i = 20; i < corrupt.size() - 20; ++i) corrupt[i] ^= 0x5a;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> archive;
    // Compared as a prefix, because some messages go on with a path or with details of the read
    // error.
    const char* error;  // the beginning of the error text
  };
  // Lies below the temporary root, so an archive that did escape would be seen by the snapshot and
  // removed by the teardown.
  const std::string absolute = (root_ / "absolute").string();
  // Links are judged by where they lead. "../../victim" from Kestro/Contents ends beside the top
  // directory, so it leaves the bundle. For "up/../.." the text alone would end at Kestro, but up
  // already points to Kestro, its parent is outside, and the last step goes higher still. A hard
  // link target starts at the archive's root, so a single ".." is enough to leave.
  const Case cases[] = {
      {"parent directory", with({tar_file("../x", "escaped")}),
       "the update archive holds a path with \"..\": ../x"},
      {"parent directory inside", with({tar_file("Kestro/Contents/../../../victim", "overwritten")}),
       "the update archive holds a path with \"..\""},
      {"absolute path", with({tar_file(absolute, "escaped")}),
       "the update archive holds an absolute path: /"},
      {"symlink out of the bundle", with({tar_symlink("Kestro/Contents/out", "../../victim")}),
       "the update archive holds a link that leaves the bundle: Kestro/Contents/out"},
      {"symlink to an absolute path", with({tar_symlink("Kestro/Contents/etc", "/etc")}),
       "the update archive holds a link that leaves the bundle"},
      // Both links stay in the bundle by themselves; the second climbs out through the first.
      {"symlink climbing through another",
       with({tar_symlink("Kestro/Contents/up", ".."), tar_symlink("Kestro/Contents/esc", "up/../..")}),
       "the update archive holds a link that leaves the bundle: Kestro/Contents/esc"},
      {"write through a symlink",
       with({tar_symlink("Kestro/Contents/up", ".."), tar_file("Kestro/Contents/up/planted", "x")}),
       "the update archive could not be unpacked: "},
      {"hard link to a file outside", with({tar_hardlink("Kestro/Contents/h", "../victim")}),
       "the update archive holds a link that leaves the bundle"},
      {"hard link to an absolute path", with({tar_hardlink("Kestro/Contents/h", absolute)}),
       "the update archive holds a link that leaves the bundle"},
      {"fifo", with({fifo}), "the update archive holds a device or special file: Kestro/Contents/pipe"},
      // Unpacking would keep the last of the two; the version check reads the first.
      {"two entries for the Info.plist",
       with({tar_file("Kestro/Contents/Info.plist", "<plist>0.0.1</plist>")}),
       "the update archive holds two entries for one path: Kestro/Contents/Info.plist"},
      {"a path named twice, spelled another way",
       with({tar_file("./Kestro//Contents/bin/kestro", "other", 0755)}),
       "the update archive holds two entries for one path: Kestro/Contents/bin/kestro"},
      {"device", with({device}), "the update archive holds a device or special file: Kestro/Contents/null"},
      {"two top-level directories", with({tar_directory("Other"), tar_file("Other/x", "x")}),
       "the update archive does not hold exactly one top-level directory"},
      {"a top-level file beside the bundle", with({tar_file("README", "x")}),
       "the update archive does not hold exactly one top-level directory"},
      {"only a file", make_tar({tar_file("Kestro", "x")}),
       "the update archive does not hold exactly one top-level directory"},
      {"empty archive", make_tar({}), "the update archive does not hold exactly one top-level directory"},
      {"no Info.plist", make_tar({tar_file("Kestro/Contents/bin/kestro", "new", 0755)}),
       "the update archive's bundle has no Contents/Info.plist"},
      {"Info.plist is a directory", make_tar({tar_directory("Kestro/Contents/Info.plist")}),
       "the update archive's bundle has no Contents/Info.plist"},
      {"Info.plist is a symlink",
       make_tar({tar_file("Kestro/Contents/real.plist", "p"),
                 tar_symlink("Kestro/Contents/Info.plist", "real.plist")}),
       "the update archive's bundle has no Contents/Info.plist"},
      {"corrupt gzip", corrupt, "the update archive could not be read: "},
      {"cut short", truncated, "the update archive could not be read: "},
      {"not gzip", make_tar(new_bundle(), false), "the update archive is not a gzip stream"},
      {"not an archive", std::vector<std::uint8_t>(100, 'x'), "the update archive could not be read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status installed = install_bundle(c.archive, bundle_);
    ASSERT_FALSE(installed.ok());
    EXPECT_TRUE(installed.error().starts_with(c.error)) << installed.error();
    expect_untouched();
    // The snapshot would show these files too; the separate checks say which escape took place.
    EXPECT_FALSE(fs::exists(root_ / "x"));
    EXPECT_FALSE(fs::exists(root_ / "absolute"));
    EXPECT_FALSE(fs::exists(apps_ / "planted"));
  }
}

// The archive is valid, so only the destination can be the reason for the refusal. A missing path
// and a regular file give the same message, with the path as the caller passed it.
TEST_F(BundleInstall, RefusesABundleThatIsNotADirectory) {
  for (const fs::path& bundle : {apps_ / "Missing", root_ / "victim"}) {
    const Status installed = install_bundle(make_tar(new_bundle()), bundle);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "the bundle is not a directory: " + bundle.string());
  }
  expect_untouched();
}

// The new bundle's three files and four folders reach the disk before it replaces the old one,
// and the bundle's directory after; a flush that fails leaves the old bundle.
TEST_F(BundleInstall, FlushesTheNewBundleBeforeTheSwapAndItsDirectoryAfter) {
  {
    // The inner block limits the injected failure to the first installation. The second one needs
    // normal flushes, and it needs the old bundle still in place.
    files::testing::FaultScope failing({.file_sync = EIO});
    const Status installed = install_bundle(make_tar(new_bundle()), bundle_);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(),
              "the unpacked update could not be flushed to disk: Input/output error (os error 5)");
    expect_untouched();
  }

  // The defaulted comparison lets the expected counts be checked as one value below.
  struct Flushes {
    int files = 0;
    int directories = 0;
    bool operator==(const Flushes&) const = default;
  };
  // Declared before the fault scope because the hook holds references to them, so they outlive it.
  Flushes before_swap, after_swap;
  files::testing::Faults counting;
  counting.before_sync = [&](bool directory) {
    // Finds the phase from what is on disk, not from the order of calls: once the installed plist
    // reads as the new one, the swap has happened. This works only because the failed attempt
    // above left the old plist there.
    const bool swapped = read_file(bundle_ / "Contents/Info.plist") == "<plist>new</plist>";
    Flushes& flushes = swapped ? after_swap : before_swap;
    ++(directory ? flushes.directories : flushes.files);
  };
  files::testing::FaultScope scope(std::move(counting));
  const Status installed = install_bundle(make_tar(new_bundle()), bundle_);
  ASSERT_TRUE(installed.ok()) << installed.error();
  // The files are the plist, the program and the library; the directories are the top one,
  // Contents, bin and lib. The three links add nothing to the counts.
  EXPECT_EQ(before_swap, (Flushes{.files = 3, .directories = 4}));
  // The one flush after the swap is for the directory that contains the bundle, whose entry the
  // swap changed.
  EXPECT_EQ(after_swap, (Flushes{.files = 0, .directories = 1}));
}

// The last argument, false, selects the path made of two renames: the bundle goes to the aside
// path, then the fresh tree takes its place. On success the old tree stays at the aside path,
// where the test finds it.
TEST_F(BundleInstall, SwapWithoutExchangeRenamesAsideAndRestoresOnFailure) {
  write_file(root_ / "fresh/Contents/Info.plist", "<plist>fresh</plist>", fs::perms(0644));
  const Status swapped = detail::swap_into_place(root_ / "fresh", bundle_, root_ / "aside", false);
  ASSERT_TRUE(swapped.ok()) << swapped.error();
  EXPECT_EQ(read_file(bundle_ / "Contents/Info.plist"), "<plist>fresh</plist>");
  EXPECT_EQ(read_file(root_ / "aside/Contents/Info.plist"), "<plist>old</plist>");
  EXPECT_FALSE(fs::exists(root_ / "fresh"));

  // The second rename fails (nothing at `fresh`): the bundle is put back.
  const auto installed_state = snapshot(bundle_);
  // Kestro moves to aside2, the move of the missing tree fails, and aside2 moves back to Kestro. A
  // new aside name is needed because the first one still holds the old tree, and a rename cannot
  // replace a directory that is not empty.
  const Status failed = detail::swap_into_place(root_ / "missing", bundle_, root_ / "aside2", false);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("the bundle could not be replaced: No such file or directory"))
      << failed.error();
  EXPECT_EQ(snapshot(bundle_), installed_state);
  // The restore has to be a move: a bundle copied back would leave a second tree here.
  EXPECT_FALSE(fs::exists(root_ / "aside2"));
}

// Relies on the test program itself running from a place that is not laid out as a bundle. The
// expected path comes from /proc/self/exe, the running executable as Linux reports it, so the test
// does not depend on the build directory.
TEST(CurrentBundle, RefusesAnExecutableOutsideABundle) {
  const Result<fs::path> bundle = current_bundle();
  ASSERT_FALSE(bundle.ok());
  EXPECT_EQ(bundle.error(), "the executable is not inside an application bundle: " +
                                fs::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace kestro::framework::updater
