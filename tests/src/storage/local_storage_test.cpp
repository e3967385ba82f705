#include "src/storage/local_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/storage/fault_injection.h"
#include "src/telemetry/recording_client.h"

namespace kestro::storage {
namespace {

namespace fs = std::filesystem;
using testing::FaultScope;
using testing::Faults;

const std::string kEnoent = "No such file or directory (os error 2)";
const std::string kEexist = "File exists (os error 17)";

std::string read_file(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void put_file(const Path& path, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

mode_t mode_of(const Path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const Path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

Path make_temp_dir(const std::string& parent) {
  std::string pattern = parent + "/kestro-storage-XXXXXX";
  const char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return Path(pattern);
}

class LocalStorage : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(::testing::TempDir()); }
  void TearDown() override { fs::remove_all(dir_); }

  // Nothing in the directory but `names` (no temporary file left behind).
  void expect_only(std::set<std::string> names) { EXPECT_EQ(names_in(dir_), names); }

  Path dir_;
  std::shared_ptr<telemetry::RecordingClient> reports_ =
      std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard installed_{reports_};
};

// Restores the file-creation mask on scope exit.
struct Umask {
  explicit Umask(mode_t mask) : previous(::umask(mask)) {}
  ~Umask() { ::umask(previous); }
  mode_t previous;
};

TEST_F(LocalStorage, WriteAtomicReplacesWithExactlyTheNewBytesAndDefaultPermissions) {
  Umask mask(022);
  const Path target = dir_ / "settings.json";
  put_file(target, "old contents that are longer", 0600);
  ASSERT_TRUE(write_atomic(target, std::string("new\0bytes", 9)).ok());
  EXPECT_EQ(read_file(target), std::string("new\0bytes", 9));
  EXPECT_EQ(mode_of(target), 0644u);
  expect_only({"settings.json"});

  ASSERT_TRUE(write_atomic(dir_ / "fresh.json", "{}").ok());
  EXPECT_EQ(read_file(dir_ / "fresh.json"), "{}");
}

TEST_F(LocalStorage, AWriterMayChangeThePermissionBits) {
  const Path target = dir_ / "keys.json";
  auto written = write_atomic_with(target, [](WritableFile& file) -> Status {
    if (::fchmod(file.fd(), 0600) != 0) return Err("fchmod");
    return file.write_all("secret");
  });
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_file(target), "secret");
}

TEST_F(LocalStorage, AFailedReplacementLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    const char* name;
    Faults faults;
    Writer writer;
    std::string error;
  };
  const Writer writes = [](WritableFile& file) { return file.write_all("replacement"); };
  const Case cases[] = {
      {"writer", {}, [](WritableFile& file) -> Status {
         (void)file.write_all("partial");
         return Err("Local notes have reached the limit");
       }, "Local notes have reached the limit"},
      {"file flush", {.file_sync = EIO}, writes, "Input/output error (os error 5)"},
      {"rename", {.rename = EACCES}, writes, "Permission denied (os error 13)"},
  };
  const Path target = dir_ / "doc.json";
  for (const Case& c : cases) {
    put_file(target, "original");
    FaultScope faults(c.faults);
    auto written = write_atomic_with(target, c.writer);
    ASSERT_FALSE(written.ok()) << c.name;
    EXPECT_EQ(written.error(), c.error) << c.name;
    EXPECT_EQ(read_file(target), "original") << c.name;
    expect_only({"doc.json"});
  }
}

TEST_F(LocalStorage, AFailedDirectoryFlushDoesNotFailTheWrite) {
  FaultScope faults({.directory_sync = EIO});
  ASSERT_TRUE(write_atomic(dir_ / "a.json", "1").ok());
  ASSERT_TRUE(write_new_atomic(dir_ / "b.json", "2").ok());
  EXPECT_EQ(read_file(dir_ / "a.json"), "1");
  EXPECT_EQ(read_file(dir_ / "b.json"), "2");
  sync_directory(dir_ / "missing");  // no effect, no failure
}

TEST_F(LocalStorage, PathsWithoutADirectoryOrMissingDirectoriesCreateNothing) {
  for (const char* target : {"", "/"}) {
    auto written = write_atomic(target, "x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Storage path has no parent directory");
    auto created = create_new_atomic(target, "x");
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().code, 0);
    EXPECT_EQ(created.error().message, "Storage path has no parent directory");
  }
  auto written = write_atomic(dir_ / "missing" / "a.json", "x");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), kEnoent);
  expect_only({});
}

