/*
 * Checks the local storage layer on real files: writes that replace or create whole files, copies
 * and moves aside, and moves of files and trees. The fixture gives each test an empty directory
 * and a recording telemetry client, and small helpers read back bytes, permission bits and names.
 * Faults installed through a FaultScope make chosen steps fail with a chosen errno, so that
 * cross-volume fallbacks and failed flushes run on one disk. Some behaviour lasts as long as the
 * process, which is why one test forks and why the order of the notice tests matters. The last
 * tests kill real writers and move between two real file systems.
 */
#include "src/storage/local_storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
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

// The layer's errors are compared as exact text, and the numbers are Linux errno values: ENOENT is
// 2, EEXIST is 17 and EFBIG is 27.
const std::string kEnoent = "No such file or directory (os error 2)";
const std::string kEexist = "File exists (os error 17)";
const std::string kTooLarge = "File too large (os error 27)";

// Returns an empty string for a file that cannot be opened, so comparing with nonempty contents
// also proves that the file exists.
std::string read_file(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces whatever the file held. The stream is a temporary that closes at the end of its
// statement, and the mode is set afterwards, so the result has exactly these bits whatever the
// umask is.
void put_file(const Path& path, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

mode_t mode_of(const Path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky.
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const Path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Counts the entries whose name starts with ".tmp", so tests can tell leftovers of unfinished
// writes from the documents themselves.
std::size_t temporaries_in(const Path& dir) {
  std::size_t count = 0;
  for (const std::string& name : names_in(dir)) count += name.starts_with(".tmp") ? 1 : 0;
  return count;
}

// Runs `body` in a forked child, for state that lives as long as the process; true when it
// returned true.
bool in_child_process(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  // _exit ends the child without running the parent's exit handlers or flushing its copied output
  // buffers. A failed EXPECT in the child would not reach the parent, so the body reports through
  // its return value alone.
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  // A child that dies from a signal has no exit status and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Path make_temp_dir(const std::string& parent) {
  std::string pattern = parent + "/kestro-storage-XXXXXX";
  const char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return Path(pattern);
}

// Restores the file-creation mask on scope exit.
struct Umask {
  // umask returns the mask it replaces, so one call both sets the new value and saves the old. The
  // mask belongs to the whole process, not to the scope's thread.
  explicit Umask(mode_t mask) : previous(::umask(mask)) {}
  ~Umask() { ::umask(previous); }
  mode_t previous;
};

class LocalStorage : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(::testing::TempDir()); }
  void TearDown() override { fs::remove_all(dir_); }

  // Nothing in the directory but `names` (no temporary file left behind).
  void expect_only(std::set<std::string> names) { EXPECT_EQ(names_in(dir_), names); }

  Path dir_;
  std::shared_ptr<telemetry::RecordingClient> reports_ =
      std::make_shared<telemetry::RecordingClient>();
  // Must follow reports_, because members are initialised in the order of their declaration and
  // the guard takes the client.
  telemetry::ClientGuard installed_{reports_};
};

TEST_F(LocalStorage, WriteAtomicReplacesWithExactlyTheNewBytesAndDefaultPermissions) {
  Umask mask(022);
  const Path target = dir_ / "settings.json";
  put_file(target, "old contents that are longer", 0600);
  // The length is passed explicitly, 3 + 1 + 5 = 9, since a plain literal would end at the zero
  // byte. That byte must come through like any other.
  ASSERT_TRUE(write_atomic(target, std::string("new\0bytes", 9)).ok());
  EXPECT_EQ(read_file(target), std::string("new\0bytes", 9));
  // 0666 without the bits of 022 is 0644; the old file's 0600 is not carried over.
  EXPECT_EQ(mode_of(target), 0644u);
  expect_only({"settings.json"});

  ASSERT_TRUE(write_atomic(dir_ / "fresh.json", "{}").ok());
  EXPECT_EQ(read_file(dir_ / "fresh.json"), "{}");
}

TEST_F(LocalStorage, WrittenFilesHaveMode0666MinusTheUmaskWhateverTheTargetHadBefore) {
  // The cross-volume fallbacks are checked with their notices, which go out once per process.
  for (mode_t mask : {0000, 0022, 0027, 0077}) {
    Umask umask(mask);
    // to_string writes the mask in decimal, so 0022 gives "replaced18". The names merely need to
    // differ between rounds.
    const Path replaced = dir_ / ("replaced" + std::to_string(mask));
    const Path created = dir_ / ("created" + std::to_string(mask));
    // Mode 0700 is one that no mask in the list can produce from 0666, so a mode carried over from
    // the old file would show.
    put_file(replaced, "old", 0700);
    ASSERT_TRUE(write_atomic(replaced, "new").ok());
    ASSERT_TRUE(write_new_atomic(created, "new").ok());
    for (const Path& path : {replaced, created}) {
      EXPECT_EQ(read_file(path), "new") << path;
      // With mask 0027, for example, both files must end as 0640.
      EXPECT_EQ(mode_of(path), 0666u & ~mask) << path;
    }
  }
  EXPECT_EQ(temporaries_in(dir_), 0u);
}

TEST_F(LocalStorage, AWriterMayChangeThePermissionBits) {
  const Path target = dir_ / "keys.json";
  auto written = write_atomic_with(target, [](WritableFile& file) -> Status {
    // The bits are changed through the open descriptor before the first byte is written, so the
    // secret is not readable by others even while the write is under way. The finished file keeps
    // them.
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
  // The cases stop the write at three different points: inside the writer after some bytes are
  // out, at the flush of the file, and at the rename. The writer's own message must reach the
  // caller unchanged.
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
    // The target alone remains, so the temporary file was removed on each of the failure paths.
    expect_only({"doc.json"});
  }
}

TEST_F(LocalStorage, AFailedDirectoryFlushDoesNotFailTheWrite) {
  // A failing directory flush is tolerated in both the replacing and the creating write, whereas a
  // failing flush of the file itself fails the write.
  FaultScope faults({.directory_sync = EIO});
  ASSERT_TRUE(write_atomic(dir_ / "a.json", "1").ok());
  ASSERT_TRUE(write_new_atomic(dir_ / "b.json", "2").ok());
  EXPECT_EQ(read_file(dir_ / "a.json"), "1");
  EXPECT_EQ(read_file(dir_ / "b.json"), "2");
  sync_directory(dir_ / "missing");  // no effect, no failure
}

TEST_F(LocalStorage, PathsWithoutADirectoryOrMissingDirectoriesCreateNothing) {
  // An empty path and the root have no directory to hold a temporary file, so they are refused.
  for (const char* target : {"", "/"}) {
    auto written = write_atomic(target, "x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Storage path has no parent directory");
    auto created = create_new_atomic(target, "x");
    ASSERT_FALSE(created.ok());
    // Code 0 marks a refusal by the layer itself, as opposed to an errno from the system such as
    // EEXIST.
    EXPECT_EQ(created.error().code, 0);
    EXPECT_EQ(created.error().message, "Storage path has no parent directory");
  }
  // Missing parent directories are the caller's concern: the write fails with ENOENT and does not
  // create them.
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
  // The old working directory is restored before the first assertion. A fatal failure would
  // otherwise leave the process inside a directory that TearDown deletes.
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
  // The parameter is the errno injected into the exclusive rename. With 0 nothing is injected and
  // the real call runs; EINVAL drives the placement into the fallback.
  Faults faults() const { return {.exclusive_rename = GetParam()}; }
};

TEST_P(ExclusivePlacement, NeverOverwritesAnExistingFile) {
  FaultScope scope(faults());
  const Path target = dir_ / "material.pdf";
  ASSERT_TRUE(write_new_atomic(target, "first").ok());
  EXPECT_EQ(read_file(target), "first");

  // The two creating calls differ in their errors: create_new_atomic gives a code and a message,
  // write_new_atomic the message alone. Callers that must recognise an existing file by number
  // need the first.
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
      // Each thread installs the faults for itself, around its own single attempt.
      FaultScope scope(faults());
      auto created = create_new_atomic(target, "writer " + std::to_string(i));
      if (created.ok()) {
        ++winners;
        winner = i;
      } else if (created.error().code == EEXIST) {
        // A failure with another code is counted nowhere, so the totals of 1 winner and 7 refusals
        // also rule out unexpected errors.
        ++refused;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(refused.load(), kWriters - 1);
  // The contents must be the winner's in full; a loser that wrote into the file after being
  // refused would be noticed here.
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
    // The hook acts for the first name alone, so the retry with "-1" goes through undisturbed. The
    // existence check keeps it from writing the rival file twice.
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
                           // The parameter becomes part of the test's name, so a failure says
                           // which way of placing the file was in use.
                           return info.param == 0 ? std::string("Renameat2")
                                                  : std::string("LinkFallback");
                         });

TEST_F(LocalStorage, AKernelWithoutTheExclusiveRenameIsRememberedForTheProcess) {
  // The memory lasts as long as the process, so it is exercised in a child.
  const bool ok = in_child_process([&] {
    // Results are gathered in one flag because assertions made in the child would be lost to the
    // parent.
    bool fine = true;
    {
      FaultScope missing({.exclusive_rename = ENOSYS});
      // ENOSYS says that the kernel lacks the call. The write must still succeed through the
      // fallback, and the layer keeps this finding after the scope has ended.
      fine &= write_new_atomic(dir_ / "a.json", "a").ok();
    }
    // From now on renameat2 is not called at all: a failure injected into it never shows.
    FaultScope failing({.exclusive_rename = EIO});
    fine &= write_new_atomic(dir_ / "b.json", "b").ok();
    // The remembered fallback must still refuse an existing file, and with EEXIST, not with the
    // injected EIO.
    auto again = create_new_atomic(dir_ / "a.json", "other");
    fine &= !again.ok() && again.error().code == EEXIST;
    return fine;
  });
  EXPECT_TRUE(ok);
  // The child worked in the same directory, so its files can be checked from here although its
  // memory is gone.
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
    // The prefix has 17 characters, the drawn part 6 and ".json" 5, which makes 28. The substr
    // below relies on the same 17.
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
  // Asking for a name creates nothing, which is why the test has to put files there itself to make
  // the names taken.
  auto first = unused_sibling(file, "corrupt", clock);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, dir_ / "x.json.corrupt-1700000000123");

  put_file(dir_ / "x.json.corrupt-1700000000123", "");
  put_file(dir_ / "x.json.corrupt-1700000000123-1", "");
  // The plain name and "-1" are both taken, so the search goes on to "-2". The first candidate has
  // no counter at all.
  EXPECT_EQ(unused_sibling(file, "corrupt", clock).value(),
            dir_ / "x.json.corrupt-1700000000123-2");

  time::ManualClock before_1970(time::WallTime{std::chrono::seconds{-5}});
  // Five seconds before 1970 would give a negative number of milliseconds; the name uses 0
  // instead.
  EXPECT_EQ(unused_sibling(file, "backup", before_1970).value(), dir_ / "x.json.backup-0");
  // The byte FF cannot occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(unused_sibling(dir_ / "bad\xFFname", "backup", clock).value(),
            dir_ / "bad\xEF\xBF\xBDname.backup-1700000000123");
  // "a/.." ends in a step upwards and not in a name, so it is refused like the root and the empty
  // path.
  for (const char* no_name : {"/", "", "a/.."}) {
    auto sibling = unused_sibling(no_name, "corrupt", clock);
    ASSERT_FALSE(sibling.ok()) << no_name;
    EXPECT_EQ(sibling.error(), "Storage path has no file name");
  }
}

