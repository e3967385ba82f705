// Removing a deleted account's sessions: the marker, the rewritten document and the known ids,
// all in one job of the store's sequence.
#include <cctype>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/storage/sessions/errors.h"
#include "src/storage/sessions/sessions.h"
#include "src/storage/sessions/sessions_storage.h"
#include "tests/src/storage/sessions/fake_sessions_host.h"
#include "tests/src/storage/sessions/store_files.h"
#include "tests/src/storage/sessions/store_sequence.h"

namespace kestro::storage::account_removal_testing {
namespace {

namespace fs = std::filesystem;
using testing::document;
using testing::FakeSessionsHost;
using testing::read_text;
using testing::session;
using testing::TempFolder;
using testing::write_text;

constexpr const char* kOwner = "0b5c3a1e-7d2f-4c8a-9e61-2f4d8b7a6c13";
constexpr const char* kOther = "5e2d9c40-1a7b-4f36-8c05-9d3e7b1a2f48";

codec::Uuid owner() { return *codec::Uuid::parse(kOwner); }

// The owner is passed as free text, not as a Uuid, so a test can store an odd spelling, a text
// that is no UUID, or no owner at all.
StoredSession owned(std::string id, std::optional<std::string> by) {
  StoredSession s = session(std::move(id));
  s.owner_user_id = std::move(by);
  return s;
}

// Members are destroyed in reverse order: the host and store pointers go first, then the runtime
// that made the store, and the folder holding its files last. Keep runtime above store, whose
// initializer calls it.
class AccountRemoval : public ::testing::Test {
 protected:
  fs::path data() const { return folder.path() / "data"; }
  fs::path marker() const { return data() / (std::string("deleted-account-") + kOwner); }
  SessionsContext context() const { return {data(), store, host}; }
  // Called from the test's own thread, not through on_sequence: the removal gets onto the store's
  // sequence by itself, which RunsAsOneJobOfTheStoresSequence checks from its step callback.
  Status remove(const AccountRemovalSteps& steps = {}) {
    return remove_account_sessions_blocking(context(), owner(), steps);
  }

  void store_document(const SessionsState& state) {
    ASSERT_TRUE(testing::on_sequence(*store, [&] { return write_sessions_state_with(context(), state, true); }).ok());
  }
  // A failed load marks the test as failed and then gives the same nullopt as a load that found no
  // state, so callers see one empty result for both.
  std::optional<SessionsState> stored() const {
    auto loaded = sessions_storage::load(data() / "sessions.json");
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? *loaded : std::nullopt;
  }
  std::vector<std::string> stored_ids() const {
    std::vector<std::string> ids;
    if (auto state = stored()) {
      for (const auto& s : state->sessions) ids.push_back(s.id);
    }
    return ids;
  }

  TempFolder folder;
  testing::StoreRuntime runtime;
  std::shared_ptr<SessionsStore> store = runtime.make_store();
  std::shared_ptr<FakeSessionsHost> host = std::make_shared<FakeSessionsHost>();
};

TEST_F(AccountRemoval, RemovesTheAccountsSessionsInEveryFormAsANewCheckpoint) {
  const std::string upper = [] {
    std::string text = kOwner;
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  // mine, upper and simple hold the same UUID in three spellings, so comparing owners as plain
  // text would miss some of them. free has no owner and "someone" is not a UUID, so neither
  // belongs to the account; with theirs, three of the six remain.
  SessionsState state = document({owned("mine", kOwner), owned("free", std::nullopt), owned("upper", upper),
                                  owned("not-a-uuid", "someone"), owned("simple", owner().to_simple_string()),
                                  owned("theirs", kOther)});
  // The selected session is one of those removed, so the selection must be cleared rather than
  // left pointing at a missing id.
  state.active_session_id = "upper";
  store_document(state);

  ASSERT_TRUE(remove().ok());

  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"free", "not-a-uuid", "theirs"}));
  EXPECT_EQ(stored()->active_session_id, std::nullopt);
  EXPECT_EQ(read_text(data() / "sessions.journal"), "");  // written as a new checkpoint
  EXPECT_EQ(testing::known_ids(*store), (std::set<std::string>{"free", "not-a-uuid", "theirs"}));
  ASSERT_TRUE(fs::is_regular_file(marker()));
  EXPECT_EQ(fs::file_size(marker()), 0u);
  EXPECT_TRUE(host->emitted.empty());

  // A window's copy of a deleted session can never be written back.
  SessionsMutation create{CreateSession{owned("again", kOwner)}};
  auto batch = testing::on_sequence(
      *store, [&] { return apply_sessions_mutations_blocking(context(), "main", {create}, std::nullopt); });
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error(), kAccountDeleted);
}

TEST_F(AccountRemoval, ASelectedSessionOfAnotherAccountStaysSelected) {
  SessionsState state = document({owned("mine", kOwner), owned("theirs", kOther)});
  state.active_session_id = "theirs";
  store_document(state);
  ASSERT_TRUE(remove().ok());
  EXPECT_EQ(stored()->active_session_id, std::optional<std::string>("theirs"));
}

TEST_F(AccountRemoval, WithoutADocumentOnlyTheMarkerIsWrittenAndNoIdIsKnown) {
  // Seeded so that the nullopt below proves a reset. nullopt means that no set of ids is known,
  // which differs from a known but empty set.
  testing::set_known_ids(*store, std::set<std::string>{"stale"});
  ASSERT_TRUE(remove().ok());
  EXPECT_FALSE(fs::exists(data() / "sessions.json"));
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(testing::known_ids(*store), std::nullopt);
}

TEST_F(AccountRemoval, AnUnreadableDocumentFailsAfterTheMarker) {
  fs::create_directories(data());
  write_text(data() / "sessions.json", "{not json");
  std::vector<std::string> steps;
  // The marker step comes before the document is read, so a load failure still leaves the account
  // marked. No later step is reported, and the unreadable bytes stay as they were.
  EXPECT_FALSE(remove([&](std::string_view step) { steps.emplace_back(step); }).ok());
  EXPECT_EQ(steps, std::vector<std::string>{"marker"});
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(read_text(data() / "sessions.json"), "{not json");
}

// The session commands are jobs of the same sequence, so none of them can write between the marker
// and the rewritten document, or read the ids half refreshed: one posted during the removal runs
// after it.
TEST_F(AccountRemoval, RunsAsOneJobOfTheStoresSequence) {
  store_document(document({owned("mine", kOwner), owned("theirs", kOther)}));
  std::vector<std::string> order;  // touched on the sequence only
  ASSERT_TRUE(remove([&](std::string_view step) {
                EXPECT_TRUE(store->sequence().is_current());
                // Posted from inside the removal, at its first step. If the removal were split
                // into several jobs, this one could run before "document" or "known_ids" and the
                // order below would change.
                if (step == "marker") store->sequence().post([&] { order.emplace_back("posted job"); });
                order.emplace_back(step);
              }).ok());
  // This empty job is queued behind the posted one, so once it is done the test thread can read
  // order without racing the sequence.
  ASSERT_TRUE(testing::on_sequence(*store, [] {}).ok());  // the posted job has run
  EXPECT_EQ(order, (std::vector<std::string>{"marker", "document", "known_ids", "posted job"}));
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"theirs"});
}

}  // namespace
}  // namespace kestro::storage::account_removal_testing
