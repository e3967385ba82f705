// apply_sessions_mutations: each kind of message against the stored document, the echoes, the
// delete guard and the clean-up queue, the forced checkpoint, the write and the event.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/storage/sessions/errors.h"
#include "src/storage/sessions/sessions.h"
#include "tests/src/storage/sessions/fake_sessions_host.h"
#include "tests/src/storage/sessions/store_files.h"
#include "tests/src/storage/sessions/store_sequence.h"

namespace kestro::storage {
namespace {

using testing::FakeSessionsHost;
using testing::document;
using testing::read_text;
using testing::session;

// Used both as the owner id of a session and as the end of a marker file name, so the two have to
// be the same text.
constexpr const char* kOwner = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::vector<std::string> ids_of(const SessionsState& state) {
  std::vector<std::string> ids;
  for (const StoredSession& s : state.sessions) ids.push_back(s.id);
  return ids;
}

// Gives the session one empty timestamp for each start. The size is taken from the member after
// the move, because the parameter no longer holds the starts by then.
StoredSession with_starts(StoredSession s, std::vector<std::uint64_t> starts) {
  s.capture_session_starts = std::move(starts);
  s.capture_session_timestamps.assign(s.capture_session_starts.size(), "");
  return s;
}

// A session with one Listen capture that has recording material.
StoredSession listening(std::string id, std::string timestamp) {
  // Index 0 of the four lists describes the same capture. The timestamp is left to the caller, so
  // that the delete guard can be given a valid one, an unreadable one or none.
  StoredSession s = session(std::move(id));
  s.capture_session_starts = {0};
  s.capture_session_kinds = {"listen"};
  s.capture_session_durations_ms = {std::uint64_t{5000}};
  s.capture_session_timestamps = {std::move(timestamp)};
  return s;
}

// Gives each test its own folder, store, host and clock. A test stores a document, applies a batch
// through the helpers, then looks at the returned state, the files in the folder and the calls the
// fake host recorded. The storage calls that take the context go through on_store, apart from
// looking up the queue path.
class SessionsApply : public ::testing::Test {
 protected:
  // Built anew for each call. It points at the clock of the fixture, so it must not outlive the
  // test.
  SessionsContext context() const {
    SessionsContext c{folder_.path(), store_, host_};
    c.clock = &clock_;
    return c;
  }
  // No test here moves the clock, so the time read after a batch equals the time the batch
  // stamped.
  std::int64_t now() const { return clock_.unix_ms(); }
  template <class F>
  auto on_store(F fn) {
    // The functions passed in capture locals by reference and their result is handed back, so the
    // work has to be finished when this returns.
    return testing::on_sequence(*store_, std::move(fn));
  }

  // Stores `state` as the current document (a fresh checkpoint) with its selection.
  void store(const SessionsState& state) {
    // A failing ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(on_store([&] { return write_sessions_state_with(context(), state, /*force_checkpoint=*/true); }).ok());
  }
  // Without an initial state the batch depends on a stored document. The writer name ends up in
  // the capture revisions.
  Result<SessionsState> apply(std::vector<SessionsMutation> batch, std::string writer = "main",
                              std::optional<SessionsState> initial = std::nullopt) {
    return on_store([&] { return apply_sessions_mutations_blocking(context(), writer, batch, initial); });
  }
  // Reads the state back through the store instead of trusting what apply returned. Having no
  // document is a successful read without a value, so both layers are checked before the
  // dereference.
  SessionsState stored() {
    auto read = on_store([&] { return read_sessions_state(context()); });
    EXPECT_TRUE(read.ok() && read->has_value());
    return read.ok() && *read ? **read : SessionsState{};
  }
  // Empty after a checkpoint and filled after a batch that was only journalled, which lets a test
  // tell the two kinds of write apart.
  std::string journal() { return read_text(folder_.path() / "sessions.journal"); }

