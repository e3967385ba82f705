#include "src/cloud_actions/voice_recovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "src/cloud_actions/cloud_action_commands.h"
#include "src/cloud_actions/errors.h"
#include "src/cloud_actions/local_content.h"
#include "src/cloud_actions/pending.h"
#include "src/storage/sessions/sessions_storage.h"
#include "tests/src/cloud_actions/cloud_platform_fixture.h"
#include "tests/support/temp_folder.h"

namespace kestro::cloud_actions {
namespace {

// Both texts are compared with the reported messages word for word, so a change of wording in the
// scan must be repeated here.
constexpr std::string_view kUnreadable = "Unreadable pending action retained; skipping recovery";
constexpr std::string_view kForeign = "Pending action belongs to another account; marker retained";

asio::awaitable<Result<time::Timestamp>> started(codec::Uuid session, codec::Uuid broken) {
  // One chosen session fails its transcript lookup; the others share a fixed start time, which
  // lets the listing be compared as exact text.
  if (session == broken) co_return Err(std::string("Could not save or read the local transcript: gone"));
  co_return *time::parse_rfc3339("2026-03-01T09:30:00Z");
}

// The answer batch comes from the layer that reads model replies; here a stand-in that refuses a
// blank answer and otherwise shows what it was given.
Result<json::Value> stand_in_batch(ActionSnapshot snapshot, const VoiceRecovery& recovery) {
  // Has to come before the parse below, which dereferences the optional result.
  if (!snapshot.result) return Err(std::string(kResultExpired));
  auto reply = json::parse(*snapshot.result);
  // The order matters: each condition makes the next one valid to evaluate, so a reply that is not
  // an object is refused before its key is looked up.
  if (!reply.ok() || !reply->is_object() || !reply->contains("answer") || !reply->at("answer").is_string()) {
    return Err(std::string(kInvalidAiResult));
  }
  const std::string answer = reply->at("answer").get<std::string>();
  // An answer of " \n" has no character outside the set, so the search gives npos and the answer
  // is refused; an empty string ends the same way.
  if (answer.find_first_not_of(" \t\r\n") == std::string::npos) return Err(std::string(kInvalidAiResult));
  // The id and the title are copied into the batch so that the listing shows which snapshot and
  // which recovery were paired.
  return json::Value{{"answer", answer}, {"captureId", snapshot.id.to_string()}, {"noteTitle", recovery.note_title}};
}

class VoiceRecoveryTest : public testing::CloudPlatformFixture {
 protected:
  VoiceRecoveryTest() {
    context.platform.store = std::make_shared<platform::PlatformStoreCell>();
    context.platform.store->set(store);
    context.platform.data_directory = folder.path();
    context.actions = std::make_shared<CloudActionStore>();
    context.sessions = std::make_shared<storage::SessionsStore>(runtime);
    // The lambda reads broken_session through the fixture when it is called, so a test can pick
    // the failing session simply by writing a marker for it.
    context.transcripts.started_at = [this](std::filesystem::path, codec::Uuid, codec::Uuid session) {
      return started(session, broken_session);
    };
    context.voice_batch = stand_in_batch;
  }
  // Stops the store here, in the derived destructor, while the runtime it was built on still
  // exists in the base fixture.
  ~VoiceRecoveryTest() override { (void)context.sessions->stop(std::chrono::seconds(10)); }

  std::filesystem::path markers() const { return pending::folder(folder.path(), owner()); }
  std::filesystem::path marker(codec::Uuid id) const { return pending::marker_path(markers(), id); }

  // Writes the marker of a voice answer (or, without a session, of another action).
  codec::Uuid voice_marker(std::optional<codec::Uuid> of = std::nullopt) {
    const codec::Uuid id = codec::Uuid::v4();
    // Without an argument the marker belongs to the fixture's session; passing broken_session
    // gives one whose transcript lookup fails.
    PendingNativeAction made{id, owner(), of.value_or(session), ActionKind::kLiveAnswer,
                             VoiceRecovery{std::nullopt, "project-1", "Capital cities", "What is the capital of France?"}};
    // The account's folder first appears here, so a test that scans before writing a marker covers
    // the case of no folder.
    std::filesystem::create_directories(markers());
    auto created = pending::create(marker(id), made);
    // The value inside the result tells whether the marker was already there, so a new id must
    // give false.
    EXPECT_TRUE(created.ok() && !*created);
    return id;
  }
  codec::Uuid other_marker() {
    const codec::Uuid id = codec::Uuid::v4();
    std::filesystem::create_directories(markers());
    // Carries no recovery data, so the pending command has nothing to list for it and can only
    // keep or clear the marker.
    EXPECT_TRUE(pending::create(marker(id), PendingNativeAction{id, owner(), session, ActionKind::kQuestionDetection,
                                                                 std::nullopt})
                    .ok());
    return id;
  }
  static json::Value answered(codec::Uuid id, std::string answer = "Paris.") {
    return json::Value{{"id", id.to_string()},
                       {"status", "completed"},
                       {"result", json::write_compact(json::Value{{"answer", answer}})},
                       {"source", json::Value{{"provider", "openai"}, {"model", "gpt-x"}}}};
  }

