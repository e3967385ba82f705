// Selecting a session, and the queue of deleted sessions: its salvage and its clean-up.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/storage/notes_storage.h"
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

// The account id in lower case, the form the checks expect from to_string() even for the session
// that is queued with the same id in capitals.
constexpr std::string_view kOwner = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view kRecording = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kAction = "22222222-2222-4222-8222-222222222222";

// Shows whether a file was replaced, which its text can't when the new content equals the old: a
// new file put in place of one that still exists has another inode number. A failed stat, as for a
// missing file, gives 0, so compare with a number taken while the file was known to exist.
ino_t inode(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SessionsCleanup : public ::testing::Test {
 protected:
  // Each call builds a new context over the same folder, store and host, so events from separate
  // calls add up in one host_->emitted list.
  SessionsContext context() const { return {folder_.path(), store_, host_}; }
  Path file(std::string_view name) const { return folder_.path() / name; }
  template <class F>
  auto on_store(F fn) {
    // Runs fn on the store's sequence and hands its result back to the test, so a check can follow
    // on the next line.
    return testing::on_sequence(*store_, std::move(fn));
  }
  // Writes sessions.json directly through the store's cache. It emits no event and doesn't count
  // as initialising the store, which the selection test relies on.
  Status save(const SessionsState& state) {
    return on_store(
        [&] { return sessions_storage::save_with_limit(store_->cache(), file("sessions.json"), state, true); });
  }

  TempFolder folder_;
  testing::StoreRuntime runtime_;
  // Made from runtime_, so it must be declared after it; members are destroyed in reverse order,
  // which lets go of this pointer before the runtime ends.
  std::shared_ptr<SessionsStore> store_ = runtime_.make_store();
  std::shared_ptr<FakeSessionsHost> host_ = std::make_shared<FakeSessionsHost>();
};

TEST_F(SessionsCleanup, SelectingNeedsAKnownSessionAndRewritesTheFileOnlyWhenItChanges) {
  ASSERT_TRUE(save(document({session("a"), session("b")})).ok());
  Status selected = on_store([&] { return select_active_session_blocking(context(), "b"); });
  ASSERT_FALSE(selected.ok());
  EXPECT_EQ(selected.error(), kUnknownSession);  // stored, but nothing initialised yet
  EXPECT_TRUE(host_->emitted.empty());

  // The empty document passed in doesn't replace the stored one: the active session comes back as
  // "a", an id found only in the saved document.
  auto initialized = on_store([&] { return initialize_sessions_state_blocking(context(), document({})); });
  ASSERT_TRUE(initialized.ok()) << initialized.error();
  EXPECT_EQ(initialized->active_session_id, "a");
  ASSERT_TRUE(on_store([&] { return select_active_session_blocking(context(), "b"); }).ok());
  // The selection has a file of its own, whose whole content is the id as a JSON string, quotes
  // included.
  EXPECT_EQ(read_text(file("sessions-selection.json")), R"("b")");
  const ino_t written = inode(file("sessions-selection.json"));
  // Selecting the same id again succeeds and leaves the file in place, but still emits an event.
  // That makes three: index 0 comes before both selections, 1 and 2 are the selections themselves.
  ASSERT_TRUE(on_store([&] { return select_active_session_blocking(context(), "b"); }).ok());
  EXPECT_EQ(inode(file("sessions-selection.json")), written);
  ASSERT_EQ(host_->emitted.size(), 3u);
  EXPECT_EQ(host_->emitted[1].event, "sessions-selected");
  EXPECT_EQ(host_->emitted[2].payload, json::Value("b"));

  auto read = on_store([&] { return read_sessions_state(context()); });
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ((*read)->active_session_id, "b");
  // An id that is not in the document gets the same error as a selection before initialisation,
  // and the event count stays at 3.
  EXPECT_EQ(on_store([&] { return select_active_session_blocking(context(), "gone"); }).error(), kUnknownSession);
  EXPECT_EQ(host_->emitted.size(), 3u);
}

// Each case writes a queue file, reads it once and checks four results: the sessions kept, the
// repair message, that no note text reaches the message, and what is left on disk.
TEST_F(SessionsCleanup, AnUnreadableQueueKeepsEveryEntryWhoseIdSurvives) {
  struct Case {
    std::string_view name;
    std::string queue;
    std::vector<std::string> kept;  // the kept sessions, as compact JSON; also the file's content
    std::string log;                // empty: no repair
  };
  // Builds the compact JSON of a session with nothing but an id and perhaps an owner. The result
  // is compared as text, so the keys must stay in the order the writer uses. `more` is raw JSON,
  // null or a quoted string; leaving it empty would give invalid JSON.
  auto stub = [](std::string id, std::string more = {}) {
    return R"({"cloudActionIds":[],"ownerUserId":)" + more + R"(,"captureSessionDurationsMs":[],)"
           R"("captureSessionRecordingIds":[],"captureSessionResponseTimestamps":[],"captureSessionQuestions":[],)"
           R"("captureSessionQuizzes":[],"captureSessionKinds":[],"captureSessionSources":[],)"
           R"("captureSessionStarts":[],"captureSessionTimestamps":[],"id":")" + id +
           R"(","readOnly":false,"title":"","text":"","createdAt":"","updatedAt":"","contextId":""})";
  };
  const std::string repaired = "Repaired the unreadable session cleanup queue: ";
  // The count of lost entries covers pieces from which no id could be read. In the fifth case 5,
  // {"text":"x"} and "s" are lost, while s1 survives as a bare stub without its owner, because
  // contextId and presetId name the same field and clash. The message gives the position of the
  // first error: column 26 in the second case is the "o" of nope, where null would need a "u", and
  // column 76 in the last is the start of "secret" in a list of numbers.
  const Case cases[] = {
      {"a valid queue", "[" + stub("s1", "null") + "]", {stub("s1", "null")}, ""},
      {"one good entry, then text that is not JSON", R"([{"id":"s1","title":5}, nope)", {stub("s1", "null")},
       repaired + "kept 1 entries, lost 1: parse error at line 1 column 26"},
      {"only white space", " \n\t\r ", {}, repaired + "kept 0 entries, lost 0: parse error at line 2 column 4"},
      {"an empty object", "{}", {}, repaired + "kept 0 entries, lost 1: parse error at line 1 column 1"},
      {"members that read alone but not together keep only the stub",
       R"([{"id":"s1","ownerUserId":"o","contextId":"p","presetId":"q"},5,{"text":"x"},"s"])",
       {stub("s1", "null")}, repaired + "kept 1 entries, lost 3: parse error at line 1 column 47"},
      {"members that read are kept, the note text is not",
       R"([{"id":"s1","text":"secret note","ownerUserId":"o","captureSessionStarts":["secret"]}])",
       {stub("s1", R"("o")")}, repaired + "kept 1 entries, lost 0: parse error at line 1 column 76"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Path queue = file("sessions-cleanup.json");
    write_text(queue, c.queue);
    ::testing::internal::CaptureStderr();
    // The repair happens inside the read and still counts as success, so the message on standard
    // error is the one sign of it besides the changed file.
    auto read = read_cleanup_queue(queue);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(read.ok()) << read.error();
    std::vector<std::string> kept;
    for (const StoredSession& s : *read) kept.push_back(json::to_compact(s));
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(log, c.log.empty() ? "" : c.log + "\n");
    EXPECT_EQ(log.find("secret"), std::string::npos);
    if (c.log.empty()) {
      EXPECT_EQ(read_text(queue), c.queue);
    } else if (c.kept.empty()) {
      // A repair that keeps nothing removes the file instead of writing an empty list.
      EXPECT_FALSE(std::filesystem::exists(queue));
    } else {
      // The salvaged entries are written back in the pretty form, so the file is valid JSON again.
      EXPECT_EQ(read_text(queue), json::write_pretty(json::to_value(*read)));
    }
  }
}

