/*
 * Runs one cloud action from submission to its settled outcome against the scripted platform, with
 * a temporary folder holding the pending markers and the saved results. `run_whole` enters through
 * the overload that takes a recovery, while `run_inner` registers the action and writes its marker
 * itself before it enters the lower overload. The requests, scripted replies and marker path all
 * take their action from the shared `id`, so a test that wants a second action assigns a new `id`
 * before it builds anything else. The tests then compare the returned result with what is left
 * behind: the number of submissions, the saved snapshot and the marker.
 */
#include "src/cloud_actions/owned_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "src/cloud_actions/errors.h"
#include "src/cloud_actions/local_content.h"
#include "src/cloud_actions/pending.h"
#include "tests/src/cloud_actions/cloud_platform_fixture.h"
#include "tests/support/temp_folder.h"

namespace kestro::cloud_actions {
namespace {

using test_support::Reply;

// A coroutine of its own without parameters, so the frame holds no reference to the lambda that
// returns it or to that lambda's arguments.
asio::awaitable<Result<std::vector<TranscriptTurn>>> three_turns() {
  std::vector<TranscriptTurn> turns;
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    // The numbers follow from `seq`: turn 1 gets 1000 and 1500, turn 3 gets 3000 and 3500. Each
    // turn also has a new random id, so two calls do not give equal turns.
    turns.push_back(TranscriptTurn{codec::Uuid::v4(), seq, false, seq * 1000, seq * 1000 + 500, "Turn"});
  }
  co_return turns;
}

// Builds the platform's error body with `code` used as the message too: refusal(402,
// "CREDITS_EXHAUSTED") gives {"error":{"code":"CREDITS_EXHAUSTED","message":"CREDITS_EXHAUSTED"}}.
Reply refusal(int status, std::string_view code) {
  return Reply::json(status, json::write_compact(json::Value{{"error", {{"code", code}, {"message", code}}}}));
}

class OwnedRun : public testing::CloudPlatformFixture {
 protected:
  OwnedRun() {
    // The cell has to exist before `set` can put the fixture's store into it.
    context.platform.store = std::make_shared<platform::PlatformStoreCell>();
    context.platform.store->set(store);
    context.platform.data_directory = folder.path();
    context.actions = std::make_shared<CloudActionStore>();
    // The arguments are ignored: whatever session or window is asked for, three turns come back,
    // which is the count the voice answer test expects in the sent body.
    context.transcripts.window = [](std::filesystem::path, codec::Uuid, codec::Uuid, TurnWindow) {
      return three_turns();
    };
  }