TEST_F(LocalStorage, OnlyAMissingNameCountsAsFree) {
  time::ManualClock clock(time::WallTime{std::chrono::milliseconds{1'700'000'000'000}});
  put_file(dir_ / "file.txt", "x");
  // The link points to itself, so resolving anything beneath it fails with ELOOP.
  fs::create_directory_symlink("loop", dir_ / "loop");
  // The suffix has 22 characters and 240 + 22 = 262, so the file itself can exist while no sibling
  // name for it can.
  const std::string long_name(240, 'n');  // 240 + ".corrupt-1700000000000" is past 255 bytes
  put_file(dir_ / long_name, "damaged");
  struct Case {
    Path path;
    std::string error;
  };
  // In none of these cases does the lookup say that the name is absent. Taking any failed lookup
  // for a free name would hide the real error until the move.
  const Case cases[] = {
      {dir_ / "file.txt" / "x.json", "Not a directory (os error 20)"},
      {dir_ / "loop" / "x.json", "Too many levels of symbolic links (os error 40)"},
      {dir_ / long_name, "File name too long (os error 36)"},
  };
  for (const Case& c : cases) {
    auto sibling = unused_sibling(c.path, "corrupt", clock);
    ASSERT_FALSE(sibling.ok()) << c.path;
    EXPECT_EQ(sibling.error(), c.error) << c.path;
    // quarantine must pass on the same error as the search for a name and leave the file where it
    // is.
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

  // Both earlier files have been moved away, so nothing is left under the original name and the
  // call reports ENOENT.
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
  // The clock has not moved, so the second copy meets the first one's name and takes the counter 1
  // instead of overwriting it.
  EXPECT_EQ(backup_copy(file, clock).value(), dir_ / "x.json.backup-1700000000000-1");

  auto missing = backup_copy(dir_ / "gone.json", clock);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kEnoent);
}

