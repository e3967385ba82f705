/*
 * Runs clear_local against a temporary data directory and a sessions store, then checks which
 * files, sessions and error codes come out. Tests fill the directory through store_document and
 * account_files or by planting links, call clear, and compare using stored_ids, tree and plain
 * existence checks. One account is removed while a second one and unowned sessions must survive.
 * The helpers share the fixture's store and host through context(), and the kill test has to drop
 * the store and its runtime before forking and rebuild both before using clear again.
 */
#include "src/platform/local_cleanup.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "src/storage/sessions/errors.h"
#include "src/storage/sessions/sessions_storage.h"
#include "tests/src/storage/sessions/fake_sessions_host.h"
#include "tests/src/storage/sessions/store_files.h"
#include "tests/src/storage/sessions/store_sequence.h"
#include "tests/support/forked_child.h"

namespace kestro::platform::testing {
namespace {

namespace fs = std::filesystem;
using storage::SessionsState;
using storage::StoredSession;
using storage::testing::document;
using storage::testing::session;
using test_support::read_text;
using test_support::TempFolder;
using test_support::write_text;

constexpr const char* kOwner = "0b5c3a1e-7d2f-4c8a-9e61-2f4d8b7a6c13";
constexpr const char* kOther = "5e2d9c40-1a7b-4f36-8c05-9d3e7b1a2f48";

// The parse result is dereferenced unchecked, so kOwner has to stay a well-formed UUID.
codec::Uuid owner() { return *codec::Uuid::parse(kOwner); }

// An empty `by` makes a session that belongs to no account; the clean-up must leave such sessions
// in place.
StoredSession owned(std::string id, std::optional<std::string> by) {
  StoredSession s = session(std::move(id));
  s.owner_user_id = std::move(by);
  return s;
}

// Every regular file and link below `root`, relative, with its contents (a link as "-> target").
std::map<std::string, std::string> tree(const fs::path& root) {
  // The sorted map makes two snapshots comparable whatever order the directory iterator returns
  // entries in.
  std::map<std::string, std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    // Links are tested first because is_regular_file follows them and would record a linked file
    // as an ordinary one. The iterator does not descend into linked folders by default, so what
    // lies behind a link never appears in the snapshot.
    if (it->is_symlink()) {
      found[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      found[name] = read_text(it->path());
    } else {
      // The trailing slash keeps a folder distinct from an empty file of the same name, and lets a
      // vanished empty folder show up as a difference.
      found[name + "/"] = "";
    }
  }
  return found;
}

// The members depend on their declaration order: the store is made by the runtime, so it comes
// after it and is destroyed before it, and the folder, declared first, outlives both.
class LocalCleanup : public ::testing::Test {
 protected:
  // The default member initialisers have run by now, so `folder` already exists when data() asks
  // for its path.
  LocalCleanup() { fs::create_directories(data()); }

  fs::path data() const { return folder.path() / "data"; }
  // A sibling of data(), used as the target of planted links. The constructor does not create it;
  // the link tests do.
  fs::path outside() const { return folder.path() / "outside"; }
  // Built afresh on each call, so clear() picks up the current store after the kill test has
  // replaced it.
  storage::SessionsContext context() const { return {data(), store, host}; }
  Status clear(const CleanupSteps& steps = {}) { return clear_local(context(), owner(), steps); }

  // The write runs on the store's own sequence. The assertion returns from this helper alone: on
  // failure the test is marked failed but its body continues.
  void store_document(const SessionsState& state) {
    auto written = storage::testing::on_sequence(
        *store, [&] { return storage::write_sessions_state_with(context(), state, true); });
    ASSERT_TRUE(written.ok());
  }
  // Loads sessions.json from disk instead of asking the store, so it shows what was persisted. A
  // failed load is recorded as a test failure and gives nullopt.
  std::optional<SessionsState> stored() const {
    auto loaded = storage::sessions_storage::load(data() / "sessions.json");
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? *loaded : std::nullopt;
  }
  // Ids come in document order, so expected lists must be in that order too; with no document the
  // list is empty.
  std::vector<std::string> stored_ids() const {
    std::vector<std::string> ids;
    if (auto state = stored()) {
      for (const auto& s : state->sessions) ids.push_back(s.id);
    }
    return ids;
  }
  // The account's transcripts and cloud-action markers, another account's, and the saved
  // results, which stay.
  void account_files() {
    for (const char* account : {kOwner, kOther}) {
      fs::create_directories(data() / "transcripts" / account / "2024");
      write_text(data() / "transcripts" / account / "2024" / "t.json", "{}");
      fs::create_directories(data() / "cloud-actions" / account);
      write_text(data() / "cloud-actions" / account / "pending.json", "{}");
    }
    // This folder also bears the owner's id but sits one level deeper, under "results". Deleting
    // by name anywhere below cloud-actions would lose it.
    fs::create_directories(data() / "cloud-actions" / "results" / kOwner);
    write_text(data() / "cloud-actions" / "results" / kOwner / "r.json", "{}");
  }

