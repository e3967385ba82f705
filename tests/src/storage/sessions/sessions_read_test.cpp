// initialize_sessions_state: reading, the migration of projects.json, the repairs, the seeds, and
// what is written and emitted.
#include <memory>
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

namespace kestro::storage {
namespace {

using testing::document;
using testing::FakeSessionsHost;
using testing::read_text;
using testing::session;
using testing::TempFolder;
using testing::write_text;

// Every test gets its own fixture object, so the folder, the store, its known ids and the host's
// list of emitted events all start afresh. Calls go through on_store, while stored() looks at the
// files directly.
class InitializeSessions : public ::testing::Test {
 protected:
  // Built anew on each call, but always over the same folder, store and host, so a second call
  // within a test meets the state the first one left.
  SessionsContext context() const { return {folder_.path(), store_, host_}; }
  Path file(std::string_view name) const { return folder_.path() / name; }
  template <class F>
  auto on_store(F fn) {
    // Callers pass lambdas that capture their locals by reference. That works because on_sequence
    // hands back the lambda's result, so the lambda has finished before those locals go.
    return testing::on_sequence(*store_, std::move(fn));
  }

  // A failure is recorded without ending the test, and an empty state is returned so that later
  // comparisons fail instead of dereferencing an error.
  SessionsState initialize(const SessionsState& given) {
    auto result = on_store([&] { return initialize_sessions_state_blocking(context(), given); });
    // The message is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? *result : SessionsState{};
  }
  // The state as stored, straight from the journal layer.
  SessionsState stored() {
    // Reading the file without initialize_sessions_state keeps its repairs out of the way: a
    // document that was repaired in memory but written unrepaired would show up here.
    auto loaded = sessions_storage::load(file("sessions.json"));
    EXPECT_TRUE(loaded.ok() && loaded->has_value());
    return loaded.ok() && loaded->has_value() ? **loaded : SessionsState{};
  }
  // ASSERT_TRUE returns only from this helper, so a failed save is recorded but the calling test
  // goes on.
  void store(const SessionsState& state) {
    ASSERT_TRUE(on_store([&] {
                  // The save uses the store's own cache, so the store and the files agree when a
                  // test then initialises through the same store.
                  return sessions_storage::save_with_limit(store_->cache(), file("sessions.json"), state, true);
                }).ok());
  }