TEST_F(LocalStorage, ReplaceByCopyTruncatesAndCarriesThePermissionBits) {
  put_file(dir_ / "source", "short", 0640);
  put_file(dir_ / "destination", "much longer old contents", 0600);
  ASSERT_TRUE(replace_by_copy(dir_ / "source", dir_ / "destination").ok());
  // Five bytes replace a longer text, so a copy that did not truncate would leave the old tail
  // behind.
  EXPECT_EQ(read_file(dir_ / "destination"), "short");
  // The bits come from the source: 0640 replaces the destination's 0600. This differs from
  // write_atomic, where the umask decides.
  EXPECT_EQ(mode_of(dir_ / "destination"), 0640u);
  EXPECT_EQ(read_file(dir_ / "source"), "short");
}

// ---- Cross-volume fallbacks, through the EXDEV seam ----------------------------------------

TEST_F(LocalStorage, CrossVolumeReplacementCopiesOverTheTargetAndNoticesOnce) {
  Umask mask(027);
  // EXDEV is what rename gives between two file systems, so injecting it takes the copying path on
  // a single disk.
  FaultScope faults({.rename = EXDEV});
  const Path target = dir_ / "doc.json";
  put_file(target, "old", 0600);
  ASSERT_TRUE(write_atomic(target, "new").ok());
  EXPECT_EQ(read_file(target), "new");
  // 0666 without 027 is 0640, so the fallback gives the same mode as an ordinary replacement and
  // does not keep the target's 0600.
  EXPECT_EQ(mode_of(target), 0640u);
  // With the target gone, the second write takes the fallback with nothing to replace.
  fs::remove(target);
  ASSERT_TRUE(write_atomic(target, "newer").ok());
  EXPECT_EQ(read_file(target), "newer");
  expect_only({"doc.json"});

  auto notices = reports_->events_for("local_storage");
  // Two fallback writes give one notice, and its data describes the first, when the target
  // existed. The notice is sent once per process, so no test that runs earlier in the same process
  // may reach this fallback.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].message, "Replaced a file by copy after a cross-volume rename");
  EXPECT_EQ(notices[0].level, telemetry::Level::info);
  EXPECT_EQ(notices[0].data, (json::Value{{"destination_existed", true}}));
}