TEST_F(LocalStorage, ABareFileNameIsWrittenInTheWorkingDirectory) {
  const Path previous = fs::current_path();
  fs::current_path(dir_);
  auto written = write_atomic("bare.json", "here");
  auto created = write_new_atomic("new.json", "too");
  fs::current_path(previous);
  ASSERT_TRUE(written.ok()) << written.error();
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(read_file(dir_ / "bare.json"), "here");
  expect_only({"bare.json", "new.json"});
}

// The creating writes run with and without the exclusive rename (link + unlink fallback).
class CreateNew : public LocalStorage, public ::testing::WithParamInterface<int> {
 protected:
  Faults faults() const { return {.exclusive_rename = GetParam()}; }
};

TEST_P(CreateNew, NeverOverwritesAnExistingFile) {
  FaultScope scope(faults());
  const Path target = dir_ / "material.pdf";
  ASSERT_TRUE(write_new_atomic(target, "first").ok());
  EXPECT_EQ(read_file(target), "first");

  auto again = create_new_atomic(target, "second");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(again.error().message, kEexist);
  auto text = write_new_atomic(target, "second");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), kEexist);
  EXPECT_EQ(read_file(target), "first");
  expect_only({"material.pdf"});
}

TEST_P(CreateNew, ExactlyOneOfManyConcurrentCreatorsWins) {
  const Path target = dir_ / "marker.json";
  constexpr int kWriters = 8;
  std::atomic<int> winners{0};
  std::atomic<int> refused{0};
  std::atomic<int> winner{-1};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      FaultScope scope(faults());
      auto created = create_new_atomic(target, "writer " + std::to_string(i));
      if (created.ok()) {
        ++winners;
        winner = i;
      } else if (created.error().code == EEXIST) {
        ++refused;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(refused.load(), kWriters - 1);
  EXPECT_EQ(read_file(target), "writer " + std::to_string(winner.load()));
  expect_only({"marker.json"});
}

INSTANTIATE_TEST_SUITE_P(ExclusiveRename, CreateNew, ::testing::Values(0, EINVAL),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("Renameat2")
                                                  : std::string("LinkFallback");
                         });

TEST_F(LocalStorage, CreateUniqueFileDrawsSixLettersOrDigits) {
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto file = create_unique_file(dir_, "settings-invalid-", ".json");
    ASSERT_TRUE(file.ok()) << file.error().message;
    const std::string name = file->path().filename();
    ASSERT_EQ(name.size(), std::string("settings-invalid-").size() + 6 + 5) << name;
    EXPECT_TRUE(name.starts_with("settings-invalid-") && name.ends_with(".json")) << name;
    for (char c : name.substr(17, 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 20u);
}

TEST_F(LocalStorage, UnusedSiblingNamesTheFileTagAndMilliseconds) {
  time::ManualClock clock(time::WallTime{std::chrono::milliseconds{1'700'000'000'123}});
  const Path file = dir_ / "x.json";
  auto first = unused_sibling(file, "corrupt", clock);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, dir_ / "x.json.corrupt-1700000000123");

  put_file(dir_ / "x.json.corrupt-1700000000123", "");
  put_file(dir_ / "x.json.corrupt-1700000000123-1", "");
  EXPECT_EQ(unused_sibling(file, "corrupt", clock).value(),
            dir_ / "x.json.corrupt-1700000000123-2");

  time::ManualClock before_1970(time::WallTime{std::chrono::seconds{-5}});
  EXPECT_EQ(unused_sibling(file, "backup", before_1970).value(), dir_ / "x.json.backup-0");
  EXPECT_EQ(unused_sibling(dir_ / "bad\xFFname", "backup", clock).value(),
            dir_ / "bad\xEF\xBF\xBDname.backup-1700000000123");
  for (const char* no_name : {"/", "", "a/.."}) {
    auto sibling = unused_sibling(no_name, "corrupt", clock);
    ASSERT_FALSE(sibling.ok()) << no_name;
    EXPECT_EQ(sibling.error(), "Storage path has no file name");
  }
}

TEST_F(LocalStorage, QuarantineMovesTheFileAsideUnderAFreeName) {
  time::ManualClock clock(time::WallTime{std::chrono::milliseconds{1'700'000'000'000}});
  const Path file = dir_ / "x.json";
  put_file(file, "damaged 1");
  auto first = quarantine(file, clock);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, dir_ / "x.json.corrupt-1700000000000");
  put_file(file, "damaged 2");
  auto second = quarantine(file, clock);  // the same millisecond
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, dir_ / "x.json.corrupt-1700000000000-1");
  EXPECT_EQ(read_file(*first), "damaged 1");
  EXPECT_EQ(read_file(*second), "damaged 2");
  expect_only({"x.json.corrupt-1700000000000", "x.json.corrupt-1700000000000-1"});

  auto missing = quarantine(file, clock);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kEnoent);
}

