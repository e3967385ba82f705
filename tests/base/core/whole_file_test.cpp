// The whole-file reader's guard: what it reads, what it refuses without blocking or reading
// without end, and what it reports as a failed system call.
#include "base/core/whole_file.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/forked_child.h"
#include "tests/support/temp_folder.h"

namespace kestro {
namespace {

namespace fs = std::filesystem;

using test_support::TempFolder;

// Checks read_whole_file and read_file_pieces against files built in a temporary folder and
// against entries of /dev and /proc. The first test turns each result into one line with
// outcome(), inside a forked child, so bytes, refusals and failed system calls all compare as
// strings. The second works in the test process on a 200,000-byte file and looks at the contents,
// the pieces and the error fields directly.
fs::path write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Uses only the standard streams, so the expected bytes don't come from the reader under test. It
// reads to the end instead of asking for a size, which also works under /proc.
std::string read_plainly(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a read gave, as one line to compare.
std::string outcome(const Result<std::string, FileReadError>& read) {
  if (read.ok()) return "bytes:" + *read;
  const FileReadError& error = read.error();
  switch (error.refusal) {
    case FileRefusal::kNone:
      // No refusal means that a system call failed, and the code is its errno: a missing file
      // gives "failed 2: ...".
      return "failed " + std::to_string(error.code) + ": " + error.message;
    case FileRefusal::kSymbolicLink:
      return "refused link: " + error.message;
    case FileRefusal::kNotRegularFile:
      return "refused not regular: " + error.message;
    case FileRefusal::kTooLarge:
      return "refused too large: " + error.message;
  }
  // Reached only if refusal holds a value outside the cases above; no expected line matches it.
  return "?";
}

TEST(WholeFileReader, ReadsRegularFilesUpToTheLimitAndRefusesEverythingElse) {
  TempFolder temp;
  const fs::path dir = temp.path();
  constexpr std::size_t kLimit = 16;
  const std::string cmdline = read_plainly("/proc/self/cmdline");
  // The last case reads this same file with a limit of 4, so it must be longer than that to be
  // refused.
  ASSERT_GT(cmdline.size(), 4u);

  struct Case {
    const char* name;
    // Nothing is created until the loop calls this, just before the read.
    std::function<fs::path()> make;  // the path to read
    std::size_t limit;
    std::string expected;
  };
  const std::string link = "refused link: " + std::string(kFileIsSymbolicLink);
  const std::string not_regular = "refused not regular: " + std::string(kFileNotRegular);
  // The 16 is kLimit written out, so the two must change together.
  const std::string too_large = "refused too large: " + std::string(kFileTooLarge) + "16 bytes";
  const Case cases[] = {
      {"regular file", [&] { return write_file(dir / "regular", "hello"); }, kLimit, "bytes:hello"},
      {"empty file", [&] { return write_file(dir / "empty", ""); }, kLimit, "bytes:"},
      {"exactly the limit", [&] { return write_file(dir / "exact", std::string(16, 'x')); }, kLimit,
       "bytes:" + std::string(16, 'x')},
      {"one byte over the limit", [&] { return write_file(dir / "over", std::string(17, 'x')); },
       kLimit, too_large},
      {"missing file", [&] { return dir / "missing"; }, kLimit,
       "failed 2: No such file or directory (os error 2)"},
      {"named pipe without a writer",
       [&] {
         ::mkfifo((dir / "fifo").c_str(), 0600);
         // Nobody opens the pipe for writing, so an ordinary blocking open for reading would wait
         // here.
         return dir / "fifo";
       },
       kLimit, not_regular},
      {"link to a regular file",
       [&] {
         // The target alone would be accepted, so a refusal can only come from the link.
         write_file(dir / "target", "hello");
         fs::create_symlink(dir / "target", dir / "link");
         return dir / "link";
       },
       kLimit, link},
      {"link to /dev/zero",
       [&] {
         // Expecting the link refusal, not the one for the device, shows that the link was not
         // followed.
         fs::create_symlink("/dev/zero", dir / "zero");
         return dir / "zero";
       },
       kLimit, link},
      {"/dev/zero itself", [] { return fs::path("/dev/zero"); }, kLimit, not_regular},
      {"folder",
       [&] {
         // A folder counts as not regular, but its message is the system's text for errno 21
         // instead of kFileNotRegular.
         fs::create_directory(dir / "folder");
         return dir / "folder";
       },
       kLimit, "refused not regular: Is a directory (os error 21)"},
      // Only the last part of the path is checked: a data folder that is a link still works.
      {"regular file in a linked folder",
       [&] {
         fs::create_directory(dir / "real");
         write_file(dir / "real" / "file", "inside");
         fs::create_directory_symlink(dir / "real", dir / "linked");
         return dir / "linked" / "file";
       },
       kLimit, "bytes:inside"},
      // Files under /proc tell no size: the limit holds while reading.
      {"file without a size, within the limit", [] { return fs::path("/proc/self/cmdline"); },
       kWholeFileDefaultLimit, "bytes:" + cmdline},
      {"file without a size, over the limit", [] { return fs::path("/proc/self/cmdline"); }, 4,
       "refused too large: " + std::string(kFileTooLarge) + "4 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made in the parent, before the fork. The child keeps the parent's command line, so
    // /proc/self/cmdline still matches the bytes read above.
    const fs::path path = c.make();
    // In a child: a regression would block on the pipe or read /dev/zero without end.
    EXPECT_EQ(test_support::run_in_child([&] { return outcome(read_whole_file(path, c.limit)); }),
              c.expected);
  }
}

TEST(WholeFileReader, GivesOtherByteContainersAndHandsPiecesInOrder) {
  TempFolder temp;
  std::string big(200'000, '\0');
  // The pattern runs 0, 7, 14, ... and repeats only after 251 bytes, a prime. Pieces of a
  // power-of-two size therefore start at different points of it, and a swapped or lost piece
  // shows.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  const fs::path file = write_file(temp.path() / "big", big);

  // The limit equals the file's size, which must still be accepted.
  auto bytes = read_whole_file<std::vector<std::uint8_t>>(file, big.size());
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), big);

  std::string joined;
  std::size_t pieces = 0;
  auto read = read_file_pieces(file, big.size(), [&](std::span<const char> piece) {
    joined.append(piece.data(), piece.size());
    ++pieces;
  });
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(joined, big);
  // With a single piece, the comparison above would say nothing about order.
  EXPECT_GT(pieces, 1u);

  // A limit of 199,999, one byte short of the file.
  auto refused = read_whole_file(file, big.size() - 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().refusal, FileRefusal::kTooLarge);
  // The size refusal is the reader's own decision, so it carries no errno.
  EXPECT_EQ(refused.error().code, 0);
  EXPECT_TRUE(refused.error().refused());
}

}  // namespace
}  // namespace kestro
