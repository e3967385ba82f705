/*
 * Checks the rules for writing, copying and measuring documents below a data folder, using real
 * files in a temporary folder. The tests call write, copy and size and compare the error constant
 * or the bytes left on disk. Quota cases fill the two root folders with sparse files, so sizes
 * near a gibibyte stay cheap. Swap folder names come from context_presets, because the quota
 * treats the kinds of swap folder differently.
 */
#include "src/context/materials_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "src/context/context_presets.h"
#include "tests/support/temp_folder.h"

namespace kestro::context::materials_storage {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempFolder;
using test_support::write_text;

// A file of `length` bytes that takes no space on disk.
void sparse_file(const fs::path& path, std::uintmax_t length) {
  fs::create_directories(path.parent_path());
  write_text(path, "");
  fs::resize_file(path, length);
}

class MaterialsStorage : public ::testing::Test {
 protected:
  fs::path data() const { return folder_.path(); }
  fs::path project_file(std::string_view name) const { return data() / kProjectRoot / "p1" / name; }

  TempFolder folder_;
};

TEST_F(MaterialsStorage, DestinationsOutsideTheTwoFoldersAreRefusedBeforeMeasuring) {
  // A link would fail every measurement: the destination check must come first.
  fs::create_directories(data() / kProjectRoot);
  fs::create_directory_symlink("/", data() / kProjectRoot / "link");
  // A dot-dot part is refused even where the path would resolve into an allowed folder, as in the
  // fourth entry, which ends up in the preset root. The last two are a relative path and the data
  // folder itself.
  const fs::path refused[] = {
      data() / "settings.json",
      data() / "other" / "p1" / "a.txt",
      data() / kProjectRoot / "p1" / ".." / ".." / "settings.json",
      data() / kProjectRoot / ".." / kPresetRoot / "a.txt",
      data() / ".." / kProjectRoot / "a.txt",
      fs::path("/elsewhere") / kProjectRoot / "a.txt",
      fs::path(kProjectRoot) / "a.txt",
      data(),
  };
  for (const fs::path& destination : refused) {
    EXPECT_EQ(write(data(), destination, "x").error(), kInvalidDestination) << destination;
  }
  // An allowed destination goes on to the measuring and meets the link, which proves that the link
  // was in the way during the refusals above.
  EXPECT_EQ(write(data(), data() / kPresetRoot / "preset-a" / "m.txt", "x").error(), kSymbolicLink);
}

TEST_F(MaterialsStorage, WritesNewFilesWithTheirFoldersAndNeverReplaces) {
  ASSERT_TRUE(write(data(), project_file("a.txt"), "first").ok());
  EXPECT_EQ(read_text(project_file("a.txt")), "first");
  // A single dot in the path is accepted, unlike dot-dot.
  ASSERT_TRUE(write(data(), data() / "." / kPresetRoot / "preset-a" / "b.txt", "second").ok());
  EXPECT_EQ(read_text(data() / kPresetRoot / "preset-a" / "b.txt"), "second");

  const Status again = write(data(), project_file("a.txt"), "replaced");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(read_text(project_file("a.txt")), "first");
}

TEST_F(MaterialsStorage, QuotaCountsBothFoldersUpToExactlyOneGibibyte) {
  // The two files hold 1,073,741,000 bytes together, which leaves 824 of 1,073,741,824: 825 more
  // are refused and 824 fit exactly.
  sparse_file(data() / kProjectRoot / "p0" / "big", 1'073'741'000 - 100);
  sparse_file(data() / kPresetRoot / "preset-a" / "small", 100);
  EXPECT_EQ(write(data(), project_file("over.txt"), std::string(825, 'x')).error(), kQuotaReached);
  EXPECT_FALSE(fs::exists(project_file("over.txt")));
  ASSERT_TRUE(write(data(), project_file("fits.txt"), std::string(824, 'x')).ok());
  EXPECT_EQ(*size(data() / kProjectRoot) + *size(data() / kPresetRoot), kQuotaBytes);
  EXPECT_EQ(write(data(), project_file("one-more.txt"), "x").error(), kQuotaReached);
  // An empty file adds nothing to the total, so it passes even with the quota used up.
  EXPECT_TRUE(write(data(), project_file("empty.txt"), "").ok());
}

TEST_F(MaterialsStorage, BackupAndDeletedSwapSiblingsDoNotCountButStagedOnesDo) {
  const fs::path live = data() / kPresetRoot / "preset-a";
  context_presets::NameSequence names;
  for (auto kind : {context_presets::SwapKind::kBackup, context_presets::SwapKind::kDeleted}) {
    const fs::path sibling = *context_presets::temporary_sibling(live, kind, names);
    // Either sibling alone would use up the quota, so the write below succeeds only if neither is
    // counted.
    sparse_file(sibling / "m.pdf", kQuotaBytes);
  }
  ASSERT_TRUE(write(data(), live / "new.txt", std::string(1000, 'x')).ok());

  // The 1000 bytes just written plus this staged file make exactly the quota, so one further byte
  // is refused.
  sparse_file(*context_presets::temporary_sibling(live, context_presets::SwapKind::kStaged, names) / "m.pdf",
              kQuotaBytes - 1000);
  EXPECT_EQ(write(data(), live / "more.txt", "x").error(), kQuotaReached);
}

TEST_F(MaterialsStorage, PresetFolderThatIsAFileCountsItsLength) {
  // The root is a plain file here; its length must still enter the sum that a write to the other
  // root is checked against.
  sparse_file(data() / kPresetRoot, kQuotaBytes);
  EXPECT_EQ(write(data(), project_file("a.txt"), "x").error(), kQuotaReached);
}

TEST_F(MaterialsStorage, SymbolicLinksAnywhereAreRefused) {
  const fs::path links[] = {
      data() / kProjectRoot / "p1" / "deep" / "link",
      data() / kPresetRoot / "preset-a" / "link",
      data() / kPresetRoot / ".preset-a-staged-swap-1-2-3" / "link",
  };
  for (const fs::path& link : links) {
    // A new folder for each link keeps an earlier link from causing the refusal.
    TempFolder fresh;
    const fs::path moved = fresh.path() / fs::relative(link, data());
    fs::create_directories(moved.parent_path());
    fs::create_symlink("/etc/hostname", moved);
    EXPECT_EQ(write(fresh.path(), fresh.path() / kProjectRoot / "p1" / "a.txt", "x").error(), kSymbolicLink) << link;
    EXPECT_EQ(size(fresh.path()).error(), kSymbolicLink);
  }
  // A linked root folder is a link too.
  fs::create_directories(data() / "elsewhere");
  fs::create_directory_symlink(data() / "elsewhere", data() / kProjectRoot);
  EXPECT_EQ(write(data(), project_file("a.txt"), "x").error(), kSymbolicLink);
}

TEST_F(MaterialsStorage, SizeMeasuresFilesOnlyAndRefusesOtherEntries) {
  EXPECT_EQ(*size(data() / "missing"), 0u);
  write_text(data() / "a", "12345");
  fs::create_directories(data() / "d" / "e");
  write_text(data() / "d" / "e" / "b", "123");
  // 5 bytes in a and 3 in d/e/b make 8; the folders themselves add nothing.
  EXPECT_EQ(*size(data()), 8u);
  EXPECT_EQ(*size(data() / "a"), 5u);
  // A named pipe is neither file, folder nor link, so measuring must stop with an error instead of
  // skipping it.
  ASSERT_EQ(::mkfifo((data() / "d" / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(size(data()).error(), kInvalidEntry);
}

TEST_F(MaterialsStorage, CopyKeepsTheContextLimit) {
  sparse_file(data() / "source-too-large", kCopyLimit + 1);
  EXPECT_EQ(copy(data(), data() / "source-too-large", project_file("a.pdf")).error(), kCopyTooLarge);
  EXPECT_FALSE(fs::exists(project_file("a.pdf")));

  sparse_file(data() / "source-at-limit", kCopyLimit);
  ASSERT_TRUE(copy(data(), data() / "source-at-limit", project_file("b.pdf")).ok());
  EXPECT_EQ(fs::file_size(project_file("b.pdf")), kCopyLimit);

  const Status missing = copy(data(), data() / "nothing", project_file("c.pdf"));
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestro::context::materials_storage
