// A Listen session as its answers use it: what it does once the session is gone, the recovery data
// of a live answer, the demo's scripted question, and the bytes of the two answer events.
#include "src/voice/session/answer_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/voice/demo/demo.h"
#include "tests/src/voice/listen_cloud_fixture.h"

namespace kestro::voice {
namespace answer_session_tests {
namespace {

using cloud_actions::ActionRequest;
using cloud_actions::ActionSnapshot;

// Calls are recorded here through a shared pointer. The two vectors grow together under the mutex,
// so the same index in both means the same call.
struct Executed {
  std::mutex mutex;
  std::vector<codec::Uuid> owners;
  std::vector<std::optional<cloud_actions::VoiceRecovery>> recoveries;
};

// Plays the action executor: it notes who asked and with which recovery data, then reports the
// request as completed. The parameters are taken by value so that they live in the coroutine's own
// frame and stay valid however late it runs.
asio::awaitable<Result<ActionSnapshot>> execute(std::shared_ptr<Executed> executed, codec::Uuid owner,
                                                ActionRequest request,
                                                std::optional<cloud_actions::VoiceRecovery> recovery) {
  {
    // The inner block ends the lock before the snapshot is built, and nothing is awaited while it
    // is held.
    std::lock_guard lock(executed->mutex);
    executed->owners.push_back(owner);
    executed->recoveries.push_back(std::move(recovery));
  }
  ActionSnapshot snapshot;
  snapshot.id = request.id;
  snapshot.status = cloud_actions::ActionStatus::kCompleted;
  snapshot.result = "{}";
  co_return snapshot;
}

// The callbacks handed to a host reach the fixture's state through copied shared pointers, so a
// copied context still writes to the same records the test reads.
class StoreAnswerSessionTest : public cloud_fixture::ListenCloudTest {
 protected:
  ListenContext listening() {
    ListenContext out = context();
    // The name arrives as a view and is copied into a string. The payload is kept as compact text
    // rather than as a value, so a test can compare the order of its keys.
    out.cloud.voice.emit = [events = events](std::string_view name, const json::Value& payload) {
      std::lock_guard lock(events->mutex);
      events->sent.emplace_back(std::string(name), json::write_compact(payload));
      return Status{};
    };
    // This lambda is no coroutine itself: it passes everything on to execute, whose frame then
    // owns the copies and does not depend on the lambda's captures. The cancel receiver and the
    // progress sink are dropped, so these tests see neither.
    out.execute = [executed = executed](codec::Uuid owner, ActionRequest request,
                                        std::optional<cloud_actions::VoiceRecovery> recovery,
                                        async::WatchReceiver<bool>, cloud_actions::ProgressSink) {
      return execute(executed, owner, std::move(request), std::move(recovery));
    };
    out.demo = demo;
    return out;
  }

  // Hosts made here differ only in their scenario: nullopt is an ordinary session, an id makes it
  // a demo. They share one session id, project, owner and set of records.
  StoreAnswerSession host(std::optional<std::string> scenario = std::nullopt) {
    return StoreAnswerSession(listening(), std::string(cloud_fixture::kSessionText), "project-1", std::move(scenario),
                              owner);
  }

  // Returns a copy made under the lock, so the caller can index the events without holding it.
  std::vector<std::pair<std::string, std::string>> sent() {
    std::lock_guard lock(events->mutex);
    return events->sent;
  }

  struct Events {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> sent;
  };
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<Executed> executed = std::make_shared<Executed>();
  std::shared_ptr<DemoStore> demo = std::make_shared<DemoStore>();
};

// Each call gets a fresh id, so repeated requests in one test are distinct actions.
ActionRequest live_answer() {
  ActionRequest request;
  request.id = codec::Uuid::v4();
  request.kind = cloud_actions::ActionKind::kLiveAnswer;
  return request;
}

// No session is installed here. Operations that must yield a result fail with ACTION_CANCELLED,
// while those that only report succeed and send nothing.
TEST_F(StoreAnswerSessionTest, WithoutItsSessionTheSessionBoundOperationsCancelOrDoNothing) {
  StoreAnswerSession live = host();
  auto waited = run(live.wait_for_turn(false, stop.second));
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error(), "ACTION_CANCELLED");
  auto ran = run(live.run_action(live_answer(), stop.second, ignore_progress(),
                                 DetectedVoiceQuestion{"Note", "Question?"}));
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error(), "ACTION_CANCELLED");
  // The refusal has to come before the executor is called, or an owner would be recorded.
  EXPECT_TRUE(executed->owners.empty());
  ASSERT_TRUE(run(live.completed_turn(true)).ok());
  ASSERT_TRUE(run(live.status("answering", std::string("Question?"), std::nullopt)).ok());
  EXPECT_TRUE(sent().empty());

