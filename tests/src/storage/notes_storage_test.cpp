#include "src/storage/notes_storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace kestro::storage {
namespace {

namespace fs = std::filesystem;

const std::string kLimitMessage =
    "Local notes have reached the 64 MiB limit. Export and delete older sessions to save more "
    "notes.";

std::string read_file(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::set<std::string> names_in(const Path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// A JSON text value whose compact and pretty forms are `bytes` long.
json::Value text_of_length(std::size_t bytes) { return json::Value(std::string(bytes - 2, 'n')); }

// `elements` nulls inside `depth` nested arrays: a value of a few megabytes whose pretty text,
// nearly all indentation, is about elements * 2 * depth bytes long.
json::Value deeply_indented(std::size_t depth, std::size_t elements) {
  json::Value value = json::Value::array();
  value.get_ref<json::Value::array_t&>().resize(elements);
  for (std::size_t i = 0; i < depth; ++i) {
    json::Value outer = json::Value::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

class NotesStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "/kestro-notes-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Path dir_;
};

TEST_F(NotesStorage, WritesPrettyOrCompactAndReturnsTheLength) {
  const json::Value doc = json::Value::parse(R"({"b":[1,{"c":null}],"a":"x\ny","e":[],"f":{}})");
  const std::string pretty =
      "{\n  \"b\": [\n    1,\n    {\n      \"c\": null\n    }\n  ],\n  \"a\": \"x\\ny\",\n"
      "  \"e\": [],\n  \"f\": {}\n}";
  const std::string compact = R"({"b":[1,{"c":null}],"a":"x\ny","e":[],"f":{}})";

  auto written = write_limited(dir_ / "p.json", doc, kNotesLimit, true);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_file(dir_ / "p.json"), pretty);
  EXPECT_EQ(*written, pretty.size());

  written = write_limited(dir_ / "c.json", doc, kNotesLimit, false);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(read_file(dir_ / "c.json"), compact);
  EXPECT_EQ(*written, compact.size());
}

TEST_F(NotesStorage, SaveWritesNullAndEmptyListsAndCreatesMissingFolders) {
  const Path selection = dir_ / "a" / "b" / "sessions-selection.json";
  ASSERT_TRUE(save(selection, std::optional<std::string>()).ok());
  EXPECT_EQ(read_file(selection), "null");
  ASSERT_TRUE(save(selection, std::optional<std::string>("9f1c")).ok());
  EXPECT_EQ(read_file(selection), "\"9f1c\"");
  ASSERT_TRUE(save(dir_ / "sessions-cleanup.json", json::Value::array()).ok());
  EXPECT_EQ(read_file(dir_ / "sessions-cleanup.json"), "[]");
}

TEST_F(NotesStorage, ADocumentOfExactlyTheLimitIsWrittenAndOneByteMoreIsRefused) {
  // Larger than the 8 KiB buffer, so both the buffered and the direct path are crossed.
  constexpr std::uint64_t kLimit = 100'000;
  const Path target = dir_ / "sessions.json";
  auto written = write_limited(target, text_of_length(kLimit), kLimit, false);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, kLimit);
  EXPECT_EQ(read_file(target), "\"" + std::string(kLimit - 2, 'n') + "\"");

  fs::remove(target);
  auto refused = write_limited(target, text_of_length(kLimit + 1), kLimit, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kLimitMessage);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{});
}

TEST_F(NotesStorage, TheDefaultLimitIsExactly64MiBUnlessTheFileIsAlreadyLarger) {
#ifdef __SANITIZE_THREAD__
  // 64 MiB written on one thread: nothing for ThreadSanitizer to check. The AddressSanitizer
  // runner runs it.
  GTEST_SKIP() << "single-threaded";
#endif
  EXPECT_EQ(kNotesLimit, 67'108'864u);
  const Path target = dir_ / "sessions.json";
  auto refused = save(target, text_of_length(kNotesLimit + 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kLimitMessage);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{});  // no file, no temporary file

  ASSERT_TRUE(save(target, text_of_length(kNotesLimit)).ok());
  EXPECT_EQ(fs::file_size(target), kNotesLimit);

  // A 70 MiB file (sparse, so cheap to make) raises the limit to its own size.
  constexpr std::uint64_t kLarger = 70ull * 1024 * 1024;
  fs::resize_file(target, kLarger);
  refused = save(target, text_of_length(kLarger + 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kLimitMessage);
  EXPECT_EQ(fs::file_size(target), kLarger);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"sessions.json"});
  ASSERT_TRUE(save(target, text_of_length(kLarger)).ok());
  EXPECT_EQ(fs::file_size(target), kLarger);
}

