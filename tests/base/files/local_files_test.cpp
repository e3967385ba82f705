#include "base/files/local_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files/fault_injection.h"

namespace kestro::files {
namespace {

namespace fs = std::filesystem;
using testing::FaultScope;
using testing::Faults;

const std::string kEnoent = "No such file or directory (os error 2)";
const std::string kEexist = "File exists (os error 17)";
const std::string kTooLarge = "File too large (os error 27)";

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

std::size_t temporaries_in(const Path& dir) {
  std::size_t count = 0;
  for (const std::string& name : names_in(dir)) count += name.starts_with(".tmp") ? 1 : 0;
  return count;
}

// Sets the modification time of `path` (a link itself, not its target) to `age` before `clock`.
void set_age(const Path& path, const time::Clock& clock, std::chrono::minutes age) {
  const auto since_epoch = (clock.wall() - age).time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const long nanoseconds = static_cast<long>((since_epoch - seconds).count());
  const timespec times[2] = {{seconds.count(), nanoseconds}, {seconds.count(), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Runs `body` in a forked child, for state that lives as long as the process; true when it
// returned true.
bool in_child_process(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Path make_temp_dir(const std::string& parent) {
  std::string pattern = parent + "/kestro-files-XXXXXX";
  const char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return Path(pattern);
}

// Restores the file-creation mask on scope exit.
struct Umask {
  explicit Umask(mode_t mask) : previous(::umask(mask)) {}
  ~Umask() { ::umask(previous); }
  mode_t previous;
};

// What the layer told its reporter.
struct Told {
  std::string operation;  // "" for an error line
  std::string message;
  json::Value data;
};

std::mutex told_mutex;
std::vector<Told> told;

void record_notice(std::string_view operation, std::string_view message, json::Value data) {
  std::lock_guard lock(told_mutex);
  told.push_back({std::string(operation), std::string(message), std::move(data)});
}

void record_error(std::string_view message) {
  std::lock_guard lock(told_mutex);
  told.push_back({"", std::string(message), json::Value()});
}

std::vector<Told> told_so_far() {
  std::lock_guard lock(told_mutex);
  return told;
}

class LocalStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir(::testing::TempDir());
    told.clear();
    set_reporter({.notice_once = &record_notice, .error = &record_error});
  }
  void TearDown() override {
    set_reporter({});
    fs::remove_all(dir_);
  }

  // Nothing in the directory but `names` (no temporary file left behind).
  void expect_only(std::set<std::string> names) { EXPECT_EQ(names_in(dir_), names); }

  Path dir_;
};

TEST_F(LocalStorage, WriteAtomicReplacesWithExactlyTheNewBytesAndPrivatePermissions) {
  Umask mask(022);
  const Path target = dir_ / "settings.json";
  put_file(target, "old contents that are longer", 0644);
  ASSERT_TRUE(write_atomic(target, std::string("new\0bytes", 9)).ok());
  EXPECT_EQ(read_file(target), std::string("new\0bytes", 9));
  EXPECT_EQ(mode_of(target), 0600u);
  expect_only({"settings.json"});

  ASSERT_TRUE(write_atomic(dir_ / "fresh.json", "{}").ok());
  EXPECT_EQ(read_file(dir_ / "fresh.json"), "{}");
}

TEST_F(LocalStorage, EverythingTheLayerWritesIsPrivateWhateverTheUmaskAndTheFormerMode) {
  // The cross-volume fallbacks are checked with their notices, which go out once per process.
  for (mode_t mask : {0000, 0022, 0027, 0077, 0277}) {
    SCOPED_TRACE(mask);
    const Path folder = dir_ / ("mask" + std::to_string(mask));
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const Path replaced = folder / "replaced";
    const Path created = folder / "created";
    const Path via = folder / "via";
    const Path copied = folder / "copied";
    put_file(replaced, "old", 0755);
    put_file(folder / "via.part", "a leftover of a crash", 0644);
    put_file(folder / "source", "new", 0644);
    put_file(copied, "old", 0644);
    fs::create_directories(folder / "tree" / "sub");
    fs::permissions(folder / "tree" / "sub", fs::perms::all);
    put_file(folder / "tree" / "sub" / "f", "new", 0666);
    Umask umask(mask);
    ASSERT_TRUE(write_atomic(replaced, "new").ok());
    ASSERT_TRUE(write_new_atomic(created, "new").ok());
    const Writer writer = [](WritableFile& file) { return file.write_all("new"); };
    ASSERT_TRUE(write_atomic_via(via, folder / "via.part", writer).ok());
    ASSERT_TRUE(replace_by_copy(folder / "source", copied).ok());
    auto unique = create_unique_file(folder, "settings-invalid-", ".json");
    ASSERT_TRUE(unique.ok()) << unique.error().message;
    ASSERT_TRUE(::write(unique->fd(), "new", 3) == 3);
    auto backup = backup_copy(folder / "source");
    ASSERT_TRUE(backup.ok()) << backup.error();
    ASSERT_TRUE(copy_tree(folder / "tree", folder / "copied-tree").ok());
    const Path in_tree = folder / "copied-tree" / "sub" / "f";
    for (const Path& path : {replaced, created, via, copied, unique->path(), *backup, in_tree}) {
      EXPECT_EQ(read_file(path), "new") << path;
      EXPECT_EQ(mode_of(path), 0600u) << path;
    }
    for (const Path& path : {folder / "copied-tree", folder / "copied-tree" / "sub"}) {
      EXPECT_EQ(mode_of(path), 0700u) << path;
    }
    EXPECT_EQ(temporaries_in(folder), 0u);
    EXPECT_FALSE(fs::exists(folder / "via.part"));
  }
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
  // Through a fresh temporary file, and through a named one that a crash left behind.
  const std::function<Status(const Writer&)> replacements[] = {
      [&](const Writer& writer) { return write_atomic_with(target, writer); },
      [&](const Writer& writer) {
        put_file(dir_ / "doc.json.part", "left by a crash");
        return write_atomic_via(target, dir_ / "doc.json.part", writer);
      },
  };
  for (const auto& replace : replacements) {
    for (const Case& c : cases) {
      put_file(target, "original");
      FaultScope faults(c.faults);
      auto written = replace(c.writer);
      ASSERT_FALSE(written.ok()) << c.name;
      EXPECT_EQ(written.error(), c.error) << c.name;
      EXPECT_EQ(read_file(target), "original") << c.name;
      expect_only({"doc.json"});
    }
  }
}

TEST_F(LocalStorage, ANamedTemporaryFileIsFlushedBeforeItsRenameAndTheDirectoryAfter) {
  const Path target = dir_ / "cache.bin";
  const Path temporary = dir_ / "cache.part";
  put_file(target, "old");
  put_file(temporary, "a longer leftover of an earlier crash");
  std::vector<std::string> steps;
  Faults faults;
  faults.before_sync = [&](bool directory) { steps.push_back(directory ? "flush directory" : "flush file"); };
  faults.before_rename = [&](const Path& from, const Path& to) {
    steps.push_back("rename " + from.filename().string() + " to " + to.filename().string());
  };
  {
    FaultScope scope(faults);
    auto written = write_atomic_via(target, temporary, [](WritableFile& file) { return file.write_all("new"); });
    ASSERT_TRUE(written.ok()) << written.error();
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"flush file", "rename cache.part to cache.bin", "flush directory"}));
  EXPECT_EQ(read_file(target), "new");
  expect_only({"cache.bin"});

  // A temporary file that cannot be opened fails the write before anything is touched.
  fs::create_directories(temporary);
  auto refused = write_atomic_via(target, temporary, [](WritableFile& file) { return file.write_all("newer"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(target), "new");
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

// The placements that never replace (creating writes, quarantine) run with and without the
// exclusive rename (link + unlink fallback).
class ExclusivePlacement : public LocalStorage, public ::testing::WithParamInterface<int> {
 protected:
  Faults faults() const { return {.exclusive_rename = GetParam()}; }
};

TEST_P(ExclusivePlacement, NeverOverwritesAnExistingFile) {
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

TEST_P(ExclusivePlacement, ExactlyOneOfManyConcurrentCreatorsWins) {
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

TEST_P(ExclusivePlacement, QuarantineTakesTheNextCounterWhenANameIsTakenJustBeforeTheMove) {
  time::ManualClock clock(time::WallTime{std::chrono::milliseconds{1'700'000'000'000}});
  const Path file = dir_ / "x.json";
  const Path first = dir_ / "x.json.corrupt-1700000000000";
  put_file(file, "damaged");
  Faults faults = this->faults();
  // Another writer takes the first free name between its examination and the move.
  faults.before_rename = [&](const Path&, const Path& to) {
    if (to == first && !fs::exists(first)) put_file(first, "someone else's");
  };
  FaultScope scope(faults);
  auto moved = quarantine(file, clock);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(*moved, dir_ / "x.json.corrupt-1700000000000-1");
  EXPECT_EQ(read_file(first), "someone else's");
  EXPECT_EQ(read_file(*moved), "damaged");
  expect_only({"x.json.corrupt-1700000000000", "x.json.corrupt-1700000000000-1"});
}

INSTANTIATE_TEST_SUITE_P(ExclusiveRename, ExclusivePlacement, ::testing::Values(0, EINVAL),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("Renameat2")
                                                  : std::string("LinkFallback");
                         });

TEST_F(LocalStorage, AKernelWithoutTheExclusiveRenameIsRememberedForTheProcess) {
  // The memory lasts as long as the process, so it is exercised in a child.
  const bool ok = in_child_process([&] {
    bool fine = true;
    {
      FaultScope missing({.exclusive_rename = ENOSYS});
      fine &= write_new_atomic(dir_ / "a.json", "a").ok();
    }
    // From now on renameat2 is not called at all: a failure injected into it never shows.
    FaultScope failing({.exclusive_rename = EIO});
    fine &= write_new_atomic(dir_ / "b.json", "b").ok();
    auto again = create_new_atomic(dir_ / "a.json", "other");
    fine &= !again.ok() && again.error().code == EEXIST;
    return fine;
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(read_file(dir_ / "a.json"), "a");
  EXPECT_EQ(read_file(dir_ / "b.json"), "b");
  expect_only({"a.json", "b.json"});
}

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

TEST_F(LocalStorage, OnlyAMissingNameCountsAsFree) {
  time::ManualClock clock(time::WallTime{std::chrono::milliseconds{1'700'000'000'000}});
  put_file(dir_ / "file.txt", "x");
  fs::create_directory_symlink("loop", dir_ / "loop");
  const std::string long_name(240, 'n');  // 240 + ".corrupt-1700000000000" is past 255 bytes
  put_file(dir_ / long_name, "damaged");
  struct Case {
    Path path;
    std::string error;
  };
  const Case cases[] = {
      {dir_ / "file.txt" / "x.json", "Not a directory (os error 20)"},
      {dir_ / "loop" / "x.json", "Too many levels of symbolic links (os error 40)"},
      {dir_ / long_name, "File name too long (os error 36)"},
  };
  for (const Case& c : cases) {
    auto sibling = unused_sibling(c.path, "corrupt", clock);
    ASSERT_FALSE(sibling.ok()) << c.path;
    EXPECT_EQ(sibling.error(), c.error) << c.path;
    auto moved = quarantine(c.path, clock);
    ASSERT_FALSE(moved.ok()) << c.path;
    EXPECT_EQ(moved.error(), c.error) << c.path;
  }
  EXPECT_EQ(read_file(dir_ / long_name), "damaged");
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

TEST_F(LocalStorage, ReplaceByCopyTruncatesAndLeavesTheCopyPrivate) {
  put_file(dir_ / "source", "short", 0640);
  put_file(dir_ / "destination", "much longer old contents", 0644);
  ASSERT_TRUE(replace_by_copy(dir_ / "source", dir_ / "destination").ok());
  EXPECT_EQ(read_file(dir_ / "destination"), "short");
  EXPECT_EQ(mode_of(dir_ / "destination"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "source"), 0640u);
  EXPECT_EQ(read_file(dir_ / "source"), "short");
}

// ---- Cross-volume fallbacks, through the EXDEV seam ----------------------------------------

TEST_F(LocalStorage, CrossVolumeReplacementCopiesOverTheTargetAndTellsTheReporter) {
  Umask mask(027);
  FaultScope faults({.rename = EXDEV});
  const Path target = dir_ / "doc.json";
  put_file(target, "old", 0644);
  ASSERT_TRUE(write_atomic(target, "new").ok());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  fs::remove(target);
  ASSERT_TRUE(write_atomic(target, "newer").ok());
  EXPECT_EQ(read_file(target), "newer");
  expect_only({"doc.json"});

  // Each fallback is told; the reporter sends a kind once (telemetry::notice_once).
  auto notices = told_so_far();
  ASSERT_EQ(notices.size(), 2u);
  for (const Told& notice : notices) {
    EXPECT_EQ(notice.operation, "local_storage");
    EXPECT_EQ(notice.message, "Replaced a file by copy after a cross-volume rename");
  }
  EXPECT_EQ(notices[0].data, (json::Value{{"destination_existed", true}}));
  EXPECT_EQ(notices[1].data, (json::Value{{"destination_existed", false}}));
}

TEST_F(LocalStorage, CrossVolumeCreationWritesInPlaceAndStillRefusesToOverwrite) {
  Umask mask(027);
  FaultScope faults({.rename = EXDEV});
  const Path target = dir_ / "pending.json";
  ASSERT_TRUE(create_new_atomic(target, "created").ok());
  EXPECT_EQ(read_file(target), "created");
  EXPECT_EQ(mode_of(target), 0600u);
  auto again = create_new_atomic(target, "other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(read_file(target), "created");
  expect_only({"pending.json"});

  auto notices = told_so_far();
  ASSERT_EQ(notices.size(), 2u);  // the refused second creation took the fallback too
  for (const Told& notice : notices) {
    EXPECT_EQ(notice.operation, "local_storage");
    EXPECT_EQ(notice.message, "Created a file in place after a cross-volume rename");
    EXPECT_EQ(notice.data, json::Value::object());
  }
}

TEST_F(LocalStorage, CrossVolumeFileMoveCopiesAndRemovesTheSource) {
  FaultScope faults({.rename = EXDEV});
  put_file(dir_ / "a.json", "contents", 0640);
  ASSERT_TRUE(move_file(dir_ / "a.json", dir_ / "b.json").ok());
  EXPECT_EQ(read_file(dir_ / "b.json"), "contents");
  EXPECT_EQ(mode_of(dir_ / "b.json"), 0600u);
  expect_only({"b.json"});

  auto notices = told_so_far();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].operation, "local_storage");
  EXPECT_EQ(notices[0].message, "Moved a file by copy after a cross-volume rename");
  EXPECT_EQ(notices[0].data, (json::Value{{"destination_existed", false}}));
}

TEST_F(LocalStorage, CrossVolumeMovesSucceedWhenTheSourceCannotBeRemoved) {
  FaultScope faults({.rename = EXDEV, .remove = EACCES});
  put_file(dir_ / "a.json", "contents");
  fs::create_directories(dir_ / "tree" / "sub");
  put_file(dir_ / "tree" / "sub" / "f", "f");

  auto file_moved = move_file(dir_ / "a.json", dir_ / "b.json");
  auto tree_moved = move_directory(dir_ / "tree", dir_ / "moved");
  ASSERT_TRUE(file_moved.ok()) << file_moved.error();
  ASSERT_TRUE(tree_moved.ok()) << tree_moved.error();
  EXPECT_EQ(read_file(dir_ / "b.json"), "contents");
  EXPECT_EQ(read_file(dir_ / "moved" / "sub" / "f"), "f");
  expect_only({"a.json", "b.json", "tree", "moved"});

  const std::string file_line = "Could not remove a moved file: Permission denied (os error 13)";
  const std::string tree_line =
      "Could not remove a moved directory: Permission denied (os error 13)";
  std::vector<std::string> errors;
  for (const Told& line : told_so_far()) {
    if (line.operation.empty()) errors.push_back(line.message);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{file_line, tree_line}));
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

TEST_F(LocalStorage, AFailedTreeCopyLeavesNothingBehind) {
  fs::create_directories(dir_ / "src" / "sub");
  put_file(dir_ / "src" / "a", "a");
  put_file(dir_ / "src" / "sub" / "b", "b");
  fs::create_symlink("/etc/hostname", dir_ / "src" / "sub" / "link");
  auto copied = copy_tree(dir_ / "src", dir_ / "dst");
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error(), "Local storage contains a symbolic link");
  expect_only({"src"});

  fs::create_directory(dir_ / "dst");
  put_file(dir_ / "dst" / "keep", "keep");
  auto onto_existing = copy_tree(dir_ / "src", dir_ / "dst");
  ASSERT_FALSE(onto_existing.ok());
  EXPECT_EQ(onto_existing.error(), kEexist);
  EXPECT_EQ(names_in(dir_ / "dst"), std::set<std::string>{"keep"});

  auto no_parent = copy_tree(dir_ / "src", dir_ / "missing" / "dst");
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error(), kEnoent);
  expect_only({"src", "dst"});
}

// ---- Private folders ------------------------------------------------------------------------

TEST_F(LocalStorage, MakePrivateDirectoryCreatesOrNarrowsTheFolderToTheOwner) {
  Umask mask(022);
  struct Case {
    const char* name;
    std::function<void(const Path&)> prepare;
  };
  const Case cases[] = {
      {"missing, with a missing parent", [](const Path&) {}},
      {"made with the default mode", [](const Path& folder) {
         fs::create_directories(folder);
         fs::permissions(folder, static_cast<fs::perms>(0755));
       }},
      {"open to everyone, set-group-id", [](const Path& folder) {
         fs::create_directories(folder);
         ASSERT_EQ(::chmod(folder.c_str(), 02777), 0);
       }},
      {"already private", [](const Path& folder) {
         fs::create_directories(folder);
         fs::permissions(folder, static_cast<fs::perms>(0700));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Path parent = dir_ / c.name;
    const Path folder = parent / "app.kestro.desktop";
    c.prepare(folder);
    const bool existed = fs::exists(folder);
    if (existed) put_file(folder / "settings.json", "{}", 0644);
    const Status made = make_private_directory(folder);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(mode_of(folder), 0700u);
    // A parent it made is private too; one that was there is left alone.
    EXPECT_EQ(mode_of(parent), existed ? 0755u : 0700u);
    // Only the folder: what is in it keeps its mode.
    if (existed) {
      EXPECT_EQ(mode_of(folder / "settings.json"), 0644u);
    }
  }
}

TEST_F(LocalStorage, MakePrivateDirectoryFollowsALinkTheUserMadeAndRefusesAFile) {
  Umask mask(022);
  fs::create_directory(dir_ / "elsewhere");
  fs::permissions(dir_ / "elsewhere", static_cast<fs::perms>(0755));
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "linked");
  ASSERT_TRUE(make_private_directory(dir_ / "linked").ok());
  EXPECT_TRUE(fs::is_symlink(dir_ / "linked"));
  EXPECT_EQ(mode_of(dir_ / "elsewhere"), 0700u);

  put_file(dir_ / "file", "not a folder", 0644);
  const Status refused = make_private_directory(dir_ / "file");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Not a directory (os error 20)");
  EXPECT_EQ(mode_of(dir_ / "file"), 0644u);
}

// ---- Stale temporaries ----------------------------------------------------------------------

TEST_F(LocalStorage, StaleTemporariesOfTheLayerAreRemovedAndEverythingElseKept) {
  using std::chrono::minutes;
  const time::ManualClock clock;
  enum class Kind { file, folder, link, fifo };
  struct Case {
    std::string path;  // below the swept folder
    Kind kind;
    minutes age;
    bool removed;
  };
  const std::string deep8 = "d/d/d/d/d/d/d/d/";  // eight folders below the swept one
  const std::vector<Case> cases = {
      {".tmpAb12Cd", Kind::file, minutes(11), true},
      {".tmpAb12Ce", Kind::file, minutes(10), false},  // not older than ten minutes yet
      {".tmpAb12Cf", Kind::file, minutes(9), false},
      {".tmpFuture", Kind::file, minutes(-60), false},  // the clock was set back
      {"sessions/.tmpZZZZZZ", Kind::file, minutes(24 * 60), true},
      {"cloud-actions/owner/results/.tmp000000", Kind::file, minutes(60), true},
      {deep8 + ".tmpDeep08", Kind::file, minutes(60), true},
      {deep8 + "d/.tmpDeep09", Kind::file, minutes(60), false},  // deeper than the layer writes
      {".tmpTree01", Kind::folder, minutes(11), true},  // a tree copy that never finished
      {".tmpTree02", Kind::folder, minutes(1), false},
      {".tmpTree02/.tmpInner", Kind::file, minutes(60), false},  // a fresh copy is not entered
      // Look-alikes and other files.
      {".tmp", Kind::file, minutes(60), false},
      {".tmpAb12C", Kind::file, minutes(60), false},
      {".tmpAb12Cde", Kind::file, minutes(60), false},
      {".tmpAb-2Cd", Kind::file, minutes(60), false},
      {".tmpAb12C\xC3\xA9", Kind::file, minutes(60), false},
      {".TMPAb12Cd", Kind::file, minutes(60), false},
      {"x.tmpAb12Cd", Kind::file, minutes(60), false},
      {".tmpAb12Cd.json", Kind::file, minutes(60), false},
      {"tmpAb12Cd", Kind::file, minutes(60), false},
      {"settings.json", Kind::file, minutes(60), false},
      {"settings-invalid-Q7a2Zk.json", Kind::file, minutes(60), false},
      {"pending-update.tmp", Kind::file, minutes(60), false},
      {"sessions.json.corrupt-1700000000000", Kind::file, minutes(60), false},
      {".tmpFifo01", Kind::fifo, minutes(60), false},
      // Links are neither followed nor removed, and foreign trees are not entered.
      {".tmpLink01", Kind::link, minutes(60), false},
      {"linked", Kind::link, minutes(60), false},
      {"webview/.tmpWebKit", Kind::file, minutes(60), false},
  };

  const Path app = dir_ / "app";
  const Path outside = dir_ / "outside";
  fs::create_directories(outside);
  put_file(outside / ".tmpOut001", "not ours");
  put_file(outside / "target", "link target");
  for (const Case& c : cases) {
    const Path path = app / c.path;
    fs::create_directories(path.parent_path());
    switch (c.kind) {
      case Kind::file: put_file(path, "x"); break;
      case Kind::folder: fs::create_directories(path / "sub"); put_file(path / "sub" / "f", "x"); break;
      case Kind::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case Kind::link:
        fs::create_symlink(c.path == "linked" ? outside : outside / "target", path);
        break;
    }
  }
  // Times last: filling a folder moves its modification time.
  for (const Case& c : cases) set_age(app / c.path, clock, c.age);
  set_age(outside / ".tmpOut001", clock, minutes(60));

  const Path foreign[] = {app / "webview"};
  std::size_t expected = 0;
  for (const Case& c : cases) expected += c.removed ? 1 : 0;
  EXPECT_EQ(remove_stale_temporaries(app, foreign, clock), expected);
  for (const Case& c : cases) {
    std::error_code ignored;
    EXPECT_EQ(fs::exists(fs::symlink_status(app / c.path, ignored)), !c.removed) << c.path;
  }
  EXPECT_EQ(read_file(outside / ".tmpOut001"), "not ours");
  EXPECT_EQ(read_file(outside / "target"), "link target");

  // A missing folder is nothing to do.
  EXPECT_EQ(remove_stale_temporaries(dir_ / "missing", {}, clock), 0u);
}

TEST_F(LocalStorage, TheNamesTheLayerGivesItsTemporariesAreTheOnesItRemoves) {
  // What a process that died mid-write leaves: the layer's own temporary, beside the target.
  const time::ManualClock clock;
  const Path target = dir_ / "settings.json";
  std::vector<Path> seen;
  FaultScope faults({.before_sync = [&](bool folder) {
    if (folder) return;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename() != "settings.json") seen.push_back(entry.path());
    }
  }});
  ASSERT_TRUE(write_atomic(target, "new").ok());
  ASSERT_TRUE(create_new_atomic(dir_ / "created", "new").ok());
  ASSERT_EQ(seen.size(), 2u);
  for (const Path& leftover : seen) {
    put_file(leftover, "as a kill before the rename leaves it");
    set_age(leftover, clock, std::chrono::minutes(11));
  }
  EXPECT_EQ(remove_stale_temporaries(dir_, {}, clock), 2u);
  expect_only({"settings.json", "created"});
}

// Limits the size of files this process writes for its lifetime, so that a copy stops part-way
// with EFBIG ("File too large").
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes) : previous_handler(::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit limited = previous;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, previous_handler);
  }
  rlimit previous{};
  sighandler_t previous_handler;
};

TEST_F(LocalStorage, ACrossVolumeCopyThatFailsPartWayLeavesTheDestinationAsItWas) {
  const std::string large(256 * 1024, 'L');
  struct Operation {
    const char* name;
    std::function<Status()> run;
    Path source;       // intact afterwards
    Path destination;  // as before afterwards
  };
  fs::create_directories(dir_ / "tree" / "sub");
  put_file(dir_ / "tree" / "a", "a");
  put_file(dir_ / "tree" / "sub" / "large", large);
  put_file(dir_ / "large", large);
  const Operation operations[] = {
      {"move_file", [&] { return move_file(dir_ / "large", dir_ / "old"); }, dir_ / "large",
       dir_ / "old"},
      {"replace_by_copy", [&] { return replace_by_copy(dir_ / "large", dir_ / "old"); },
       dir_ / "large", dir_ / "old"},
      {"move_directory", [&] { return move_directory(dir_ / "tree", dir_ / "moved"); },
       dir_ / "tree" / "sub" / "large", dir_ / "moved"},
  };
  struct Failure {
    const char* name;
    Faults faults;
    rlim_t size_limit;
    std::string error;
  };
  const Failure failures[] = {
      {"write stops at the size limit", {.rename = EXDEV}, 64 * 1024, kTooLarge},
      {"flush fails", {.rename = EXDEV, .file_sync = EIO}, RLIM_INFINITY,
       "Input/output error (os error 5)"},
  };
  for (const Failure& failure : failures) {
    for (const Operation& operation : operations) {
      put_file(dir_ / "old", "old");
      Status result;
      {
        FileSizeLimit limit(failure.size_limit);
        FaultScope faults(failure.faults);
        result = operation.run();
      }
      const std::string what = std::string(operation.name) + ", " + failure.name;
      ASSERT_FALSE(result.ok()) << what;
      EXPECT_EQ(result.error(), failure.error) << what;
      EXPECT_EQ(read_file(operation.source), large) << what;
      if (operation.destination == dir_ / "old") {
        EXPECT_EQ(read_file(dir_ / "old"), "old") << what;
      } else {
        EXPECT_FALSE(fs::exists(operation.destination)) << what;
      }
      expect_only({"tree", "large", "old"});
    }
  }
}

// ---- Crashes --------------------------------------------------------------------------------

// Document `generation` of the crash test: a header naming it and its length, a body that
// depends on both, and a trailer, so that any torn or mixed file is recognised.
std::string crash_header(std::uint64_t generation, std::size_t length) {
  return "generation " + std::to_string(generation) + " length " + std::to_string(length) + "\n";
}
std::size_t crash_body_length(std::uint64_t generation) {
  return 1 + (generation * 7'919) % (384 * 1024);
}
char crash_body_char(std::uint64_t generation, std::size_t i) {
  return static_cast<char>('a' + (generation + i) % 26);
}
std::string crash_trailer(std::uint64_t generation) {
  return "\nend " + std::to_string(generation) + "\n";
}

// Builds the document into `out`, reusing its storage. The crash test builds and reads hundreds
// of documents; under AddressSanitizer freed memory is held back for a while, and the more
// memory the test process has touched, the slower each fork and the end of each forked writer.
void crash_document_into(std::uint64_t generation, std::string& out) {
  const std::size_t length = crash_body_length(generation);
  const std::string trailer = crash_trailer(generation);
  out.clear();
  out += crash_header(generation, length);
  out.reserve(out.size() + length + trailer.size());
  for (std::size_t i = 0; i < length; ++i) out += crash_body_char(generation, i);
  out += trailer;
}

// The generation of a whole document, or nothing; it makes no copy of the document.
std::optional<std::uint64_t> whole_generation(std::string_view bytes) {
  constexpr std::string_view kLead = "generation ";
  if (!bytes.starts_with(kLead)) return std::nullopt;
  std::uint64_t generation = 0;
  const char* end = bytes.data() + bytes.size();
  if (std::from_chars(bytes.data() + kLead.size(), end, generation).ec != std::errc()) {
    return std::nullopt;
  }
  const std::size_t length = crash_body_length(generation);
  const std::string header = crash_header(generation, length);
  const std::string trailer = crash_trailer(generation);
  if (bytes.size() != header.size() + length + trailer.size() || !bytes.starts_with(header) ||
      !bytes.ends_with(trailer)) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[header.size() + i] != crash_body_char(generation, i)) return std::nullopt;
  }
  return generation;
}

// Reads a whole file into `out`, reusing its storage; a missing file reads as empty.
void read_file_into(const Path& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  out.resize(::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(got + 4096);  // more than its size said
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  ::close(fd);
}

// What a writer of the crash test tells the test through its pipe. Each record goes out in one
// write(2) of fewer than PIPE_BUF bytes, so a kill never leaves half a record in the pipe.
struct WriterReport {
  enum Kind : std::uint8_t { kStarted, kFinished, kStopped, kFailed };
  Kind kind = kFailed;
  std::uint64_t generation = 0;
};

// The moments of a write at which an aimed writer stops and waits for its kill.
enum class Stop {
  kNowhere,        // writes until it is killed
  kBeforeFilling,  // the temporary file exists, empty
  kHalfFilled,     // the first half of the document is in the temporary file
  kBeforeRename,   // the temporary file is whole and flushed
  kAfterRename,    // the rename is done, the directory not yet flushed
  kAfterWrite,     // write_atomic returned
};

struct Aim {
  Stop stop;
  const char* moment;
  bool replaced;  // the target then holds the new document
};

const Aim kAims[] = {
    {Stop::kBeforeFilling, "with an empty temporary file", false},
    {Stop::kHalfFilled, "with a half-filled temporary file", false},
    {Stop::kBeforeRename, "with a flushed temporary file before the rename", false},
    {Stop::kAfterRename, "after the rename, before the directory flush", true},
    {Stop::kAfterWrite, "after a completed write", true},
};

// How many bytes of the new document the temporary file of a write killed at `stop` holds, or
// nothing when no temporary file stays behind.
std::optional<std::size_t> temporary_left_at(Stop stop, std::size_t document_size) {
  switch (stop) {
    case Stop::kBeforeFilling:
      return 0;
    case Stop::kHalfFilled:
      return document_size / 2;
    case Stop::kBeforeRename:
      return document_size;
    default:
      return std::nullopt;
  }
}

// Sends one report of a writer; a writer that cannot report ends.
void send_report(int reports, WriterReport::Kind kind, std::uint64_t generation) {
  WriterReport record;
  record.kind = kind;
  record.generation = generation;
  if (::write(reports, &record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
    ::_exit(3);
  }
}

// Reports that the writer stopped in document `generation` and waits for the kill.
[[noreturn]] void stop_for_the_kill(int reports, std::uint64_t generation) {
  send_report(reports, WriterReport::kStopped, generation);
  for (;;) ::pause();
}

// The body of a forked writer: writes documents `first`, `first + 1`, ... over `target` and
// reports on `reports` when each starts and when it is finished. With a stop it halts at that
// moment of document `first + writes_before`, reports it and waits to be killed; with none it
// writes until it is killed. Never returns.
[[noreturn]] void run_writer(int reports, const Path& target, std::uint64_t first, Stop stop,
                             int writes_before, pid_t test_process) {
  // A writer never outlives the test process, whatever happens to it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test_process) ::_exit(3);
  std::string document;
  for (std::uint64_t generation = first;; ++generation) {
    crash_document_into(generation, document);
    const Stop here = generation == first + writes_before ? stop : Stop::kNowhere;
    send_report(reports, WriterReport::kStarted, generation);
    Status written;
    if (here == Stop::kBeforeFilling || here == Stop::kHalfFilled) {
      written = write_atomic_with(target, [&](WritableFile& file) -> Status {
        if (here == Stop::kBeforeFilling) stop_for_the_kill(reports, generation);
        const std::string_view half = std::string_view(document).substr(0, document.size() / 2);
        if (Status filled = file.write_all(half); !filled.ok()) return filled;
        stop_for_the_kill(reports, generation);
      });
    } else {
      Faults hooks;
      if (here == Stop::kBeforeRename) {
        hooks.before_rename = [&](const Path&, const Path&) {
          stop_for_the_kill(reports, generation);
        };
      } else if (here == Stop::kAfterRename) {
        hooks.after_rename = [&](const Path&, const Path&) {
          stop_for_the_kill(reports, generation);
        };
      }
      FaultScope scope(std::move(hooks));
      written = write_atomic(target, document);
    }
    if (!written.ok()) {
      send_report(reports, WriterReport::kFailed, generation);
      ::_exit(2);
    }
    send_report(reports, WriterReport::kFinished, generation);
    if (here == Stop::kAfterWrite) stop_for_the_kill(reports, generation);
  }
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
#endif

// Under AddressSanitizer, returns the freed memory it holds back (to catch uses after free) to
// the system, so that what earlier tests in this process allocated does not slow every fork.
void release_held_back_memory() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#endif
}

using Deadline = std::chrono::steady_clock::time_point;

// How long a writer may take to reach a moment it reports, or to die of its kill. Far more than
// any machine needs: running into it is a failure, never a way to pass.
constexpr auto kPatience = std::chrono::seconds(30);

// A forked writer (see run_writer) and the reading end of its reports. A writer still running
// when this goes is killed and reaped.
class WriterProcess {
 public:
  WriterProcess(const Path& target, std::uint64_t first, Stop stop, int writes_before) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      error_ = "pipe2 failed";
      return;
    }
    const pid_t test_process = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      run_writer(ends[1], target, first, stop, writes_before, test_process);
    }
    ::close(ends[1]);
    reports_ = ends[0];
    if (pid_ < 0) error_ = "fork failed";
  }
  WriterProcess(const WriterProcess&) = delete;
  WriterProcess& operator=(const WriterProcess&) = delete;
  ~WriterProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reports_ >= 0) ::close(reports_);
  }

  bool running() const { return pid_ > 0; }
  // What went wrong in the last call, or empty.
  const std::string& error() const { return error_; }

  // The next report; nothing at the end of the reports (the writer is gone and all it sent has
  // been read) or, with error() set, when `deadline` passed first.
  std::optional<WriterReport> next_report(Deadline deadline) {
    WriterReport record;
    auto* bytes = reinterpret_cast<char*>(&record);
    std::size_t got = 0;
    while (got < sizeof record) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        error_ = "no report from the writer within " + std::to_string(kPatience.count()) + " s";
        return std::nullopt;
      }
      pollfd readable{.fd = reports_, .events = POLLIN, .revents = 0};
      const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) {
        error_ = "poll failed";
        return std::nullopt;
      }
      if (ready <= 0) continue;
      const ssize_t n = ::read(reports_, bytes + got, sizeof record - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = "read failed";
        return std::nullopt;
      }
      if (n == 0) {
        if (got != 0) error_ = "half a report";
        return std::nullopt;
      }
      got += static_cast<std::size_t>(n);
    }
    return record;
  }

  // Kills the writer and reaps it; false, with error() set, when it had ended by itself, or did
  // not die of the kill before `deadline`.
  bool kill_and_reap(Deadline deadline) {
    if (pid_ <= 0) {  // never kill(-1), which reaches every process of this user
      error_ = "no writer to kill";
      return false;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    auto nap = std::chrono::microseconds(50);
    for (;;) {
      const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
      if (reaped == pid_) break;
      if (reaped < 0 && errno != EINTR) {
        error_ = "waitpid failed";
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        error_ = "the writer did not die of its kill within " +
                 std::to_string(kPatience.count()) + " s";
        return false;
      }
      std::this_thread::sleep_for(nap);
      nap = std::min<std::chrono::microseconds>(nap * 2, std::chrono::milliseconds(1));
    }
    pid_ = -1;
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      error_ = "the writer stopped by itself, status " + std::to_string(status);
      return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int reports_ = -1;
  std::string error_;
};

Deadline patience_from_now() { return std::chrono::steady_clock::now() + kPatience; }

// Kills writers at chosen moments of a write, each of which must leave one exact document and
// temporary file, and at random moments, after which the target must hold the last document
// the writer finished or the one it started after it. Every kill must leave a whole document,
// never an older one than before.
TEST_F(LocalStorage, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewDocument) {
  release_held_back_memory();
  constexpr int kRounds = 4;
  constexpr int kRandomKillsPerRound = 50;
  const Path target = dir_ / "sessions.json";
  std::string document;  // the one written last, or the one an aimed writer stops in
  std::string seen;      // what a kill left, read back
  crash_document_into(0, document);
  ASSERT_TRUE(write_atomic(target, document).ok());

  // Random kills are spread over about three writes from the writer's first start, however
  // fast this machine writes.
  const auto timed_start = std::chrono::steady_clock::now();
  for (std::uint64_t generation = 1; generation <= 5; ++generation) {
    crash_document_into(generation, document);
    ASSERT_TRUE(write_atomic(target, document).ok());
  }
  const auto one_write = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - timed_start) / 5;
  const auto longest_delay = std::clamp<std::chrono::microseconds::rep>(3 * one_write.count(),
                                                                         1'000, 10'000);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::chrono::microseconds::rep> delay_us(0, longest_delay);

  std::uint64_t last = 5;  // the document in place
  int aimed_kills = 0;
  int random_kills = 0;
  int random_kills_after_a_rename = 0;  // those after which the target held a newer document
  for (int round = 0; round < kRounds; ++round) {
    // Kills at chosen moments, after 0, 1 or 2 completed writes of the same writer.
    for (const Aim& aim : kAims) {
      const int writes_before = round % 3;
      const std::uint64_t generation = last + 1 + writes_before;
      crash_document_into(generation, document);
      const std::set<std::string> names_before = names_in(dir_);
      const std::string what = std::string("a kill ") + aim.moment + " of document " +
                               std::to_string(generation);
      const Deadline deadline = patience_from_now();
      WriterProcess writer(target, last + 1, aim.stop, writes_before);
      ASSERT_TRUE(writer.running()) << writer.error();
      const std::uint64_t finished_at_the_stop =
          aim.stop == Stop::kAfterWrite ? generation : generation - 1;
      std::uint64_t finished = last;
      std::optional<WriterReport> report;
      while ((report = writer.next_report(deadline)) && report->kind != WriterReport::kStopped) {
        ASSERT_NE(report->kind, WriterReport::kFailed) << "a write failed before " << what;
        if (report->kind == WriterReport::kFinished) finished = report->generation;
        ASSERT_LE(finished, finished_at_the_stop)
            << "the writer finished document " << finished << " without stopping for " << what;
      }
      ASSERT_TRUE(report.has_value()) << "the writer never stopped for " << what << ": "
                                      << (writer.error().empty() ? "it died" : writer.error());
      ASSERT_EQ(report->generation, generation) << what;
      ASSERT_EQ(finished, finished_at_the_stop) << what;
      ASSERT_TRUE(writer.kill_and_reap(deadline)) << writer.error() << " (" << what << ")";

      const std::uint64_t expected = aim.replaced ? generation : generation - 1;
      read_file_into(target, seen);
      ASSERT_EQ(whole_generation(seen), expected) << "after " << what;
      std::vector<std::string> added;
      for (const std::string& name : names_in(dir_)) {
        if (!names_before.contains(name)) added.push_back(name);
      }
      if (std::optional<std::size_t> kept = temporary_left_at(aim.stop, document.size())) {
        ASSERT_EQ(added.size(), 1u) << "after " << what;
        EXPECT_TRUE(added[0].starts_with(".tmp")) << added[0] << " after " << what;
        read_file_into(dir_ / added[0], seen);
        EXPECT_TRUE(seen == std::string_view(document).substr(0, *kept))
            << "the temporary file after " << what << " holds " << seen.size()
            << " bytes, not the first " << *kept << " of the document";
      } else {
        EXPECT_TRUE(added.empty()) << "a file was left after " << what;
      }
      last = expected;
      ++aimed_kills;
    }

    // Kills at random moments, timed from the report that the first write started.
    for (int kill = 0; kill < kRandomKillsPerRound; ++kill) {
      const Deadline deadline = patience_from_now();
      WriterProcess writer(target, last + 1, Stop::kNowhere, 0);
      ASSERT_TRUE(writer.running()) << writer.error();
      std::optional<WriterReport> report = writer.next_report(deadline);
      ASSERT_TRUE(report.has_value()) << "the writer never started: "
                                      << (writer.error().empty() ? "it died" : writer.error());
      ASSERT_EQ(report->kind, WriterReport::kStarted);
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
      ASSERT_TRUE(writer.kill_and_reap(deadline)) << writer.error();

      std::uint64_t finished = last;
      std::uint64_t started = report->generation;
      while ((report = writer.next_report(deadline))) {
        ASSERT_NE(report->kind, WriterReport::kFailed) << "a write failed";
        if (report->kind == WriterReport::kStarted) started = report->generation;
        if (report->kind == WriterReport::kFinished) finished = report->generation;
      }
      ASSERT_EQ(writer.error(), "");
      read_file_into(target, seen);
      std::optional<std::uint64_t> generation = whole_generation(seen);
      ASSERT_TRUE(generation.has_value())
          << "torn or missing document after random kill " << kill << " (" << seen.size()
          << " bytes)";
      ASSERT_TRUE(*generation == finished || *generation == started)
          << "document " << *generation << " after a random kill; the writer had finished "
          << finished << " and started " << started;
      random_kills_after_a_rename += *generation > last ? 1 : 0;
      last = *generation;
      ++random_kills;
    }
  }

  // Temporary files of killed writers stay behind until they are stale; the next write still
  // replaces the target whole, and nothing else is in the directory.
  const std::size_t leftovers = temporaries_in(dir_);
  crash_document_into(last + 1, document);
  ASSERT_TRUE(write_atomic(target, document).ok());
  read_file_into(target, seen);
  EXPECT_EQ(whole_generation(seen), last + 1);
  EXPECT_EQ(temporaries_in(dir_), leftovers);
  EXPECT_EQ(names_in(dir_).size(), leftovers + 1);
  // Ten minutes later the sweep takes every one of them, and only them.
  EXPECT_EQ(remove_stale_temporaries(dir_), 0u);
  time::ManualClock later(time::system_clock().wall());
  later.advance(kStaleTemporaryAge + std::chrono::minutes(1));
  EXPECT_EQ(remove_stale_temporaries(dir_, {}, later), leftovers);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{target.filename()});
  read_file_into(target, seen);
  EXPECT_EQ(whole_generation(seen), last + 1);
  RecordProperty("aimed_kills", aimed_kills);
  RecordProperty("random_kills", random_kills);
  RecordProperty("random_kills_after_a_rename", random_kills_after_a_rename);
  RecordProperty("leftover_temporaries", static_cast<int>(leftovers));
  std::printf("%d aimed kills, %d random kills (%d after a new document was in place), "
              "%zu temporary files left\n",
              aimed_kills, random_kills, random_kills_after_a_rename, leftovers);
}