TEST_F(LocalStorage, CrossVolumeCreationWritesInPlaceAndStillRefusesToOverwrite) {
  Umask mask(027);
  FaultScope faults({.rename = EXDEV});
  const Path target = dir_ / "pending.json";
  ASSERT_TRUE(create_new_atomic(target, "created").ok());
  EXPECT_EQ(read_file(target), "created");
  EXPECT_EQ(mode_of(target), 0640u);
  // Writing in place must keep the promise of the normal path: an existing file is refused with
  // EEXIST and its contents stay.
  auto again = create_new_atomic(target, "other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(read_file(target), "created");
  expect_only({"pending.json"});

  auto notices = reports_->events_for("local_storage");
  // The refused second attempt adds no notice, and this kind of notice carries no data.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].message, "Created a file in place after a cross-volume rename");
  EXPECT_EQ(notices[0].data, json::Value::object());
}

TEST_F(LocalStorage, CrossVolumeFileMoveCopiesAndRemovesTheSource) {
  FaultScope faults({.rename = EXDEV});
  put_file(dir_ / "a.json", "contents", 0640);
  ASSERT_TRUE(move_file(dir_ / "a.json", dir_ / "b.json").ok());
  EXPECT_EQ(read_file(dir_ / "b.json"), "contents");
  // A move should look the same whether it was a rename or a copy, so the mode travels with the
  // contents.
  EXPECT_EQ(mode_of(dir_ / "b.json"), 0640u);
  expect_only({"b.json"});

  auto notices = reports_->events_for("local_storage");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].message, "Moved a file by copy after a cross-volume rename");
  EXPECT_EQ(notices[0].data, (json::Value{{"destination_existed", false}}));
}