// A deleted session whose Listen capture has a recording and whose results belong to `owner`.
StoredSession deleted(std::string id, std::optional<std::string> owner) {
  StoredSession s = session(std::move(id));
  s.owner_user_id = std::move(owner);
  s.context_id = "project";
  // The second id is no UUID. It must be left out of the removal request without holding up the
  // clean-up of the first.
  s.cloud_action_ids = {std::string(kAction), "not-an-action"};
  // The capture lists run in parallel: index 0 is a screen capture without a recording, index 1
  // the Listen capture with its time and recording id.
  s.capture_session_starts = {0, 1};
  s.capture_session_kinds = {"screen", "listen"};
  s.capture_session_timestamps = {"2024-03-01T12:00:00Z", "2024-03-01T12:01:00Z"};
  s.capture_session_recording_ids = {std::nullopt, voice::RecordingIds(*codec::Uuid::parse(kRecording))};
  return s;
}

// Each case queues one session and follows it through the clean-up: first the recordings are
// removed, then the owner's saved results, then the entry leaves the queue. A failure on the way
// keeps the entry and prints the reason.
TEST_F(SessionsCleanup, QueuedSessionsLeaveTheQueueOnceTheirFilesAreGone) {
  const std::string upper_owner = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  struct Case {
    std::string_view name;
    StoredSession queued;
    std::optional<std::string> recordings_error;
    std::string recordings;  // the transcript store's calls: "owner" or "none" per call
    bool results;            // the saved results were removed for the owner
    std::string deferred;    // standard error
  };
  // Dropping the last time leaves two kinds but one timestamp, so the Listen capture at index 1
  // has none.
  StoredSession no_time = deleted("s", std::string(kOwner));
  no_time.capture_session_timestamps.pop_back();
  // The cases differ in how far they get. A missing time stops the work before the recordings
  // call, and a busy Listen stops it after that call but before the results. Without an owner the
  // recordings are still removed, but no results call follows. An owner that doesn't parse as an
  // account id leads to no call at all, yet the entry leaves the queue without a message.
  const Case cases[] = {
      {"an owner's session", deleted("s", upper_owner), std::nullopt, "owner", true, ""},
      {"a session without owner", deleted("s", std::nullopt), std::nullopt, "none", false, ""},
      {"an owner that is no account id", deleted("s", std::string("../elsewhere")), std::nullopt, "", false, ""},
      {"Listen busy", deleted("s", std::string(kOwner)), std::string("Listen is busy; try deleting again"), "owner",
       false, "Session cleanup deferred: Listen is busy; try deleting again\n"},
      {"no start time", no_time, std::nullopt, "", false, "Session cleanup deferred: Missing audio session timestamp\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and host per case keep the call counts below from including an earlier case.
    TempFolder folder;
    auto host = std::make_shared<FakeSessionsHost>();
    host->recordings_error = c.recordings_error;
    const SessionsContext context{folder.path(), store_, host};
    const Path queue = folder.path() / "sessions-cleanup.json";
    ASSERT_TRUE(storage::save(queue, std::vector<StoredSession>{c.queued}).ok());
    const ino_t before = inode(queue);

    ::testing::internal::CaptureStderr();
    // The document passed in holds "other" but not "s", so the queued session counts as deleted.
    cleanup_deleted_sessions(context, {session("other")});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.deferred);

    std::string recordings;
    for (const auto& call : host->recordings_calls) {
      EXPECT_TRUE(call.remove);
      // One scope, although the session has two captures.
      ASSERT_EQ(call.scopes.size(), 1u);
      EXPECT_EQ(call.scopes[0].project, "project");
      if (call.owner) {
        // Holds for the owner given in capitals too, since the host receives a parsed id and not
        // the stored text.
        EXPECT_EQ(call.owner->to_string(), kOwner);
      }
      recordings += call.owner ? "owner" : "none";
    }
    EXPECT_EQ(recordings, c.recordings);
    ASSERT_EQ(host->results_calls.size(), c.results ? 1u : 0u);
    if (c.results) {
      const auto& call = host->results_calls[0];
      EXPECT_EQ(call.data_directory, folder.path());
      EXPECT_EQ(call.owner.to_string(), kOwner);
      EXPECT_EQ(call.recording_ids, std::vector<codec::Uuid>{*codec::Uuid::parse(kRecording)});
      // Just the id that parses arrives here; "not-an-action" has been dropped.
      EXPECT_EQ(call.action_ids, std::vector<codec::Uuid>{*codec::Uuid::parse(kAction)});
    }
    if (c.deferred.empty()) {
      // With its last entry done the queue file goes away; no empty list stays behind.
      EXPECT_FALSE(std::filesystem::exists(queue));
    } else {
      EXPECT_EQ(inode(queue), before);  // all stayed: the file is left as it was
    }
  }
}