  // Reads `id` at the moment of the call, so a new `id` has to be assigned first. Repeated calls
  // without that describe the same action again, which the voice answer test relies on.
  ActionRequest request(ActionKind kind) const {
    ActionRequest made;
    made.id = id;
    made.kind = kind;
    made.session_id = session;
    made.audio = AudioInput{0, 3, "", std::nullopt, {}};
    // A live answer refers to the detection with the fixed id `detection`. Whether that detection
    // can be found depends on `save_detection` having run before.
    if (kind == ActionKind::kLiveAnswer) made.audio->question = QuestionReference{detection, 0};
    return made;
  }
  // A finished snapshot for the current `id`. `result` is text that itself contains JSON, not a
  // nested object, so callers pass it already serialised.
  json::Value completed(std::string result) const {
    return json::Value{{"id", id.to_string()},
                       {"status", "completed"},
                       {"result", std::move(result)},
                       {"source", json::Value{{"provider", "groq"}, {"model", "m"}}}};
  }
  // Worked out again on each call, so it follows `id` and points to the marker of the action in
  // hand, not to one from an earlier step.
  std::filesystem::path marker() const { return pending::marker_path(pending::folder(folder.path(), owner()), id); }
  std::size_t submissions() const { return requests("POST", std::string(testing::kSubmitRoute)); }
  static ProgressSink ignore() {
    return [](const ActionProgress&) { return Status{}; };
  }
  // The whole run, with a stop signal that stays quiet.
  Result<ActionSnapshot> run_whole(ActionRequest asked, std::optional<VoiceRecovery> recovery) {
    // `quiet.second` is the receiver of a watch that starts at false and is not raised by these
    // tests, so the run ends by its own outcome.
    return run(run_owned(context, owner(), std::move(asked), std::move(recovery), quiet.second, ignore()));
  }
  // The inner run over a registered action and a marker written here.
  Result<ActionSnapshot> run_inner(ActionRequest asked, bool resume) {
    // Registration comes first because the inner run needs this action's cancel receiver. `action`
    // is a local that stays alive until `run` has returned.
    auto action = *context.actions->begin(asked.id, owner(), asked.kind);
    std::filesystem::create_directories(marker().parent_path());
    // The marker carries no recovery, as for an action that nobody will ask for again by voice.
    EXPECT_TRUE(pending::create(marker(), PendingNativeAction{id, owner(), session, asked.kind, std::nullopt}).ok());
    return run(run_owned(context, transport(), owner(), std::move(asked), marker(), action.cancel_receiver(), ignore(),
                         resume, false, quiet.second));
  }
  // Puts a completed detection into the local results under the id that `request` writes into live
  // answers.
  void save_detection() {
    ActionRequest detected;
    detected.id = detection;
    detected.kind = ActionKind::kQuestionDetection;
    detected.session_id = session;
    ActionSnapshot done;
    done.id = detection;
    done.status = ActionStatus::kCompleted;
    done.result = R"({"decision":"answer"})";
    ASSERT_TRUE(save_local_result(folder.path(), owner(), detected, done).ok());
  }

  test_support::TempFolder folder;
  CloudActionsContext context;
  codec::Uuid id = codec::Uuid::v4();
  codec::Uuid session = codec::Uuid::v4();
  codec::Uuid detection = codec::Uuid::v4();
  // Sender and receiver are kept together for as long as the fixture lives, so the sender is not
  // dropped while a run still holds the receiver.
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> quiet = async::watch(false);
};

// With a recovery given, completion does not remove the marker: it stays and still holds the
// recovery data, next to the saved result.
TEST_F(OwnedRun, AVoiceAnswerIsSentWithItsContentSavedAndKeepsItsMarker) {
  // Has to come before the run: without the saved detection a live answer ends with
  // `kQuestionNotAvailable`, as the next test shows.
  save_detection();
  VoiceRecovery recovery{"demo-1", "project-1", "Title", "Question?"};
  fake.script_action_start(completed(R"({"answer":"Yes."})"));
  auto done = run_whole(request(ActionKind::kLiveAnswer), recovery);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->status, ActionStatus::kCompleted);
  // The request carried the local content.
  ASSERT_EQ(submissions(), 1u);
  auto sent = json::parse(fake.requests_to(std::string(testing::kSubmitRoute)).at(0).body);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ((*sent)["local_content"]["transcript"].size(), 3u);
  EXPECT_EQ((*sent)["local_content"]["detection"]["action_id"], detection.to_string());
  // The outer `*` opens the Result and the inner one the optional snapshot; the saved copy must
  // equal what the caller was given.
  EXPECT_EQ(**local_snapshot(folder.path(), owner(), id), *done);
  auto marker_read = pending::read(marker().parent_path(), owner());
  ASSERT_TRUE(marker_read.ok());
  ASSERT_EQ(marker_read->size(), 1u);
  EXPECT_EQ((*marker_read)[0].second.recovery, recovery);

  // Asked again: the saved result, without the platform.
  auto again = run_whole(request(ActionKind::kLiveAnswer), recovery);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *done);
  // Still the one submission of the first run. A single start was scripted, so the second answer
  // can come from the saved result alone.
  EXPECT_EQ(submissions(), 1u);
}