TEST_F(LocalStorage, CrossVolumeMovesSucceedWhenTheSourceCannotBeRemoved) {
  // The copy succeeds and only the removal of the source fails. The data has arrived by then, so
  // the move counts as done and the leftover is merely logged.
  FaultScope faults({.rename = EXDEV, .remove = EACCES});
  put_file(dir_ / "a.json", "contents");
  fs::create_directories(dir_ / "tree" / "sub");
  put_file(dir_ / "tree" / "sub" / "f", "f");

  ::testing::internal::CaptureStderr();
  auto file_moved = move_file(dir_ / "a.json", dir_ / "b.json");
  auto tree_moved = move_directory(dir_ / "tree", dir_ / "moved");
  // The capture ends before the first fatal assertion, so an early return cannot leave stderr
  // redirected.
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(file_moved.ok()) << file_moved.error();
  ASSERT_TRUE(tree_moved.ok()) << tree_moved.error();
  EXPECT_EQ(read_file(dir_ / "b.json"), "contents");
  EXPECT_EQ(read_file(dir_ / "moved" / "sub" / "f"), "f");
  // Both originals are still there beside their copies, so a caller may find the source again
  // after a successful move.
  expect_only({"a.json", "b.json", "tree", "moved"});

  const std::string file_line = "Could not remove a moved file: Permission denied (os error 13)";
  const std::string tree_line =
      "Could not remove a moved directory: Permission denied (os error 13)";
  // One line for each move, in the order of the calls; the telemetry events below carry the same
  // texts.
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
  // An empty directory has no file that would bring it along, so the copy has to create
  // directories for their own sake.
  EXPECT_TRUE(fs::is_directory(dir_ / "moved" / "materials" / "empty"));
  expect_only({"moved"});
}

TEST_F(LocalStorage, AFailedCrossVolumeDirectoryMoveKeepsTheSourceAndAnyExistingDestination) {
  FaultScope faults({.rename = EXDEV});
  fs::create_directories(dir_ / "preset" / "sub");
  put_file(dir_ / "preset" / "sub" / "a", "a");
  // Symbolic links are refused in a tree copy, which gives a failure that needs no injected fault
  // beyond EXDEV.
  fs::create_symlink("a", dir_ / "preset" / "sub" / "link");

  auto moved = move_directory(dir_ / "preset", dir_ / "moved");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "Local storage contains a symbolic link");
  expect_only({"preset"});  // the partial copy is gone
  EXPECT_TRUE(fs::is_symlink(dir_ / "preset" / "sub" / "link"));

  // Without the link the tree could be copied, so the existing destination is the one remaining
  // reason to refuse.
  fs::remove(dir_ / "preset" / "sub" / "link");
  fs::create_directory(dir_ / "existing");
  put_file(dir_ / "existing" / "keep", "keep");
  moved = move_directory(dir_ / "preset", dir_ / "existing");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), kEexist);
  // Nothing is merged into the existing directory, and cleaning up after the refusal must not
  // delete what was there before.
  EXPECT_EQ(read_file(dir_ / "existing" / "keep"), "keep");
  EXPECT_EQ(read_file(dir_ / "preset" / "sub" / "a"), "a");
}

