// Which addresses of a drop from another program are local files the application may read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "framework/file_drop.h"
#include "tests/support/temp_folder.h"

namespace kestro::framework {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;
using test_support::write_text;

TEST(FileDrop, TakesOnlyLocalRegularReadableFilesOfTheUriList) {
  TempFolder folder;
  const fs::path& dir = folder.path();
  write_text(dir / "notes on the role.md", "# Role\n");
  write_text(dir / "Lebenslauf M\xC3\xA4rz.txt", "CV");
  write_text(dir / "plain.txt", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "plain.txt", dir / "link.txt");
  fs::create_symlink(dir / "gone.txt", dir / "dangling.txt");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const std::string base = "file://" + dir.string();

  struct Case {
    std::string uri;
    // The path taken, or empty when the address is refused.
    fs::path taken;
  };
  const Case cases[] = {
      {base + "/notes%20on%20the%20role.md", dir / "notes on the role.md"},
      {base + "/Lebenslauf%20M%C3%A4rz.txt", dir / "Lebenslauf M\xC3\xA4rz.txt"},
      {"file://localhost" + dir.string() + "/plain.txt", dir / "plain.txt"},
      {base + "/link.txt", dir / "link.txt"},                           // a link to a file
      {"file://elsewhere.example" + dir.string() + "/plain.txt", {}},  // another machine's
      {"https://example.com/plain.txt", {}},
      {"mailto:ada@example.com", {}},
      {base + "/plain.txt#part", {}},
      {base + "/folder", {}},
      {base + "/pipe", {}},          // not a regular file
      {base + "/dangling.txt", {}},  // names nothing
      {base + "/missing.txt", {}},
      {"not an address", {}},
  };
  for (const Case& c : cases) {
    const FileDrop drop = files_of_uri_list(c.uri + "\r\n");
    if (c.taken.empty()) {
      EXPECT_TRUE(drop.files.empty()) << c.uri;
      EXPECT_EQ(drop.refused, 1u) << c.uri;
    } else {
      EXPECT_EQ(drop.files, std::vector<fs::path>{c.taken}) << c.uri;
      EXPECT_EQ(drop.refused, 0u) << c.uri;
    }
  }
}

TEST(FileDrop, ReadsTheListInOrderSkippingCommentsAndBlankLines) {
  TempFolder folder;
  const fs::path& dir = folder.path();
  write_text(dir / "a.md", "a");
  write_text(dir / "b.md", "b");
  const std::string base = "file://" + dir.string();
  // A bare LF ends a line as well, and the last line may have no end.
  const FileDrop drop = files_of_uri_list("# dragged from the desktop\r\n" + base + "/b.md\r\n\r\nhttps://example.com/\n" +
                                          base + "/folder-that-is-not-there/\r\n" + base + "/a.md");
  EXPECT_EQ(drop.files, (std::vector<fs::path>{dir / "b.md", dir / "a.md"}));
  EXPECT_EQ(drop.refused, 2u);
  EXPECT_EQ(files_of_uri_list("").files.size() + files_of_uri_list("").refused, 0u);
}

}  // namespace
}  // namespace kestro::framework