TEST_F(LocalStorage, BackupCopyKeepsTheFileAndNeverOverwrites) {
  time::ManualClock clock(time::WallTime{std::chrono::milliseconds{1'700'000'000'000}});
  const Path file = dir_ / "x.json";
  put_file(file, "keep me");
  auto copy = backup_copy(file, clock);
  ASSERT_TRUE(copy.ok()) << copy.error();
  EXPECT_EQ(*copy, dir_ / "x.json.backup-1700000000000");
  EXPECT_EQ(read_file(*copy), "keep me");
  EXPECT_EQ(read_file(file), "keep me");
  EXPECT_EQ(backup_copy(file, clock).value(), dir_ / "x.json.backup-1700000000000-1");

  auto missing = backup_copy(dir_ / "gone.json", clock);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kEnoent);
}

TEST_F(LocalStorage, ReplaceByCopyTruncatesAndCarriesThePermissionBits) {
  put_file(dir_ / "source", "short", 0640);
  put_file(dir_ / "destination", "much longer old contents", 0600);
  ASSERT_TRUE(replace_by_copy(dir_ / "source", dir_ / "destination").ok());
  EXPECT_EQ(read_file(dir_ / "destination"), "short");
  EXPECT_EQ(mode_of(dir_ / "destination"), 0640u);
  EXPECT_EQ(read_file(dir_ / "source"), "short");
}

// ---- Cross-volume fallbacks, through the EXDEV seam ----------------------------------------

TEST_F(LocalStorage, CrossVolumeReplacementCopiesOverTheTargetAndNoticesOnce) {
  FaultScope faults({.rename = EXDEV});
  const Path target = dir_ / "doc.json";
  put_file(target, "old");
  ASSERT_TRUE(write_atomic(target, "new").ok());
  EXPECT_EQ(read_file(target), "new");
  fs::remove(target);
  ASSERT_TRUE(write_atomic(target, "newer").ok());
  EXPECT_EQ(read_file(target), "newer");
  expect_only({"doc.json"});

  auto notices = reports_->events_for("local_storage");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].message, "Replaced a file by copy after a cross-volume rename");
  EXPECT_EQ(notices[0].level, telemetry::Level::info);
  EXPECT_EQ(notices[0].data, (telemetry::Json{{"destination_existed", true}}));
}

TEST_F(LocalStorage, CrossVolumeCreationWritesInPlaceAndStillRefusesToOverwrite) {
  FaultScope faults({.rename = EXDEV});
  const Path target = dir_ / "pending.json";
  ASSERT_TRUE(create_new_atomic(target, "created").ok());
  EXPECT_EQ(read_file(target), "created");
  auto again = create_new_atomic(target, "other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(read_file(target), "created");
  expect_only({"pending.json"});

  auto notices = reports_->events_for("local_storage");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].message, "Created a file in place after a cross-volume rename");
  EXPECT_EQ(notices[0].data, telemetry::Json::object());
}

TEST_F(LocalStorage, CrossVolumeFileMoveCopiesAndRemovesTheSource) {
  FaultScope faults({.rename = EXDEV});
  put_file(dir_ / "a.json", "contents", 0640);
  ASSERT_TRUE(move_file(dir_ / "a.json", dir_ / "b.json").ok());
  EXPECT_EQ(read_file(dir_ / "b.json"), "contents");
  EXPECT_EQ(mode_of(dir_ / "b.json"), 0640u);
  expect_only({"b.json"});

  auto notices = reports_->events_for("local_storage");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].message, "Moved a file by copy after a cross-volume rename");
  EXPECT_EQ(notices[0].data, (telemetry::Json{{"destination_existed", false}}));
}

TEST_F(LocalStorage, CrossVolumeMovesSucceedWhenTheSourceCannotBeRemoved) {
  FaultScope faults({.rename = EXDEV, .remove = EACCES});
  put_file(dir_ / "a.json", "contents");
  fs::create_directories(dir_ / "tree" / "sub");
  put_file(dir_ / "tree" / "sub" / "f", "f");

  ::testing::internal::CaptureStderr();
  auto file_moved = move_file(dir_ / "a.json", dir_ / "b.json");
  auto tree_moved = move_directory(dir_ / "tree", dir_ / "moved");
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(file_moved.ok()) << file_moved.error();
  ASSERT_TRUE(tree_moved.ok()) << tree_moved.error();
  EXPECT_EQ(read_file(dir_ / "b.json"), "contents");
  EXPECT_EQ(read_file(dir_ / "moved" / "sub" / "f"), "f");
  expect_only({"a.json", "b.json", "tree", "moved"});

  const std::string file_line = "Could not remove a moved file: Permission denied (os error 13)";
  const std::string tree_line =
      "Could not remove a moved directory: Permission denied (os error 13)";
  EXPECT_EQ(stderr_text, file_line + "\n" + tree_line + "\n");
  auto logged = reports_->events_for("native_callback");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].message, file_line);
  EXPECT_EQ(logged[1].message, tree_line);
}