TEST_F(LocalStorage, AFailedTreeCopyLeavesNothingBehind) {
  fs::create_directories(dir_ / "src" / "sub");
  put_file(dir_ / "src" / "a", "a");
  put_file(dir_ / "src" / "sub" / "b", "b");
  // The link leads out of the tree. It is refused, not followed, so no outside file is pulled into
  // the copy.
  fs::create_symlink("/etc/hostname", dir_ / "src" / "sub" / "link");
  auto copied = copy_tree(dir_ / "src", dir_ / "dst");
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error(), "Local storage contains a symbolic link");
  expect_only({"src"});

  fs::create_directory(dir_ / "dst");
  put_file(dir_ / "dst" / "keep", "keep");
  auto onto_existing = copy_tree(dir_ / "src", dir_ / "dst");
  ASSERT_FALSE(onto_existing.ok());
  // The source still holds the link, yet the error is EEXIST: an existing destination is reported
  // ahead of the link inside the tree.
  EXPECT_EQ(onto_existing.error(), kEexist);
  EXPECT_EQ(names_in(dir_ / "dst"), std::set<std::string>{"keep"});

  auto no_parent = copy_tree(dir_ / "src", dir_ / "missing" / "dst");
  ASSERT_FALSE(no_parent.ok());
  // As with single files, a missing parent of the destination is an error and is not created.
  EXPECT_EQ(no_parent.error(), kEnoent);
  expect_only({"src", "dst"});
}