  TempFolder folder;
  // Replaced around a fork, so that the child is forked from this thread alone.
  std::unique_ptr<storage::testing::StoreRuntime> runtime = std::make_unique<storage::testing::StoreRuntime>();
  std::shared_ptr<storage::SessionsStore> store = runtime->make_store();
  std::shared_ptr<storage::testing::FakeSessionsHost> host = std::make_shared<storage::testing::FakeSessionsHost>();
};

// The sessions part is the sessions store's (tests/src/storage/sessions/account_removal_test.cpp);
// here, that the clean-up reaches it and then deletes the account's folders and nothing else.
TEST_F(LocalCleanup, RemovesTheAccountsSessionsAndItsFoldersAndNothingElse) {
  store_document(document({owned("mine", kOwner), owned("free", std::nullopt), owned("theirs", kOther)}));
  account_files();

  ASSERT_TRUE(clear().ok());

  // The file and the store are checked separately, since the session has to leave both.
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"free", "theirs"}));
  EXPECT_EQ(storage::testing::known_ids(*store), (std::set<std::string>{"free", "theirs"}));
  // The marker remains after a successful clean-up; it is not one of the leftovers to delete.
  EXPECT_TRUE(fs::is_regular_file(data() / (std::string("deleted-account-") + kOwner)));
  EXPECT_FALSE(fs::exists(data() / "transcripts" / kOwner));
  EXPECT_FALSE(fs::exists(data() / "cloud-actions" / kOwner));
  EXPECT_TRUE(fs::exists(data() / "transcripts" / kOther / "2024" / "t.json"));
  EXPECT_TRUE(fs::exists(data() / "cloud-actions" / kOther / "pending.json"));
  EXPECT_TRUE(fs::exists(data() / "cloud-actions" / "results" / kOwner / "r.json"));
  EXPECT_TRUE(host->emitted.empty());
}

TEST_F(LocalCleanup, WithoutADocumentTheFoldersAreStillDeleted) {
  account_files();
  ASSERT_TRUE(clear().ok());
  // The clean-up must not create a document where there was none.
  EXPECT_FALSE(fs::exists(data() / "sessions.json"));
  EXPECT_FALSE(fs::exists(data() / "transcripts" / kOwner));
  EXPECT_FALSE(fs::exists(data() / "cloud-actions" / kOwner));
}

TEST_F(LocalCleanup, ASecondRunLeavesTheSameFiles) {
  store_document(document({owned("mine", kOwner), owned("free", std::nullopt)}));
  account_files();
  ASSERT_TRUE(clear().ok());
  auto once = tree(data());
  auto first_document = stored();
  ASSERT_TRUE(clear().ok());
  auto twice = tree(data());
  // Only the checkpoint differs: it has a new journal generation.
  once.erase("sessions.json");
  twice.erase("sessions.json");
  EXPECT_EQ(twice, once);
  // Compared as parsed state, because the raw text was just excluded from the tree comparison.
  EXPECT_EQ(stored(), first_document);
}

// A link where a folder to delete should be: the clean-up refuses, and nothing behind the link
// is touched, wherever it points.
TEST_F(LocalCleanup, ALinkOnTheWayToAnAccountFolderIsRefusedAndWhatItPointsToStays) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& data, const fs::path& outside)> plant;
  };
  // The first case puts the link one level above the account's folder, the other two at the folder
  // itself, so checking the last path component alone would not pass.
  const std::vector<Case> cases = {
      {"transcripts is a link to a folder that has the account's folder",
       [](const fs::path& data, const fs::path& outside) {
         fs::create_directories(outside / kOwner);
         write_text(outside / kOwner / "keep.txt", "keep");
         fs::create_directory_symlink(outside, data / "transcripts");
       }},
      {"the account's transcripts folder is a link",
       [](const fs::path& data, const fs::path& outside) {
         fs::create_directories(data / "transcripts");
         write_text(outside / "keep.txt", "keep");
         fs::create_directory_symlink(outside, data / "transcripts" / kOwner);
       }},
      {"the account's cloud-action folder is a link",
       [](const fs::path& data, const fs::path& outside) {
         fs::create_directories(data / "cloud-actions");
         write_text(outside / "keep.txt", "keep");
         fs::create_directory_symlink(outside, data / "cloud-actions" / kOwner);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts every case from bare folders, since the previous one left a link in data().
    // remove_all deletes a link itself, not its target.
    fs::remove_all(data());
    fs::remove_all(outside());
    fs::create_directories(data());
    fs::create_directories(outside());
    c.plant(data(), outside());
    const auto outside_before = tree(outside());
    const auto links_before = tree(data());

    auto result = clear();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kInvalidDeletePath);
    EXPECT_EQ(tree(outside()), outside_before);
    auto links_after = tree(data());
    // The marker may have been written before the refusal, so it is tolerated as the one new
    // entry; erasing an absent key does nothing.
    links_after.erase(std::string("deleted-account-") + kOwner);
    EXPECT_EQ(links_after, links_before);
  }
}