TEST_F(LocalStorage, CrossVolumeDirectoryMoveCopiesTheTreeAndRemovesTheSource) {
  FaultScope faults({.rename = EXDEV});
  fs::create_directories(dir_ / "preset" / "materials" / "empty");
  put_file(dir_ / "preset" / "context.json", "{}", 0600);
  put_file(dir_ / "preset" / "materials" / "cv.pdf", "%PDF");
  ASSERT_TRUE(move_directory(dir_ / "preset", dir_ / "moved").ok());
  EXPECT_EQ(read_file(dir_ / "moved" / "context.json"), "{}");
  EXPECT_EQ(mode_of(dir_ / "moved" / "context.json"), 0600u);
  EXPECT_EQ(read_file(dir_ / "moved" / "materials" / "cv.pdf"), "%PDF");
  EXPECT_TRUE(fs::is_directory(dir_ / "moved" / "materials" / "empty"));
  expect_only({"moved"});
}

TEST_F(LocalStorage, AFailedCrossVolumeDirectoryMoveKeepsTheSourceAndAnyExistingDestination) {
  FaultScope faults({.rename = EXDEV});
  fs::create_directories(dir_ / "preset" / "sub");
  put_file(dir_ / "preset" / "sub" / "a", "a");
  fs::create_symlink("a", dir_ / "preset" / "sub" / "link");

  auto moved = move_directory(dir_ / "preset", dir_ / "moved");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "Local storage contains a symbolic link");
  expect_only({"preset"});  // the partial copy is gone
  EXPECT_TRUE(fs::is_symlink(dir_ / "preset" / "sub" / "link"));

  fs::remove(dir_ / "preset" / "sub" / "link");
  fs::create_directory(dir_ / "existing");
  put_file(dir_ / "existing" / "keep", "keep");
  moved = move_directory(dir_ / "preset", dir_ / "existing");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), kEexist);
  EXPECT_EQ(read_file(dir_ / "existing" / "keep"), "keep");
  EXPECT_EQ(read_file(dir_ / "preset" / "sub" / "a"), "a");
}

TEST_F(LocalStorage, CopyTreeLeavesThePartialCopyOnFailure) {
  fs::create_directory(dir_ / "src");
  fs::create_symlink("/etc/hostname", dir_ / "src" / "link");
  auto copied = copy_tree(dir_ / "src", dir_ / "dst");
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error(), "Local storage contains a symbolic link");
  EXPECT_TRUE(fs::is_directory(dir_ / "dst"));

  auto onto_existing = copy_tree(dir_ / "src", dir_ / "dst");
  ASSERT_FALSE(onto_existing.ok());
  EXPECT_EQ(onto_existing.error(), kEexist);
}

// ---- A real second volume, where the machine has one ---------------------------------------

TEST_F(LocalStorage, MovesAcrossRealVolumes) {
  struct stat here {}, shm {};
  if (::stat(dir_.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const Path other = make_temp_dir("/dev/shm");
  put_file(dir_ / "a.json", std::string(200'000, 'x'), 0640);
  fs::create_directories(dir_ / "tree" / "sub");
  put_file(dir_ / "tree" / "sub" / "f", "f");

  auto file_moved = move_file(dir_ / "a.json", other / "a.json");
  auto tree_moved = move_directory(dir_ / "tree", other / "tree");
  const std::string moved_bytes = read_file(other / "a.json");
  const mode_t moved_mode = mode_of(other / "a.json");
  const std::string nested = read_file(other / "tree" / "sub" / "f");
  fs::remove_all(other);

  ASSERT_TRUE(file_moved.ok()) << file_moved.error();
  ASSERT_TRUE(tree_moved.ok()) << tree_moved.error();
  EXPECT_EQ(moved_bytes, std::string(200'000, 'x'));
  EXPECT_EQ(moved_mode, 0640u);
  EXPECT_EQ(nested, "f");
  expect_only({});
}

}  // namespace
}  // namespace kestro::storage