TEST_F(NotesStorage, ALargerCurrentFileRaisesTheLimit) {
  const Path target = dir_ / "sessions.json";
  const std::string current(70, 'x');
  std::ofstream(target, std::ios::binary) << current;

  ASSERT_TRUE(write_limited(target, text_of_length(69), 10, false).ok());
  EXPECT_EQ(read_file(target).size(), 69u);
  // The limit now follows the 69-byte file.
  auto refused = write_limited(target, text_of_length(70), 10, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kLimitMessage);
  EXPECT_EQ(read_file(target).size(), 69u);
}

TEST_F(NotesStorage, ARefusedDocumentLeavesTheOldFileByteForByte) {
  const Path target = dir_ / "sessions.json";
  std::ofstream(target, std::ios::binary) << "{}";
  // {"a":"bcd"} is 11 bytes; the message names 64 MiB whatever the limit in force.
  auto refused = write_limited(target, json::Value{{"a", "bcd"}}, 10, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kLimitMessage);
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"sessions.json"});
}

TEST_F(NotesStorage, PathAndMetadataFailuresAreReportedAsText) {
  std::ofstream(dir_ / "file.txt") << "x";
  fs::create_directory_symlink(dir_ / "nowhere", dir_ / "dangling");
  struct Case {
    Path path;
    std::string error;
  };
  const Case cases[] = {
      {"/", "Notes storage has no parent directory"},
      {"", "Notes storage has no parent directory"},
      {dir_ / "file.txt" / "x.json", "Not a directory (os error 20)"},
      // The file is missing, but its folder cannot be created.
      {dir_ / "dangling" / "x.json", "File exists (os error 17)"},
  };
  for (const Case& c : cases) {
    auto saved = save(c.path, json::Value::object());
    ASSERT_FALSE(saved.ok()) << c.path;
    EXPECT_EQ(saved.error(), c.error) << c.path;
  }
}

TEST_F(NotesStorage, AFarOverLimitDocumentIsRefusedWhileItIsStreamed) {
  // About 400 MB of pretty text against a limit of 1 MiB.
  const json::Value document = deeply_indented(1000, 200'000);
  constexpr std::uint64_t kLimit = 1024 * 1024;

  // What the JSON writer offers the limited writer over a real file, piece by piece.
  struct Counting : json::Sink {
    explicit Counting(LimitedWriter& next) : next(next) {}
    Status write(std::string_view piece) override {
      if (refused) ++after_refusal;
      offered += piece.size();
      Status status = next.write(piece);
      refused = refused || !status.ok();
      return status;
    }
    LimitedWriter& next;
    std::uint64_t offered = 0;
    bool refused = false;
    int after_refusal = 0;
  };
  const Path scratch = dir_ / "scratch";
  const int fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    WritableFile file(fd, scratch);
    LimitedWriter writer(file, kLimit);
    Counting counting(writer);
    const Status status = json::write_pretty_to(document, counting);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), kLimitMessage);
    EXPECT_TRUE(writer.exceeded());
    EXPECT_EQ(counting.after_refusal, 0);
    // Writing stopped at the first piece past the limit, not after the whole text.
    EXPECT_LE(counting.offered, kLimit + 2 * json::kSinkPieceSize);
    EXPECT_LE(writer.written(), kLimit);
    EXPECT_GT(writer.written(), kLimit - 2 * json::kSinkPieceSize);
    // The accepted text went into the file as it came, all but at most one buffer of it.
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_GT(static_cast<std::uint64_t>(st.st_size) + LimitedWriter::kBufferSize, writer.written());
  }
  ::close(fd);
  fs::remove(scratch);

  // The same through write_limited: text reaches the temporary file before the refusal (a
  // writer that built the whole text first would refuse it without writing a byte), and nothing
  // is left behind.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_MODIFY), 0);
  auto refused = write_limited(dir_ / "sessions.json", document, kLimit, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kLimitMessage);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{});
  alignas(inotify_event) char events[4096];
  const ssize_t length = ::read(watch, events, sizeof events);
  ::close(watch);
  EXPECT_GT(length, 0) << "the temporary file was never written to";
}

}  // namespace
}  // namespace kestro::storage