  Result<json::Value> pending_now() { return run(cloud_voice_pending(context, owner())); }
  std::vector<std::string> logged() const {
    std::vector<std::string> messages;
    for (const auto& event : reports->events()) messages.push_back(event.message);
    return messages;
  }

  test_support::TempFolder folder;
  CloudActionsContext context;
  codec::Uuid session = codec::Uuid::v4();
  codec::Uuid broken_session = codec::Uuid::v4();
};

TEST_F(VoiceRecoveryTest, MarkersAreCreatedOnceAndRemovedIdempotently) {
  const codec::Uuid id = voice_marker();
  const std::string first = test_support::read_text(marker(id));
  // Compares the whole text, which fixes the key order and the explicit null for an absent
  // scenario id.
  EXPECT_EQ(first, R"({"id":")" + id.to_string() + R"(","owner":")" + owner().to_string() +
                       R"(","session_id":")" + session.to_string() +
                       R"(","kind":"live_answer","recovery":{"demo_scenario_id":null,"project_id":"project-1",)"
                       R"("note_title":"Capital cities","question":"What is the capital of France?"}})");
  // Same id but no session and no recovery: had the second create overwritten the file, its text
  // would differ from the first.
  PendingNativeAction again{id, owner(), std::nullopt, ActionKind::kLiveAnswer, std::nullopt};
  auto existed = pending::create(marker(id), again);
  EXPECT_TRUE(existed.ok() && *existed);
  EXPECT_EQ(test_support::read_text(marker(id)), first);
  EXPECT_TRUE(pending::remove(marker(id)).ok());
  // The file is already gone at this second call, and that still counts as success.
  EXPECT_TRUE(pending::remove(marker(id)).ok());
  EXPECT_FALSE(std::filesystem::exists(marker(id)));
}

TEST_F(VoiceRecoveryTest, TheScanKeepsOnlyValidMarkersOfTheAccountAndTouchesNothing) {
  // The folder does not exist yet; the scan reports an empty list instead of an error.
  auto none = pending::read(markers(), owner());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  const codec::Uuid good = voice_marker();
  const auto write = [&](std::string name, const json::Value& content) {
    test_support::write_text(markers() / name, json::write_compact(content));
  };
  const codec::Uuid a = codec::Uuid::v4(), b = codec::Uuid::v4(), c = codec::Uuid::v4(), d = codec::Uuid::v4(),
                    e = codec::Uuid::v4(), f = codec::Uuid::v4();
  const auto marker_json = [&](codec::Uuid id, codec::Uuid of) {
    return json::Value{{"id", id.to_string()}, {"owner", of.to_string()}, {"kind", "live_answer"}};
  };
  write("notes.json", marker_json(a, owner()));                      // not a UUID name: silent
  write(a.to_string() + ".txt", marker_json(a, owner()));            // not ".json": silent
  write(a.to_string() + ".json", marker_json(b, owner()));           // another id inside
  write(b.to_string() + ".json", marker_json(b, codec::Uuid::v4()));  // another account
  json::Value sessionless = marker_json(c, owner());
  sessionless["recovery"] = json::Value{{"demo_scenario_id", nullptr}, {"project_id", "p"}, {"note_title", "t"},
                                        {"question", "q"}};
  write(c.to_string() + ".json", sessionless);                       // recovery without session
  test_support::write_text(markers() / (d.to_string() + ".json"), "{not json");
  // A directory and a symbolic link both carry well-formed marker names, so the name alone must
  // not be enough. The link even leads to a valid marker, but one whose id differs from the link's
  // name.
  std::filesystem::create_directories(markers() / (e.to_string() + ".json"));
  ASSERT_EQ(::symlink(marker(good).c_str(), (markers() / (f.to_string() + ".json")).c_str()), 0);

  auto read = pending::read(markers(), owner());
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].first, marker(good));
  EXPECT_EQ((*read)[0].second.id, good);
  std::vector<std::string> messages = logged();
  // Directory order is unspecified, so the messages are sorted; "Pending" then comes before
  // "Unreadable". The one foreign marker is b, and the five unreadable ones are a, c, d, e and f.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{std::string(kForeign), std::string(kUnreadable),
                                                std::string(kUnreadable), std::string(kUnreadable),
                                                std::string(kUnreadable), std::string(kUnreadable)}));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(markers())) ++entries;
  // Nine entries: the good marker, notes.json, the .txt file, and the .json names of a to f. A
  // scan that deleted or rewrote its rejects under new names would change the count.
  EXPECT_EQ(entries, 9u);
}