TEST_F(LocalCleanup, ALinkWithNoAccountFolderBehindItIsSkipped) {
  fs::create_directories(outside());
  write_text(outside() / "keep.txt", "keep");
  // The same link as in the first refused case, but the target has no folder named after the
  // owner. With nothing to delete, the run succeeds.
  fs::create_directory_symlink(outside(), data() / "transcripts");
  ASSERT_TRUE(clear().ok());
  EXPECT_EQ(read_text(outside() / "keep.txt"), "keep");
}

TEST_F(LocalCleanup, AFileWhereTheFolderShouldBeFails) {
  fs::create_directories(data() / "transcripts");
  write_text(data() / "transcripts" / kOwner, "not a folder");
  auto result = clear();
  ASSERT_FALSE(result.ok());
  // A plain file gives the general failure, unlike a link, which gives kInvalidDeletePath.
  EXPECT_EQ(result.error(), kLocalDeleteFailed);
  EXPECT_TRUE(fs::exists(data() / "transcripts" / kOwner));
}

TEST_F(LocalCleanup, AnUnreadableDocumentFailsAfterTheMarker) {
  write_text(data() / "sessions.json", "{not json");
  auto result = clear();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kLocalDeleteFailed);
  // The marker is on disk although the run failed, which shows it is written before the document
  // is read.
  EXPECT_TRUE(fs::exists(data() / (std::string("deleted-account-") + kOwner)));
}

TEST_F(LocalCleanup, WithoutADataDirectoryItFails) {
  // Calls clear_local directly because context() always supplies a data directory.
  auto result = clear_local(std::nullopt, owner());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kLocalDeleteFailed);
}

// The process is killed after each step in turn; the next run completes the clean-up and nothing
// of the account is left.
TEST_F(LocalCleanup, AClean_upKilledAtAnyStepIsCompletedByTheNextRun) {
  // These names must match what clear_local passes to its callback. With a name that never
  // matches, the child would exit normally and the check on how it ended would fail.
  for (const char* step : {"marker", "document", "known_ids", "transcripts", "cloud-actions"}) {
    SCOPED_TRACE(step);
    fs::remove_all(data());
    fs::create_directories(data());
    store_document(document({owned("mine", kOwner), owned("theirs", kOther)}));
    account_files();

    // The store goes before the runtime that made it, and both before the fork: a child gets only
    // the forking thread, so locks held by other threads would stay locked there.
    store.reset();
    runtime.reset();
    if (test_support::fork_may_deadlock()) GTEST_SKIP() << "forking here could hang under the sanitizer";

    const std::string killed_at = step;
    // Taken before the fork, so it covers the child's start as well as its run.
    const auto deadline = test_support::ForkedChild::Clock::now() + test_support::kChildPatience;
    test_support::ForkedChild child([&](int) {
      storage::testing::StoreRuntime own;  // the parent's workers are not in the child
      const storage::SessionsContext sessions{data(), own.make_store(), host};
      (void)clear_local(sessions, owner(), [&](std::string_view done) {
        // SIGKILL cannot be caught and runs no destructors, so the disk keeps exactly what the
        // finished steps wrote. If no step matches, _exit ends the child without running the exit
        // handlers inherited from the test program.
        if (done == killed_at) ::raise(SIGKILL);
      });
      ::_exit(0);
    });
    ASSERT_TRUE(child.error().empty()) << child.error();
    const std::string ended = child.reap(deadline);
    // Signal 9 is SIGKILL, so this also proves the chosen step was reached.
    EXPECT_EQ(ended, "child: ended by signal 9");

    // The parent needs a new runtime and store for the completing run and for the next iteration's
    // store_document.
    runtime = std::make_unique<storage::testing::StoreRuntime>();
    store = runtime->make_store();

    ASSERT_TRUE(clear().ok());
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"theirs"}));
    EXPECT_FALSE(fs::exists(data() / "transcripts" / kOwner));
    EXPECT_FALSE(fs::exists(data() / "cloud-actions" / kOwner));
    EXPECT_TRUE(fs::exists(data() / "transcripts" / kOther));
    EXPECT_EQ(storage::testing::known_ids(*store), (std::set<std::string>{"theirs"}));
  }
}

}  // namespace
}  // namespace kestro::platform::testing