  testing::TempFolder folder_;
  testing::StoreRuntime runtime_;
  // Has to be declared after runtime_, which creates it: members are initialised in this order and
  // destroyed in reverse.
  std::shared_ptr<SessionsStore> store_ = runtime_.make_store();
  std::shared_ptr<FakeSessionsHost> host_ = std::make_shared<FakeSessionsHost>();
  time::ManualClock clock_;
};

// Revisions sent by the caller do not count: the created session arrives with revision 9 and an
// old capture entry, yet is stored with revision 1 and three fresh entries, one for each start. A
// new session goes to the front and becomes the active one. Creating the stored id a changes
// nothing, and updating the unknown ghost adds nothing.
TEST_F(SessionsApply, CreateAndUpdateStampRevisionsAndEchoWhatWasStored) {
  store(document({session("a")}));
  StoredSession created = with_starts(session("new", "one two three"), {0, 4, 8});
  created.revision = 9;
  created.capture_session_revisions = {CaptureRevision{3, 3, 3, 3, "old"}};
  StoredSession copy_of_a = session("a", "edited");

  auto result = apply({CreateSession{created}, CreateSession{session("a", "ignored")}, UpdateSession{copy_of_a},
                       UpdateSession{with_starts(session("ghost"), {0})}});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(ids_of(*result), (std::vector<std::string>{"new", "a"}));
  EXPECT_EQ(result->active_session_id, "new");
  const StoredSession& stored_new = result->sessions[0];
  EXPECT_EQ(stored_new.revision, 1u);
  EXPECT_EQ(stored_new.capture_session_revisions,
            std::vector<CaptureRevision>(3, CaptureRevision{1, now(), 1, now(), "main"}));
  EXPECT_EQ(result->sessions[1].text, "edited");
  EXPECT_EQ(result->sessions[1].revision, 1u);

  // Created and merged sessions are echoed as stored; a create of a stored id as sent; an update
  // of an unknown id as it would have been created.
  StoredSession ghost = with_starts(session("ghost"), {0});
  ghost.revision = 1;
  ghost.capture_session_revisions = {CaptureRevision{1, now(), 1, now(), "main"}};
  const std::vector<SessionsMutation> echo{CreateSession{stored_new}, CreateSession{session("a", "ignored")},
                                           UpdateSession{result->sessions[1]}, UpdateSession{ghost}};
  // One event for the whole batch, its payload listing the four messages in the order they were
  // sent.
  ASSERT_EQ(host_->emitted.size(), 1u);
  EXPECT_EQ(host_->emitted[0].event, "sessions-mutated");
  EXPECT_EQ(host_->emitted[0].payload, json::to_value(echo));
  EXPECT_EQ(stored(), *result);
  // The ghost was echoed but not stored, so it must not be among the known ids.
  EXPECT_EQ(testing::known_ids(*store_), (std::set<std::string>{"a", "new"}));

  // Create and update of one id in one batch: the update merges into the created session.
  auto both = apply({CreateSession{session("b", "first")}, UpdateSession{session("b", "second")}}, "settings");
  ASSERT_TRUE(both.ok()) << both.error();
  // The create counts as revision 1 and the update as 2, even within one batch.
  EXPECT_EQ(both->sessions[0].text, "second");
  EXPECT_EQ(both->sessions[0].revision, 2u);
}

TEST_F(SessionsApply, SelectRenameAndReorder) {
  struct Case {
    const char* name;
    std::vector<SessionsMutation> batch;
    std::vector<std::string> order;
    std::string active;
  };
  // The two listed sessions trade places and the rest stay put: with c and a, the order a b c d
  // becomes c b a d. A repeated or unknown id leaves the order alone, and selecting an unknown id
  // keeps the old selection.
  const Case cases[] = {
      {"select", {SelectSession{"c"}}, {"a", "b", "c", "d"}, "c"},
      {"select unknown", {SelectSession{"x"}}, {"a", "b", "c", "d"}, "a"},
      {"c then a", {ReorderSessions{{"c", "a"}}}, {"c", "b", "a", "d"}, "a"},
      {"d then b", {ReorderSessions{{"d", "b"}}}, {"a", "d", "c", "b"}, "a"},
      {"an id twice", {ReorderSessions{{"a", "a"}}}, {"a", "b", "c", "d"}, "a"},
      {"an unknown id", {ReorderSessions{{"x", "a"}}}, {"a", "b", "c", "d"}, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(document({session("a"), session("b"), session("c"), session("d")}));
    // The host lives through the whole loop, so earlier events would spoil the count below.
    host_->emitted.clear();
    auto result = apply(c.batch);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(ids_of(*result), c.order);
    EXPECT_EQ(result->active_session_id, c.active);
    ASSERT_EQ(host_->emitted.size(), 1u);
    // Even a message without effect is passed on exactly as it was sent.
    EXPECT_EQ(host_->emitted[0].payload, json::to_value(c.batch));
  }

  store(document({session("a"), session("b")}));
  auto renamed = apply({RenameSession{"b", "One", "u1"}, RenameSession{"x", "Nobody", "u"}});
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed->sessions[1].title, "One");
  EXPECT_EQ(renamed->sessions[1].updated_at, "u1");
  // An unset revision becomes 1 with the first rename, and the next rename makes it 2.
  EXPECT_EQ(renamed->sessions[1].revision, 1u);
  renamed = apply({RenameSession{"b", "Two", "u2"}});
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed->sessions[1].revision, 2u);
  EXPECT_EQ(renamed->sessions[0], session("a"));
}

TEST_F(SessionsApply, DeletingQueuesTheSessionsMovesTheSelectionAndStartsACheckpoint) {
  struct Case {
    std::vector<std::string> deleted;
    std::string active;
    std::optional<std::string> next;
  };
  // When the active session goes, the nearest remaining one after it takes over: deleting s1 and
  // s2 with s2 active selects s3. For the last session, s3, it is the one before, s2. An active
  // session that is not deleted stays selected, and deleting all four leaves no selection.
  const Case cases[] = {
      {{"s2"}, "s2", "s3"}, {{"s3"}, "s3", "s2"}, {{"s1", "s2"}, "s2", "s3"},
      {{"s1"}, "s1", "s2"}, {{"s1"}, "s0", "s0"}, {{"s3", "s0", "s1", "s2"}, "s1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.active);
    SessionsState state = document({session("s0"), session("s1"), session("s2"), session("s3")});
    state.active_session_id = c.active;
    store(state);
    // Puts a line into the journal first; otherwise finding it empty after the delete would prove
    // nothing.
    ASSERT_TRUE(apply({RenameSession{"s0", "journal line", "u"}}).ok());
    ASSERT_NE(journal(), "");
    auto result = apply({DeleteSessions{c.deleted}});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->active_session_id, c.next);
    EXPECT_EQ(result->sessions.size(), 4 - c.deleted.size());
    EXPECT_EQ(journal(), "");
    EXPECT_EQ(stored(), *result);
  }
}

TEST_F(SessionsApply, TheDeleteGuardRefusesBeforeAnythingChanges) {
  StoredSession owned = listening("owned", "2024-03-01T12:00:00Z");
  owned.owner_user_id = kOwner;
  store(document({session("a"), owned, listening("bad", "not a time")}));
  const std::string before = read_text(folder_.path() / "sessions.json");

  struct Case {
    std::vector<std::string> deleted;
    std::optional<std::string> host_error;
    std::string error;
  };
  const Case cases[] = {
      {{"owned"}, "Stop Listen before deleting the session", "Stop Listen before deleting the session"},
      {{"owned"}, "Listen is busy; try deleting again", "Listen is busy; try deleting again"},
      // Every session is checked before the queue is written: the first passes, the second fails.
      {{"owned", "bad"}, std::nullopt, "Invalid audio session timestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Cleared so that the first recorded call belongs to this case.
    host_->recordings_calls.clear();
    host_->recordings_error = c.host_error;
    // The rename comes before the delete and is valid by itself, so the batch has a change to lose
    // when the guard refuses.
    auto result = apply({RenameSession{"a", "lost", "u"}, DeleteSessions{c.deleted}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    ASSERT_FALSE(host_->recordings_calls.empty());
    // The guard only asks the host about the recordings here; remove is false, so the call is no
    // request to delete them.
    EXPECT_FALSE(host_->recordings_calls[0].remove);
    EXPECT_EQ(host_->recordings_calls[0].owner, *codec::Uuid::parse(kOwner));
    EXPECT_EQ(host_->recordings_calls[0].scopes.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(cleanup_queue_path(context())));
    EXPECT_EQ(read_text(folder_.path() / "sessions.json"), before);
    EXPECT_TRUE(host_->emitted.empty());
  }

  StoredSession missing = listening("missing", "");
  // The start remains but its timestamp is gone, which has an error of its own, different from the
  // one for a timestamp that cannot be read.
  missing.capture_session_timestamps.clear();
  host_->recordings_error.reset();
  store(document({missing}));
  EXPECT_EQ(apply({DeleteSessions{{"missing"}}}).error(), kMissingAudioTimestamp);
}

TEST_F(SessionsApply, TheQueueIsSavedBeforeTheDocument) {
  StoredSession blocked = session("blocked");
  blocked.owner_user_id = kOwner;
  store(document({session("a"), blocked}));
  const std::string before = read_text(folder_.path() / "sessions.json");
  // The marker is for the owner of the session that is not being deleted. It is added after the
  // document was stored, so the refusal falls on the batch under test.
  testing::write_text(folder_.path() / (std::string("deleted-account-") + kOwner), "");

  auto result = apply({DeleteSessions{{"a"}}});
  EXPECT_EQ(result.error(), kAccountDeleted);
  EXPECT_EQ(read_text(folder_.path() / "sessions.json"), before);
  // The queue already holds the deleted session although the document write failed. In the
  // opposite order, a failure between the two writes could drop the session from the document with
  // no record left for the clean-up.
  auto queue = read_cleanup_queue(cleanup_queue_path(context()));
  ASSERT_TRUE(queue.ok());
  EXPECT_EQ(*queue, std::vector<StoredSession>{session("a")});
  EXPECT_TRUE(host_->emitted.empty());
  EXPECT_FALSE(testing::known_ids(*store_).has_value());
}

TEST_F(SessionsApply, WithoutAStoredDocumentTheInitialStateIsUsedOrTheBatchFails) {
  // Neither a document nor an initial state: the batch fails and must not create a document as a
  // side effect.
  auto refused = apply({SelectSession{"a"}});
  EXPECT_EQ(refused.error(), kSessionsNotInitialized);
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "sessions.json"));

  SessionsState initial = document({session("a"), session("b")});
  // Cleared on purpose, so that the check below shows the batch setting it.
  initial.order_initialized = false;
  auto result = apply({SelectSession{"b"}}, "main", initial);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->order_initialized);
  EXPECT_EQ(result->active_session_id, "b");
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "sessions.json"));
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "sessions.journal"));
  // The selection has its own file, holding the id as a JSON string, quotes included.
  EXPECT_EQ(read_text(folder_.path() / "sessions-selection.json"), "\"b\"");
  EXPECT_TRUE(on_store([&] { return select_active_session_blocking(context(), "a"); }).ok());
  EXPECT_EQ(on_store([&] { return select_active_session_blocking(context(), "c"); }).error(), kUnknownSession);

  // A stored document wins over the initial state; an empty batch still writes and tells.
  host_->emitted.clear();
  result = apply({}, "main", document({session("other")}));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(ids_of(*result), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(host_->emitted.size(), 1u);
  EXPECT_EQ(host_->emitted[0].payload, json::Value::array());

  // An event that cannot be sent fails the batch after the document was saved.
  host_->emit_error = "no windows";
  // Unlike a refusal by the delete guard, this error does not mean that nothing changed: the
  // rename can be read back afterwards.
  EXPECT_EQ(apply({RenameSession{"a", "Saved", "u"}}).error(), "no windows");
  EXPECT_EQ(stored().sessions[0].title, "Saved");
}

}  // namespace
}  // namespace kestro::storage