// Goes through four endings, each under a new `id` so that neither a saved result nor a marker
// from the step before can affect it.
TEST_F(OwnedRun, MarkersGoOnceTheOutcomeIsSettledAndStayWhileItIsUnclear) {
  // A finished detection: its marker goes.
  fake.script_action_start(completed(R"({"decision":"none"})"));
  auto done = run_whole(request(ActionKind::kQuestionDetection), std::nullopt);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_FALSE(std::filesystem::exists(marker()));

  // Refused by the platform: the marker goes (it may already be gone).
  id = codec::Uuid::v4();
  fake.fail_next("POST", std::string(testing::kSubmitRoute), refusal(402, "CREDITS_EXHAUSTED"));
  auto refused = run_whole(request(ActionKind::kQuestionDetection), std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "CREDITS_EXHAUSTED");
  EXPECT_FALSE(std::filesystem::exists(marker()));

  // Content that cannot be attached: the marker goes too.
  id = codec::Uuid::v4();
  auto unattached = run_whole(request(ActionKind::kLiveAnswer), std::nullopt);  // its detection is not saved
  ASSERT_FALSE(unattached.ok());
  EXPECT_EQ(unattached.error(), kQuestionNotAvailable);
  EXPECT_FALSE(std::filesystem::exists(marker()));

  // An outcome the platform could not tell: the marker stays for a later recovery.
  id = codec::Uuid::v4();
  fake.fail_next("POST", std::string(testing::kSubmitRoute), refusal(500, "INTERNAL"));
  auto unclear = run_whole(request(ActionKind::kQuestionDetection), std::nullopt);
  ASSERT_FALSE(unclear.ok());
  // The difference from the 402 above: after a 500 the action may or may not have been started, so
  // removing the marker would lose the means to find out.
  EXPECT_TRUE(std::filesystem::exists(marker()));
}

// Both halves resume through `run_inner`, so a marker is there at the start and no new submission
// may be made, whether the result comes from disk or from the platform.
TEST_F(OwnedRun, AResumedActionTakesUpItsSavedResultWithoutRequests) {
  ActionRequest asked = request(ActionKind::kQuestionDetection);
  ActionSnapshot saved;
  saved.id = id;
  saved.status = ActionStatus::kCompleted;
  saved.result = R"({"decision":"defer"})";
  // Saved under the same owner and `id` before the run starts, so the resumed action finds its
  // result there.
  ASSERT_TRUE(save_local_result(folder.path(), owner(), asked, saved).ok());
  auto resumed = run_inner(asked, true);
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ(*resumed, saved);
  EXPECT_EQ(action_requests(), 0u);
  EXPECT_EQ(submissions(), 0u);
  EXPECT_FALSE(std::filesystem::exists(marker()));

  // Nothing saved: the platform's snapshot.
  id = codec::Uuid::v4();
  // The new `id` has no local result, which leaves the platform as the source; the snapshot must
  // be set before the run asks for it.
  fake.set_action(id.to_string(), completed(R"({"decision":"none"})"));
  auto fetched = run_inner(request(ActionKind::kQuestionDetection), true);
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ(fetched->result, R"({"decision":"none"})");
  EXPECT_EQ(submissions(), 0u);
}

TEST_F(OwnedRun, AStopCancelsTheActionAndTheRunStillEnds) {
  // The start waits for admission; the stop cancels it there.
  fake.fail_next("POST", std::string(testing::kSubmitRoute), refusal(429, "RATE_LIMITED"), 5);
  auto stop = async::watch(false);
  auto running = async::spawn_joinable(
      runtime, run_owned(context, owner(), request(ActionKind::kQuestionDetection), std::nullopt, stop.second, ignore()));
  // Makes sure the run has reached its wait before the stop is sent. The test does not advance the
  // timers, so it is the stop and not the delay that ends the wait.
  ASSERT_TRUE(timers->wait_for_pending(1));
  ASSERT_TRUE(stop.first.send(true).ok());
  auto ended = run(running.join());
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), kActionCancelled);
  EXPECT_FALSE(std::filesystem::exists(marker()));
  // The action is no longer registered.
  EXPECT_FALSE(*context.actions->cancel(id, owner()));
}

}  // namespace
}  // namespace kestro::cloud_actions