// Limits the size of files this process writes for its lifetime, so that a copy stops part-way
// with EFBIG ("File too large").
struct FileSizeLimit {
  // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write itself returns EFBIG and the code under test can handle it.
  explicit FileSizeLimit(rlim_t bytes) : previous_handler(::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit limited = previous;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the value
    // again without privileges.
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
  // Four times the 64 KiB limit used below, so the copy is well under way when it stops.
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
  // Two operations have an existing destination, "old", that must survive; the directory move goes
  // to a name that must not appear at all.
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
  // The first failure comes in the middle of the data, the second after all of it is written but
  // before it is known to be on disk. The copy must not count as complete in either case.
  const Failure failures[] = {
      {"write stops at the size limit", {.rename = EXDEV}, 64 * 1024, kTooLarge},
      {"flush fails", {.rename = EXDEV, .file_sync = EIO}, RLIM_INFINITY,
       "Input/output error (os error 5)"},
  };
  for (const Failure& failure : failures) {
    for (const Operation& operation : operations) {
      // Written again for each of the six combinations, before the limit and the faults apply, so
      // each starts from the same state.
      put_file(dir_ / "old", "old");
      Status result;
      {
        // The inner block ends the limit and the faults before the checks, which then read files
        // and print messages under normal conditions.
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
      // Neither a temporary file nor a partial "moved" directory may be left from any combination.
      expect_only({"tree", "large", "old"});
    }
  }
}

// ---- Crashes --------------------------------------------------------------------------------

// Document `generation` of the crash test: a header naming it and its length, a body that
// depends on both, and a trailer, so that any torn or mixed file is recognised.
std::string crash_document(std::uint64_t generation) {
  // Lengths run from 1 to 393,216 and do not simply grow: generation 49 gives 388,032 and
  // generation 50 gives 2,735. A short document after a long one would expose a leftover tail.
  const std::size_t length = 1 + (generation * 7'919) % (384 * 1024);
  std::string out = "generation " + std::to_string(generation) + " length " +
                    std::to_string(length) + "\n";
  for (std::size_t i = 0; i < length; ++i) {
    // The alphabet starts one letter later in each generation, so generation 1 begins with b and
    // generation 2 with c. Pieces of neighbouring documents therefore do not fit together.
    out += static_cast<char>('a' + (generation + i) % 26);
  }
  out += "\nend " + std::to_string(generation) + "\n";
  return out;
}

// The generation of a whole document, or nothing.
std::optional<std::uint64_t> whole_generation(const std::string& bytes) {
  unsigned long long generation = 0;
  // The header only says which document to expect. An empty file or a damaged header yields no
  // number and counts as torn.
  if (std::sscanf(bytes.c_str(), "generation %llu ", &generation) != 1) return std::nullopt;
  // The whole document is built again and compared, so a missing trailer, a wrong length or a
  // single foreign byte is enough to reject it.
  if (bytes != crash_document(generation)) return std::nullopt;
  return generation;
}

TEST_F(LocalStorage, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewDocument) {
  constexpr int kKills = 200;
  const Path target = dir_ / "sessions.json";
  ASSERT_TRUE(write_atomic(target, crash_document(0)).ok());

  // Kills are spread over about three writes, however fast this machine writes.
  const auto timed_start = std::chrono::steady_clock::now();
  for (std::uint64_t generation = 1; generation <= 5; ++generation) {
    ASSERT_TRUE(write_atomic(target, crash_document(generation)).ok());
  }
  const auto one_write = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - timed_start) / 5;
  // Three times the average write, held between 1 and 10 milliseconds: a write of 2 ms gives 6 ms,
  // one of 0.2 ms gives the lower bound of 1 ms.
  const auto longest_delay = std::clamp<std::chrono::microseconds::rep>(3 * one_write.count(),
                                                                         1'000, 10'000);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::chrono::microseconds::rep> delay_us(0, longest_delay);
  // The timing loop above ended with generation 5, so that is what the target holds when the first
  // writer starts.
  std::uint64_t last = 5;
  int renamed = 0;  // kills after which the target held a newer document
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child writes without end and never returns into the test framework. It leaves the loop
      // by itself only when a write fails, with status 2.
      for (std::uint64_t generation = last + 1;; ++generation) {
        if (!write_atomic(target, crash_document(generation)).ok()) ::_exit(2);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // The child must be reaped before the target is read; otherwise it could still be replacing
    // the file during the check.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A writer that ended with status 2 was not killed, so a failing write cannot pass for a
    // survived crash.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;

    std::optional<std::uint64_t> generation = whole_generation(read_file(target));
    ASSERT_TRUE(generation.has_value()) << "torn document after kill " << kill;
    // A writer may finish several documents before it is killed, so the generation may jump ahead
    // but must not fall back.
    ASSERT_GE(*generation, last) << "an older document came back after kill " << kill;
    renamed += *generation > last ? 1 : 0;
    last = *generation;
  }

  // Temporary files of killed writers stay behind (the layer never removes them); the next
  // write still replaces the target whole, and nothing else is in the directory.
  const std::size_t leftovers = temporaries_in(dir_);
  ASSERT_TRUE(write_atomic(target, crash_document(last + 1)).ok());
  EXPECT_EQ(whole_generation(read_file(target)), last + 1);
  EXPECT_EQ(temporaries_in(dir_), leftovers);
  EXPECT_EQ(names_in(dir_).size(), leftovers + 1);
  // If each kill came before the first rename, the test would have seen old documents only and
  // proved nothing about new ones.
  EXPECT_GT(renamed, 0) << "no kill came after a completed write";
  RecordProperty("kills", kKills);
  RecordProperty("kills_after_a_rename", renamed);
  RecordProperty("leftover_temporaries", static_cast<int>(leftovers));
  std::printf("%d kills, %d after a new document was in place, %zu temporary files left\n",
              kKills, renamed, leftovers);
}

// ---- A real second volume, where the machine has one ---------------------------------------

TEST_F(LocalStorage, MovesAcrossRealVolumes) {
  struct stat here {}, shm {};
  // Different device numbers mean different file systems, where a rename really fails with EXDEV.
  // Without a writable second one the test is skipped, not failed.
  if (::stat(dir_.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const Path other = make_temp_dir("/dev/shm");
  // This directory lies outside dir_, so TearDown does not reach it. The destructor also runs when
  // a fatal assertion leaves the test early.
  struct Cleanup {
    Path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{other};

  // Disk to memory: a new file, a file over an existing one, a tree.
  put_file(dir_ / "a.json", std::string(200'000, 'x'), 0640);
  put_file(dir_ / "b.json", "new b", 0600);
  // Longer than its replacement, so that an incomplete truncation would show in the contents.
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
  EXPECT_EQ(mode_of(other / "a.json"), 0640u);
  EXPECT_EQ(read_file(other / "b.json"), "new b");
  EXPECT_EQ(mode_of(other / "b.json"), 0600u);
  EXPECT_EQ(read_file(other / "tree" / "sub" / "f"), "f");
  EXPECT_TRUE(fs::is_directory(other / "tree" / "sub" / "empty"));
  // All three sources are gone, including the whole tree, so the directory on disk is empty before
  // the way back is tried.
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
  // The refused move leaves neither a "linked" directory nor a temporary one on the disk side; the
  // tree moved back before it is the sole entry.
  expect_only({"back"});
  EXPECT_EQ(names_in(other), (std::set<std::string>{"a.json", "b.json", "linked"}));
}

}  // namespace
}  // namespace kestro::storage