// Three queued sessions take three ways out of one read: "done" is cleaned up, "back" is dropped
// because the document holds it again, and "failing" is deferred.
TEST_F(SessionsCleanup, EveryReadRunsTheQueueAndOnlyTheDeferredStay) {
  SessionsState state = document({session("kept"), session("back")});
  state.analysis_backfill_version = 1;
  ASSERT_TRUE(save(state).ok());
  StoredSession failing = deleted("failing", std::string(kOwner));
  // Index 1 is the Listen capture. A time that is present but can't be parsed is reported as
  // invalid, unlike the missing one in the test above.
  failing.capture_session_timestamps[1] = "not a time";
  const std::vector<StoredSession> queued = {deleted("done", std::nullopt), deleted("back", std::nullopt), failing};
  ASSERT_TRUE(storage::save(file("sessions-cleanup.json"), queued).ok());

  ::testing::internal::CaptureStderr();
  // No clean-up is called here: reading the state is what runs the queue.
  auto read = on_store([&] { return read_sessions_state(context()); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Session cleanup deferred: Invalid audio session timestamp\n");
  ASSERT_TRUE(read.ok() && read->has_value());
  // "back" is in the document again: it leaves the queue with its files untouched.
  EXPECT_EQ(host_->recordings_calls.size(), 1u);
  auto remaining = read_cleanup_queue(file("sessions-cleanup.json"));
  ASSERT_TRUE(remaining.ok());
  // The deferred entry is compared whole, so it must keep its recording ids, action ids and bad
  // timestamp for the next attempt.
  EXPECT_EQ(*remaining, std::vector<StoredSession>{failing});
}

}  // namespace
}  // namespace kestro::storage