// ---- A real second volume, where the machine has one ---------------------------------------

TEST_F(LocalStorage, MovesAcrossRealVolumes) {
  struct stat here {}, shm {};
  if (::stat(dir_.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const Path other = make_temp_dir("/dev/shm");
  struct Cleanup {
    Path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{other};

  // Disk to memory: a new file, a file over an existing one, a tree.
  put_file(dir_ / "a.json", std::string(200'000, 'x'), 0640);
  put_file(dir_ / "b.json", "new b", 0600);
  put_file(other / "b.json", "old b, longer than the new one");
  fs::create_directories(dir_ / "tree" / "sub" / "empty");
  put_file(dir_ / "tree" / "sub" / "f", "f");
  auto file_moved = move_file(dir_ / "a.json", other / "a.json");
  ASSERT_TRUE(file_moved.ok()) << file_moved.error();
  auto replaced = move_file(dir_ / "b.json", other / "b.json");
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  auto tree_moved = move_directory(dir_ / "tree", other / "tree");
  ASSERT_TRUE(tree_moved.ok()) << tree_moved.error();
  EXPECT_EQ(read_file(other / "a.json"), std::string(200'000, 'x'));
  EXPECT_EQ(mode_of(other / "a.json"), 0600u);
  EXPECT_EQ(read_file(other / "b.json"), "new b");
  EXPECT_EQ(mode_of(other / "b.json"), 0600u);
  EXPECT_EQ(read_file(other / "tree" / "sub" / "f"), "f");
  EXPECT_TRUE(fs::is_directory(other / "tree" / "sub" / "empty"));
  expect_only({});

  // Memory to disk, and a tree that cannot be copied: nothing arrives, the source stays.
  ASSERT_TRUE(move_directory(other / "tree", dir_ / "back").ok());
  EXPECT_EQ(read_file(dir_ / "back" / "sub" / "f"), "f");
  fs::create_directories(other / "linked");
  put_file(other / "linked" / "f", "f");
  fs::create_symlink("f", other / "linked" / "link");
  auto refused = move_directory(other / "linked", dir_ / "linked");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Local storage contains a symbolic link");
  expect_only({"back"});
  EXPECT_EQ(names_in(other), (std::set<std::string>{"a.json", "b.json", "linked"}));
}

}  // namespace
}  // namespace kestro::files