  // The order of these members matters: store_ is made from runtime_, so runtime_ must be declared
  // first. Destruction runs in reverse, which releases the fixture's hold on the store before the
  // runtime and the folder go.
  TempFolder folder_;
  testing::StoreRuntime runtime_;
  std::shared_ptr<SessionsStore> store_ = runtime_.make_store();
  std::shared_ptr<FakeSessionsHost> host_ = std::make_shared<FakeSessionsHost>();
};

TEST_F(InitializeSessions, FirstStartNormalisesWritesAndEmitsTheFrontEndsDocument) {
  SessionsState given;
  // The older session comes first, so the ordering step has to swap the two to pass.
  given.sessions = {session("old", "x", "2024-01-01T00:00:00Z"), session("new", "y", "2024-02-01T00:00:00Z")};
  given.sessions[0].created_at.clear();
  // Two captures without kinds or durations: both lists must be padded to length 2.
  given.sessions[1].capture_session_starts = {0, 1};
  const SessionsState result = initialize(given);

  EXPECT_TRUE(result.order_initialized);
  EXPECT_EQ(result.analysis_backfill_version, 1u);
  ASSERT_EQ(result.sessions.size(), 2u);
  EXPECT_EQ(result.sessions[0].id, "new");
  // The cleared creation time is filled from the session's own update time.
  EXPECT_EQ(result.sessions[1].created_at, "2024-01-01T00:00:00Z");
  // Index 0 is now "new", which was index 1 in the given document, so its padding is checked here.
  EXPECT_EQ(result.sessions[0].capture_session_kinds, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(result.sessions[0].capture_session_durations_ms.size(), 2u);
  EXPECT_EQ(stored(), result);
  ASSERT_EQ(host_->emitted.size(), 1u);
  EXPECT_EQ(host_->emitted[0].event, "sessions-changed");
  EXPECT_EQ(host_->emitted[0].payload, json::to_value(result));
  EXPECT_EQ(testing::known_ids(*store_), (std::set<std::string>{"new", "old"}));
}

TEST_F(InitializeSessions, TheReplyIsTheDocumentAsTheCommandWroteItWhileTheStoreKeepsTheFirstOfEachId) {
  SessionsState given = document({session("a", "first"), session("a", "second")});
  // Version 1 is what initialisation sets itself. With it already present nothing needs repair,
  // and the reply can be compared with the given document as a whole.
  given.analysis_backfill_version = 1;
  const SessionsState result = initialize(given);
  EXPECT_EQ(result, given);
  // The reply above still holds both sessions with id "a"; on disk the second is dropped, not
  // merged into the first.
  EXPECT_EQ(stored().sessions, std::vector<StoredSession>{session("a", "first")});
}

TEST_F(InitializeSessions, ProjectsFileIsRepairedRewrittenWithCurrentNamesAndMigratedOnce) {
  // The input uses the older names activeCardByProject and cards. Card n1 has three captures but
  // one timestamp, and its text opens with a heading that repeats its title. Card n2 opens with
  // seven hashes, one more than a Markdown heading may have.
  write_text(file("projects.json"), R"({
    "activeCardByProject": {"p1": "n2"},
    "activeProjectId": "p1",
    "projects": [{"id": "p1", "name": "One", "updatedAt": "u", "cards": [
      {"id": "n1", "title": "Plan", "text": "## Plan  \n\n\nbody", "updatedAt": "2024-01-02T00:00:00Z",
       "captureSessionStarts": [0, 4, 8], "captureSessionTimestamps": ["t0"]},
      {"id": "n2", "title": "Keep", "text": "####### Keep\nrest", "updatedAt": "2024-01-01T00:00:00Z", "readOnly": true}
    ]}],
    "seededProjectIds": ["p9"]
  })");
  // With a projects.json to migrate, the given document is not used: "ignored" must not turn up in
  // the result.
  SessionsState given = document({session("ignored")});
  const SessionsState result = initialize(given);

  // Comparing the whole text fixes the sorted keys, the two-space indent and the missing final
  // newline as well as the values. Of n1's two missing timestamps the middle one becomes empty and
  // the last takes the card's updatedAt; an absent readOnly is written as false.
  EXPECT_EQ(read_text(file("projects.json")),
            "{\n  \"activeNoteByProject\": {\n    \"p1\": \"n2\"\n  },\n  \"activeProjectId\": \"p1\",\n"
            "  \"projects\": [\n    {\n      \"id\": \"p1\",\n      \"name\": \"One\",\n      \"notes\": [\n"
            "        {\n          \"captureSessionStarts\": [\n            0,\n            4,\n            8\n"
            "          ],\n          \"captureSessionTimestamps\": [\n            \"t0\",\n            \"\",\n"
            "            \"2024-01-02T00:00:00Z\"\n          ],\n          \"id\": \"n1\",\n"
            "          \"readOnly\": false,\n          \"title\": \"Plan\",\n          \"text\": \"body\",\n"
            "          \"updatedAt\": \"2024-01-02T00:00:00Z\"\n        },\n        {\n"
            "          \"captureSessionStarts\": [],\n          \"captureSessionTimestamps\": [],\n"
            "          \"id\": \"n2\",\n          \"readOnly\": true,\n          \"title\": \"Keep\",\n"
            "          \"text\": \"####### Keep\\nrest\",\n          \"updatedAt\": \"2024-01-01T00:00:00Z\"\n"
            "        }\n      ],\n      \"updatedAt\": \"u\"\n    }\n  ],\n  \"seededProjectIds\": [\n    \"p9\"\n  ]\n}");
  ASSERT_EQ(result.sessions.size(), 2u);
  // Found through activeProjectId "p1" and that project's entry "n2", although n1 is the first
  // session.
  EXPECT_EQ(result.active_session_id, "n2");
  const StoredSession& first = result.sessions[0];
  EXPECT_EQ(first.id, "n1");
  EXPECT_EQ(first.text, "body");
  EXPECT_EQ(first.context_id, "p1");
  EXPECT_EQ(first.created_at, "2024-01-02T00:00:00Z");
  EXPECT_EQ(first.capture_session_timestamps, (std::vector<std::string>{"t0", "", "2024-01-02T00:00:00Z"}));
  EXPECT_EQ(result.sessions[1].text, "####### Keep\nrest");
  EXPECT_TRUE(result.sessions[1].read_only);
  // The seeded project "p9" stays in projects.json; project ids do not become seeded session ids.
  EXPECT_TRUE(result.seeded_session_ids.empty());
  EXPECT_EQ(stored(), result);

  // Once sessions.json exists, projects.json is never read again.
  write_text(file("projects.json"), "broken");
  // Reading "broken" would give an error, as the "not JSON" case below does, so an equal result
  // shows that the file was left alone.
  EXPECT_EQ(initialize(given), result);
}

TEST_F(InitializeSessions, ProjectsFileOutcomes) {
  struct Case {
    std::string_view name;
    std::string projects;
    std::string outcome;  // the active session, or the error
  };
  const std::string note = R"({"id":"n1","title":"t","text":"x","updatedAt":"u"})";
  // Outcomes are compared as prefixes, so the bare "error: " accepts whatever message the JSON
  // parser gives, while the missing field must be named.
  const Case cases[] = {
      {"no active project: the first session", R"({"activeNoteByProject":{},"projects":[{"id":"p","name":"n","updatedAt":"u","notes":[)" + note + "]}]}", "n1"},
      {"no projects", R"({"activeNoteByProject":{}})", "error: missing field `projects`"},
      {"not JSON", "{", "error: "},
      {"no notes at all", R"({"activeNoteByProject":{},"projects":[]})", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own folder: a sessions.json left by a successful case would stop the
    // next one from reading its projects.json.
    TempFolder folder;
    write_text(folder.path() / "projects.json", c.projects);
    auto result =
        on_store([&] { return initialize_sessions_state_blocking({folder.path(), store_, host_}, document({})); });
    const std::string outcome = !result.ok() ? "error: " + result.error()
                                             : result->active_session_id.value_or("(none)");
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    // A failed migration leaves no sessions.json behind, so a later start would still look at
    // projects.json.
    EXPECT_EQ(std::filesystem::exists(folder.path() / "sessions.json"), result.ok());
  }
}

TEST_F(InitializeSessions, ARepairedStoredDocumentIsReturnedWithoutAWriteAndStillEmitted) {
  SessionsState state = document({session("a"), session("b")});
  state.analysis_backfill_version = 1;
  // One start, one kind and one duration entry: the lists already have equal lengths, so there is
  // nothing to pad.
  state.sessions[0].capture_session_starts = {0};
  state.sessions[0].capture_session_kinds = {"screen"};
  state.sessions[0].capture_session_durations_ms = {std::nullopt};
  store(state);
  // Both files are kept, because a write could land in either the checkpoint or the journal.
  const std::string checkpoint = read_text(file("sessions.json"));
  const std::string journal = read_text(file("sessions.journal"));
  EXPECT_EQ(initialize(document({session("given")})), state);
  EXPECT_EQ(read_text(file("sessions.json")), checkpoint);
  EXPECT_EQ(read_text(file("sessions.journal")), journal);
  ASSERT_EQ(host_->emitted.size(), 1u);
  EXPECT_EQ(host_->emitted[0].payload, json::to_value(state));
}

TEST_F(InitializeSessions, SeedsNotSeededYetAreAddedBeforeTheRepairsAndNeverTwice) {
  SessionsState state = document({session("a")});
  state.analysis_backfill_version = 1;
  // Recorded as seeded but absent from the sessions, as after a deletion, so it must not come
  // back.
  state.seeded_session_ids = {"deleted-seed"};
  store(state);
  SessionsState given = document({session("deleted-seed"), session("new-seed"), session("a", "front end's")});
  // "new-seed" is listed twice on purpose, to check that it is added and recorded once.
  given.seeded_session_ids = {"deleted-seed", "new-seed", "a", "new-seed"};
  // A seed in an older shape is repaired with the stored sessions: its capture lists are padded
  // and its creation time filled in before it is stored.
  given.sessions[1].capture_session_starts = {0};
  given.sessions[1].created_at.clear();
  StoredSession repaired = given.sessions[1];
  repaired.capture_session_kinds = {""};
  repaired.capture_session_durations_ms = {std::nullopt};
  repaired.created_at = repaired.updated_at;

  const SessionsState result = initialize(given);
  ASSERT_EQ(result.sessions.size(), 2u);
  EXPECT_EQ(result.sessions[0], session("a"));
  EXPECT_EQ(result.sessions[1], repaired);
  // Stored ids come first, then the new ones in given order. "a" is recorded as seeded although
  // the stored session was kept instead of the front end's.
  EXPECT_EQ(result.seeded_session_ids, (std::vector<std::string>{"deleted-seed", "new-seed", "a"}));
  EXPECT_EQ(stored(), result);
}

TEST_F(InitializeSessions, TheSavedSelectionReplacesTheActiveSessionOnlyWhenItNamesOne) {
  struct Case {
    std::string_view name;
    std::string selection;
    std::string active;
    std::string messages;
  };
  // The selection file holds a JSON value, so "b" in quotes names a session while a bare b is
  // unreadable. Where the selection names no stored session, the document's own active session "a"
  // stays.
  const Case cases[] = {
      {"a stored session", R"("b")", "b", ""},
      {"a deleted session", R"("gone")", "a", ""},
      {"null", "null", "a", ""},
      {"not JSON", "b", "a", "Ignoring the unreadable session selection: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionsState state = document({session("a"), session("b")});
    state.analysis_backfill_version = 1;
    store(state);
    write_text(file("sessions-selection.json"), c.selection);
    ::testing::internal::CaptureStderr();
    auto read = on_store([&] { return read_sessions_state(context()); });
    // Fetched before the assertion below, because returning early with the capture still open
    // would leave stderr redirected for later tests.
    const std::string messages = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(read.ok() && read->has_value());
    EXPECT_EQ((*read)->active_session_id, c.active);
    // Any text starts with an empty prefix, so the second condition is what demands silence when
    // no message is expected.
    EXPECT_TRUE(messages.starts_with(c.messages) && (c.messages.empty() == messages.empty())) << messages;
  }
}

TEST_F(InitializeSessions, AFailedWriteEmitsNothingAndKeepsTheKnownIds) {
  const std::string owner = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // An empty file is enough: its name, which carries the owner's id, makes the write fail with
  // ACCOUNT_DELETED.
  write_text(file("deleted-account-" + owner), "");
  SessionsState given = document({session("a")});
  given.sessions[0].owner_user_id = owner;
  // A recognisable earlier value, so that the last check can tell "left as it was" from "cleared"
  // or "replaced by a".
  testing::set_known_ids(*store_, std::set<std::string>{"before"});
  auto result = on_store([&] { return initialize_sessions_state_blocking(context(), given); });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "ACCOUNT_DELETED");
  EXPECT_TRUE(host_->emitted.empty());
  EXPECT_EQ(testing::known_ids(*store_), std::set<std::string>{"before"});
}

TEST(NormalizeSessions, PadsCaptureListsFillsCreationTimesAndOrdersOnce) {
  SessionsState state;
  state.sessions = {session("b", "", "2024-01-01T00:00:00Z"), session("c", "", "2024-03-01T00:00:00Z"),
                    session("a", "", "2024-01-01T00:00:00Z")};
  state.sessions[0].capture_session_starts = {0, 1, 2};
  state.sessions[0].capture_session_kinds = {"screen"};
  state.sessions[2].created_at.clear();
  // True reports that something changed.
  EXPECT_TRUE(normalize_sessions_state(state));
  std::vector<std::string> order;
  for (const auto& s : state.sessions) order.push_back(s.id);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));  // newest first, stable
  // This is "b", moved from index 0. Its existing kind stays in front and only the two missing
  // entries are added.
  EXPECT_EQ(state.sessions[1].capture_session_kinds, (std::vector<std::string>{"screen", "", ""}));
  EXPECT_EQ(state.sessions[1].capture_session_durations_ms.size(), 3u);
  EXPECT_EQ(state.sessions[2].created_at, "2024-01-01T00:00:00Z");
  // Ordered once: a later document keeps its order.
  std::swap(state.sessions[0], state.sessions[2]);
  // The swap puts "a" in front of the newer "c". With the order already initialised that is left
  // alone, and false reports that nothing needed repair.
  EXPECT_FALSE(normalize_sessions_state(state));
  EXPECT_EQ(state.sessions[0].id, "a");
}

}  // namespace
}  // namespace kestro::storage