  // Another session in the store is not this host's either.
  on_store(*voice, [](VoiceRuntime& state) {
    VoiceSession other;
    other.id = "11111111-2222-4333-8444-555555555555";
    state.session = std::move(other);
    state.status.session_id = "11111111-2222-4333-8444-555555555555";
  });
  // The store now holds a session with a different id. A check that merely asked whether some
  // session exists would pass here and emit an event.
  ASSERT_TRUE(run(live.status("answering", std::string("Question?"), std::nullopt)).ok());
  EXPECT_TRUE(sent().empty());
  // The stored phase is checked as well as the events, since a status could be written to the
  // store without being sent.
  EXPECT_EQ(stored_status(*voice).phase, "idle");
}

// Three runs give three recoveries: an ordinary answer without a scenario, a demo answer with its
// id, and a request without a detected question.
TEST_F(StoreAnswerSessionTest, ALiveAnswerCarriesItsRecoveryDataForTheSessionOwner) {
  open_installed();
  // Inside the loop, demo is the scenario id and hides the fixture's demo store of the same name.
  for (const std::optional<std::string>& demo : {std::optional<std::string>(), std::optional<std::string>("demo-2")}) {
    StoreAnswerSession answering = host(demo);
    auto ran = run(answering.run_action(live_answer(), stop.second, ignore_progress(),
                                        DetectedVoiceQuestion{"Strengths", "What are you good at?"}));
    ASSERT_TRUE(ran.ok()) << ran.error();
  }
  // Without a question there is no recovery data at all, rather than a record with empty title and
  // text.
  StoreAnswerSession detecting = host();
  ASSERT_TRUE(run(detecting.run_action(live_answer(), stop.second, ignore_progress(), std::nullopt)).ok());

  // Held to the end of the test because the vectors are read in place, not copied.
  std::lock_guard lock(executed->mutex);
  ASSERT_EQ(executed->recoveries.size(), 3u);
  EXPECT_EQ(executed->owners, (std::vector<codec::Uuid>{owner, owner, owner}));
  EXPECT_EQ(executed->recoveries[0],
            (cloud_actions::VoiceRecovery{std::nullopt, "project-1", "Strengths", "What are you good at?"}));
  EXPECT_EQ(executed->recoveries[1],
            (cloud_actions::VoiceRecovery{"demo-2", "project-1", "Strengths", "What are you good at?"}));
  EXPECT_FALSE(executed->recoveries[2]);
}

// No session is installed, yet all three events go out: unlike status, progress and answer do not
// depend on the session still being in the store.
TEST_F(StoreAnswerSessionTest, TheAnswerEventsHaveTheirKeysInOrderEvenAfterTheSessionEnded) {
  StoreAnswerSession live = host();
  EXPECT_EQ(live.session_uuid().to_string(), cloud_fixture::kSessionText);
  live.progress("Strengths", "I am");
  ai::CaptureBatch batch;
  batch.capture_id = "c";
  batch.status = ai::CaptureStatus::kOk;
  batch.note_title = "Strengths";
  ASSERT_TRUE(live.answer(batch, "What are you good at?").ok());
  StoreAnswerSession demo = host("demo-2");
  ASSERT_TRUE(demo.answer(batch, "Scripted?").ok());

  const auto events = sent();
  // Stops the test here if an event is missing, because the indices below would run past the end.
  ASSERT_EQ(events.size(), 3u);
  const std::string session(cloud_fixture::kSessionText);
  EXPECT_EQ(events[0].first, "voice-answer-progress");
  // The whole text is compared, so a renamed, added or reordered key fails the test.
  EXPECT_EQ(events[0].second, R"({"sessionId":")" + session + R"(","noteTitle":"Strengths","text":"I am"})");
  // The batch is written by the same serializer the event uses, so this test fixes the keys around
  // the batch and not the batch's own layout.
  const std::string written_batch = json::write_compact(json::to_value(batch));
  EXPECT_EQ(events[1].first, "voice-answer");
  EXPECT_EQ(events[1].second, R"({"projectId":"project-1","owner":")" + owner.to_string() + R"(","batch":)" +
                                  written_batch + R"(,"recognizedText":"What are you good at?","sessionId":")" +
                                  session + R"(","demoScenarioId":null})");
  // The closing brace in the searched text proves that the scenario id is the last key, in the
  // place where an ordinary session writes null.
  EXPECT_NE(events[2].second.find(R"("demoScenarioId":"demo-2"})"), std::string::npos);
}

TEST_F(StoreAnswerSessionTest, ADemoAnswersItsScriptedQuestionUnderTheDetectedTitle) {
  {
    // The block releases the demo store before the hosts below resolve their questions against it.
    auto held = demo->lock();
    ASSERT_TRUE(held.ok());
    // Only demo-2 is prepared, so the id "missing" used below finds no scenario.
    PreparedDemo prepared{{Scenario{"demo-2", "Tell me about a hard project.", ""}}};
    **held = Preparation{"project-1", std::move(prepared), async::watch(false).first, codec::Uuid::v4(), owner};
  }
  const DetectedVoiceQuestion heard{"Projects", "tell me about uh a project"};
  // Without a scenario the heard question comes back unchanged, even though a prepared demo is in
  // the store.
  EXPECT_EQ(host().resolve_question(heard).value(), heard);
  // The title stays the detected one and only the wording is replaced by the script, so the
  // misheard "uh a project" is not passed on.
  EXPECT_EQ(host("demo-2").resolve_question(heard).value(),
            (DetectedVoiceQuestion{"Projects", "Tell me about a hard project."}));
  // An unknown scenario is an error; it does not fall back to the heard words.
  auto missing = host("missing").resolve_question(heard);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "DEMO_SCENARIO_UNAVAILABLE");
}

}  // namespace
}  // namespace answer_session_tests
}  // namespace kestro::voice