TEST_F(VoiceRecoveryTest, PendingListsCompletedVoiceAnswersAndClearsSettledActions) {
  // No account folder yet.
  auto empty = pending_now();
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, json::Value::array());

  // The one marker that passes all the steps: a completed snapshot, a readable transcript and an
  // answer that is not blank.
  const codec::Uuid completed = voice_marker();
  fake.set_action(completed.to_string(), answered(completed));
  const codec::Uuid unknown = voice_marker();  // the platform knows nothing of it
  const codec::Uuid expired = voice_marker();
  fake.set_action(expired.to_string(), json::Value{{"id", expired.to_string()},
                                                   {"status", "completed"},
                                                   {"error_code", "RESULT_EXPIRED"}});
  const codec::Uuid running = voice_marker();
  fake.set_action(running.to_string(), json::Value{{"id", running.to_string()}, {"status", "running"}});
  // The platform has the answer, but the start time cannot be read, so the entry is left out and
  // its marker stays for a later call.
  const codec::Uuid lost_transcript = voice_marker(broken_session);
  fake.set_action(lost_transcript.to_string(), answered(lost_transcript));
  const codec::Uuid blank_answer = voice_marker();
  fake.set_action(blank_answer.to_string(), answered(blank_answer, " \n"));
  const codec::Uuid settled = other_marker();
  ActionRequest settled_request;
  settled_request.id = settled;
  settled_request.kind = ActionKind::kQuestionDetection;
  settled_request.session_id = session;
  ActionSnapshot settled_snapshot;
  settled_snapshot.id = settled;
  settled_snapshot.status = ActionStatus::kFailed;
  // A locally saved result, even a failed one, settles the action; this is what sets it apart from
  // the unsettled marker below, which has the same kind and session.
  ASSERT_TRUE(save_local_result(folder.path(), owner(), settled_request, settled_snapshot).ok());
  const codec::Uuid unsettled = other_marker();

  // Listing does not use up an answer: the second call must give the same text, now with the
  // settled marker already cleared.
  for (int call = 0; call < 2; ++call) {
    auto listed = pending_now();
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(json::write_compact(*listed),
              R"([{"demoScenarioId":null,"owner":")" + owner().to_string() +
                  R"(","projectId":"project-1","sessionId":")" + session.to_string() +
                  R"(","recognizedText":"What is the capital of France?","recordingStartedAt":"2026-03-01T09:30:00Z",)"
                  R"("batch":{"answer":"Paris.","captureId":")" +
                  completed.to_string() + R"(","noteTitle":"Capital cities"}}])");
  }
  for (codec::Uuid kept : {completed, unknown, expired, running, lost_transcript, blank_answer, unsettled}) {
    EXPECT_TRUE(std::filesystem::exists(marker(kept))) << kept.to_string();
  }
  EXPECT_FALSE(std::filesystem::exists(marker(settled)));
  // The fetched snapshots are not saved here.
  EXPECT_FALSE(*local_snapshot(folder.path(), owner(), completed));

  // The account is checked first.
  auto foreign = run(cloud_voice_pending(context, codec::Uuid::v4()));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), kAccountChanged);
}

TEST_F(VoiceRecoveryTest, AcknowledgeDeletesTheMarkerOnceASessionHoldsTheAnswer) {
  const codec::Uuid id = voice_marker();
  // The marker id stays fixed while the account varies, so the replies below differ by account and
  // by what the sessions file holds.
  const auto acknowledge = [&](codec::Uuid as) { return run(cloud_voice_acknowledge(context, as, id)); };
  // No sessions document at all.
  auto missing = acknowledge(owner());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kActionStorageUnavailable);

  // Writes a sessions file with a single session, starting from a new state and cache, so nothing
  // carries over from an earlier call. The assertion inside returns from the lambda only, not from
  // the test.
  const auto store_sessions = [&](std::vector<std::string> action_ids, std::optional<std::string> of) {
    storage::StoredSession stored;
    stored.id = "session-1";
    stored.owner_user_id = std::move(of);
    stored.cloud_action_ids = std::move(action_ids);
    storage::SessionsState state;
    state.sessions.push_back(stored);
    storage::sessions_storage::Cache cache;
    ASSERT_TRUE(storage::sessions_storage::save_with_limit(cache, folder.path() / "sessions.json", state, true).ok());
  };
  // Held by a session of another account, or not held at all: not saved.
  store_sessions({id.to_string()}, codec::Uuid::v4().to_string());
  auto not_saved = acknowledge(owner());
  ASSERT_FALSE(not_saved.ok());
  // The id is in the stored list, so the refusal comes from the session's owner alone, and the
  // marker must survive it.
  EXPECT_EQ(not_saved.error(), "CLOUD_RESULT_NOT_SAVED");
  EXPECT_TRUE(std::filesystem::exists(marker(id)));

  auto foreign = acknowledge(codec::Uuid::v4());
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), kAccountChanged);

  // The id is second in the list, so a check of the first entry alone would miss it.
  store_sessions({"other", id.to_string()}, owner().to_string());
  // The second call finds the marker already deleted and still succeeds with null, so a repeated
  // acknowledgement does no harm.
  for (int call = 0; call < 2; ++call) {
    auto done = acknowledge(owner());
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_TRUE(done->is_null());
  }
  EXPECT_FALSE(std::filesystem::exists(marker(id)));
}

}  // namespace
}  // namespace kestro::cloud_actions
