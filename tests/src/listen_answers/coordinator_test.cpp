// The answer coordinator against a scripted host on a driven clock: when a detection runs, what
// it asks, how its outcomes and decisions are handled (deferral, retries, unavailable, fatal
// codes), the answers with their streamed partial text, the demo's single answer, the finish
// signal during an answer, compression pacing, and the decision record.
#include "src/listen_answers/coordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/async/timers.h"
#include "base/json/value.h"
#include "base/time/clock.h"
#include "src/cloud_actions/errors.h"
#include "src/voice/audio/speech_activity.h"
#include "tests/support/eventually.h"

namespace kestro::listen_answers {
namespace coordinator_tests {
namespace {

using namespace voice;

using namespace std::chrono_literals;
using cloud_actions::ActionKind;
using cloud_actions::ActionRequest;
using cloud_actions::ActionSnapshot;
using cloud_actions::ActionStatus;
using test_support::eventually;

// session_uuid() hands this out, and the tests look for it in the requests and in the decision
// record.
const codec::Uuid kSession = codec::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee").value();
constexpr std::string_view kDetectionContext = R"({"mode":"interview"})";
constexpr std::string_view kAnswerContext = R"({"materials":[]})";

// Echoes the request's id, so the snapshot belongs to the action that was asked. The result string
// goes through untouched, valid JSON or not.
ActionSnapshot completed(const ActionRequest& request, std::string result) {
  ActionSnapshot out;
  out.id = request.id;
  out.status = ActionStatus::kCompleted;
  out.result = std::move(result);
  out.source = cloud_actions::ActionSource{ai::AiProvider::kOpenAi, "gpt-test"};
  return out;
}

using Reply = std::function<Result<ActionSnapshot>(const ActionRequest&, const cloud_actions::ProgressSink&)>;

// The decision is the raw JSON text the model would return, so a test controls exactly what the
// coordinator has to parse.
Reply decide(std::string decision) {
  return [decision](const ActionRequest& request, const cloud_actions::ProgressSink&) -> Result<ActionSnapshot> {
    return completed(request, decision);
  };
}
// Fails the run itself with the code, instead of completing with a snapshot that carries a failed
// status.
Reply error(std::string code) {
  return [code](const ActionRequest&, const cloud_actions::ProgressSink&) -> Result<ActionSnapshot> {
    return Err(code);
  };
}
// Wraps the text as {"answer": ...}, the shape a live answer's result has, and escapes it through
// the JSON writer.
Reply answered(std::string answer) {
  return [answer](const ActionRequest& request, const cloud_actions::ProgressSink&) -> Result<ActionSnapshot> {
    return completed(request, json::write_compact(json::Value{{"answer", answer}}));
  };
}
const std::string kNone = R"({"decision":"none"})";
const std::string kDefer = R"({"decision":"defer"})";

// Everything the host was asked, and its script.
struct HostState {
  // The coordinator runs on the runtime's threads while the test body reads, so the recorded lists
  // are touched under this lock.
  std::mutex mutex;
  time::ManualClock* clock = nullptr;
  // Read by the host without the lock, so a test sets it before start().
  bool demo = false;
  Status pacing;
  Result<std::string> detection_context = std::string(kDetectionContext);
  // One reply is taken from the front per action, whatever its kind, so a script lists detections
  // and answers in the order they will run. A held compression takes none.
  std::deque<Reply> replies;
  // A compression waits for its stop signal instead of answering.
  bool hold_compressions = false;
  // True from the moment a held compression is asked for until its stop signal arrives.
  bool compressing = false;

  // requests and questions grow together in run_action, so the same index in both describes one
  // action.
  std::vector<ActionRequest> requests;
  std::vector<std::optional<DetectedVoiceQuestion>> questions;
  // The auto_answer flag of each pacing wait: false for a detection, true for an answer. completed
  // holds the same flag for turns that went through.
  std::vector<bool> waits;
  std::vector<bool> completed;
  // Phase, transcript and error. An absent transcript and an empty one are different values, and
  // the tests tell them apart.
  std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> statuses;
  std::vector<std::string> failures;
  int finishes = 0;
  std::vector<std::pair<std::string, std::string>> progress;
  std::vector<std::pair<ai::CaptureBatch, std::string>> answers;
  std::vector<json::Value> records;
  std::vector<std::string> contexts_asked;
};

// Takes the lock itself, so a caller that already holds state.mutex would deadlock. It returns
// copies, which stay valid while the coordinator goes on adding requests.
std::vector<ActionRequest> of_kind(HostState& state, ActionKind kind) {
  std::lock_guard lock(state.mutex);
  std::vector<ActionRequest> out;
  for (const auto& request : state.requests) {
    if (request.kind == kind) out.push_back(request);
  }
  return out;
}

// The coordinator's session and host.
class ScriptedHost final : public AnswerSession, public CoordinatorHost {
 public:
  // The state is shared with the fixture, so what was recorded can still be read after the
  // coordinator has let go of its host.
  explicit ScriptedHost(std::shared_ptr<HostState> state) : state_(std::move(state)) {}

  bool is_demo() const override { return state_->demo; }
  codec::Uuid session_uuid() override { return kSession; }

  // Returns at once with the scripted pacing status and ignores the stop receiver, so pacing adds
  // no timer of its own to the driven clock.
  asio::awaitable<Status> wait_for_turn(bool auto_answer, async::WatchReceiver<bool>) override {
    std::lock_guard lock(state_->mutex);
    state_->waits.push_back(auto_answer);
    co_return state_->pacing;
  }

  asio::awaitable<void> completed_turn(bool auto_answer) override {
    std::lock_guard lock(state_->mutex);
    state_->completed.push_back(auto_answer);
    co_return;
  }

  // Records the request, picks its outcome under the lock, then acts on it after unlocking. The
  // outcome is a held compression, the next scripted reply, or a default when the script has run
  // out.
  asio::awaitable<Result<ActionSnapshot>> run_action(ActionRequest request, async::WatchReceiver<bool> stop,
                                                     cloud_actions::ProgressSink progress,
                                                     std::optional<DetectedVoiceQuestion> question) override {
    Reply reply;
    bool hold = false;
    {
      // The lock ends with this block. Held across the co_await below it could be released on
      // another thread, and held during the reply it would block a progress() call made from the
      // sink.
      std::lock_guard lock(state_->mutex);
      state_->requests.push_back(request);
      state_->questions.push_back(question);
      // Checked before the script, so holding a compression leaves the queued replies for the
      // detections.
      if (request.kind == ActionKind::kContextCompression && state_->hold_compressions) {
        hold = true;
        state_->compressing = true;
      } else if (!state_->replies.empty()) {
        reply = std::move(state_->replies.front());
        state_->replies.pop_front();
      }
    }
    if (hold) {
      // Completes when the coordinator raises the stop for this action. No timer is involved, so a
      // test that never triggers the stop leaves the compression running.
      auto waiting = stop.wait_for([](bool stopped) { return stopped; });
      (void)co_await std::move(waiting);
      std::lock_guard lock(state_->mutex);
      state_->compressing = false;
      // Ends the way a cancelled action does, with the cancellation code as its error.
      co_return Err(std::string(cloud_actions::kActionCancelled));
    }
    // Without a script, a compression succeeds with plain text and anything else gets a "none"
    // decision, so tests script just the replies they care about.
    if (!reply) {
      if (request.kind == ActionKind::kContextCompression) co_return completed(request, "summary");
      co_return completed(request, kNone);
    }
    // Runs on the coroutine's own thread. A reply may therefore move the clock or send the finish
    // signal while the coordinator is still waiting for this action.
    co_return reply(request, progress);
  }

  asio::awaitable<void> status(std::string phase, std::optional<std::string> transcript,
                               std::optional<std::string> error) override {
    std::lock_guard lock(state_->mutex);
    state_->statuses.emplace_back(std::move(phase), std::move(transcript), std::move(error));
    co_return;
  }
  asio::awaitable<void> fail(std::string error) override {
    std::lock_guard lock(state_->mutex);
    state_->failures.push_back(std::move(error));
    co_return;
  }
  // A count, not a flag, so a test can tell one finish from two.
  asio::awaitable<void> finish() override {
    std::lock_guard lock(state_->mutex);
    ++state_->finishes;
    co_return;
  }
  asio::awaitable<Result<std::string>> project_detection_context() override {
    std::lock_guard lock(state_->mutex);
    co_return state_->detection_context;
  }
  // In a demo the text is replaced but the note title stays: "Hm?" titled "Intro" becomes
  // "Scripted question?", still titled "Intro".
  Result<DetectedVoiceQuestion> resolve_question(DetectedVoiceQuestion question) override {
    if (state_->demo) question.question = "Scripted question?";
    return question;
  }
  // Keeps the question it was asked about and ignores the history. The fixed context lets a test
  // check that it reaches the answer request unchanged.
  asio::awaitable<Result<std::string>> answer_context(std::string question,
                                                      std::vector<ai::SessionHistoryTurn>) override {
    std::lock_guard lock(state_->mutex);
    state_->contexts_asked.push_back(std::move(question));
    co_return std::string(kAnswerContext);
  }
  Status answer(ai::CaptureBatch batch, std::string_view recognized) override {
    std::lock_guard lock(state_->mutex);
    state_->answers.emplace_back(std::move(batch), std::string(recognized));
    return {};
  }
  // Copies both views, since their text need not outlive the call.
  void progress(std::string_view note_title, std::string_view text) override {
    std::lock_guard lock(state_->mutex);
    state_->progress.emplace_back(std::string(note_title), std::string(text));
  }

  void record(json::Value event) override {
    std::lock_guard lock(state_->mutex);
    state_->records.push_back(std::move(event));
  }

 private:
  std::shared_ptr<HostState> state_;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  CoordinatorTest() { state->clock = &clock; }

  // A failed ASSERT leaves a test early with the coordinator still running. Ending it here keeps
  // it from using the fixture's clock after that is gone.
  ~CoordinatorTest() override { end(); }

  // Stops the coordinator and waits for it.
  void end() {
    // Sent even when nothing was started, which is harmless. A stopped session needs renew()
    // before another start(), because the signal stays true.
    stop.first.send_replace(true);
    if (started) {
      // The limit turns a coordinator that ignores its stop into a test failure instead of a hang.
      EXPECT_TRUE(async::block_on(runtime, task.join(), 60s).ok());
    }
    // Lets end() run again, as it does when renew() is followed by the destructor, without joining
    // the same task twice.
    started = false;
  }

  // A new session's coordinator state.
  void renew() {
    // The old coordinator has to be gone before its state, dialogue and stop signal are replaced.
    end();
    // A new object, so flags such as demo and hold_compressions return to their defaults and must
    // be set again. The clock, turn and finish carry over: time keeps running from one session to
    // the next.
    auto fresh = std::make_shared<HostState>();
    fresh->clock = &clock;
    state = fresh;
    dialogue = std::make_shared<async::Mutex<Dialogue>>();
    stop = async::watch(false);
  }

  // Host flags and the prepared dialogue should be in place before this call, because the
  // coordinator may read them straight away.
  void start() {
    started = true;
    auto host = std::make_shared<ScriptedHost>(state);
    // One ScriptedHost serves as both the session and the host, so what either side is asked lands
    // in one HostState.
    task = async::spawn_joinable(runtime, run_coordinator(host, host, dialogue, turn, stop.second, finish, &clock));
  }

  // What the transcript intake does with a committed turn of the other party.
  void say(std::string text, std::uint64_t length_ms = 1000) {
    {
      auto locked = dialogue->blocking_lock();
      // The turn starts where the last system turn ended, in audio time, whatever the clock says.
      // With the last end at 1000 ms, a default turn spans 1000 to 2000.
      const std::uint64_t start_ms = locked->ledger.latest_system_end_ms;
      locked->ledger.record_source(std::move(text), Source::system, start_ms, start_ms + length_ms, clock.monotonic());
      // Each turn moves the settle time to a full delay from now, so a second turn before it
      // restarts the wait.
      locked->settle_at = clock.monotonic() + std::chrono::nanoseconds(kSettleDelay);
    }
    // Notified after the lock is released, so the woken coordinator finds the turn in the ledger
    // and need not wait for the dialogue.
    turn->notify_one();
  }

  // Moves time once the coordinator waits on a timer.
  void advance(std::chrono::nanoseconds by) {
    // Without this wait the time could move before the coordinator has set its timer. The timer
    // would then count from the later time and not fire when the test expects it.
    ASSERT_TRUE(timers->wait_for_pending(1));
    // Moves the shared clock as well, because the timers were built on it.
    timers->advance(by);
  }

  // Locks the state, like records(), record() and script(). None of them may be called while the
  // test holds state->mutex.
  std::size_t requests() {
    std::lock_guard lock(state->mutex);
    return state->requests.size();
  }
  std::size_t records() {
    std::lock_guard lock(state->mutex);
    return state->records.size();
  }
  // A copy, taken with a bounds check that throws if the record is not there yet. Wait for
  // records() first.
  json::Value record(std::size_t i) {
    std::lock_guard lock(state->mutex);
    return state->records.at(i);
  }
  // Appends to what is left of the queue, so a test can script its next phase while the
  // coordinator runs.
  void script(std::vector<Reply> replies) {
    std::lock_guard lock(state->mutex);
    for (auto& reply : replies) state->replies.push_back(std::move(reply));
  }
  bool ended() { return task.is_finished(); }
  // Number of the last turn that detection is done with. A window that may be asked again leaves
  // it where it was.
  std::uint64_t cursor() { return dialogue->blocking_lock()->ledger.cursor; }

  // Declared before the timers and the runtime, so it is destroyed after them and outlives
  // whatever still points to it.
  time::ManualClock clock;
  std::shared_ptr<async::ManualTimers> timers = std::make_shared<async::ManualTimers>(clock);
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2, .timers = timers}};
  std::shared_ptr<HostState> state = std::make_shared<HostState>();
  SharedDialogue dialogue = std::make_shared<async::Mutex<Dialogue>>();
  std::shared_ptr<async::Notify> turn = std::make_shared<async::Notify>();
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> stop = async::watch(false);
  // The sender is passed on to the coordinator and kept here, so a scripted reply can raise the
  // signal in the middle of an action.
  async::WatchSender<bool> finish = async::watch(false).first;
  async::JoinHandle<void> task;
  bool started = false;
};

TEST_F(CoordinatorTest, AnOrdinaryCallRunsOnceTheTurnHasSettledAndIsRecorded) {
  start();
  say("Tell me about yourself.");
  advance(349ms);
  // One millisecond short of the 350 ms settle delay nothing may have been asked. The next step
  // reaches it.
  EXPECT_EQ(requests(), 0u);
  advance(1ms);
  ASSERT_TRUE(eventually([&] { return records() == 1; }));

  const ActionRequest request = of_kind(*state, ActionKind::kQuestionDetection).at(0);
  // A version 4 id, so it is random for each action and not derived from the session or window.
  EXPECT_EQ(request.id.version(), 4);
  EXPECT_EQ(request.session_id, kSession);
  EXPECT_FALSE(request.text);
  EXPECT_FALSE(request.local_content);
  ASSERT_TRUE(request.audio);
  // The window excludes after_seq and includes through_seq: 0 and 1 mean just turn 1.
  EXPECT_EQ(request.audio->after_seq, 0u);
  EXPECT_EQ(request.audio->through_seq, 1u);
  EXPECT_EQ(request.audio->context, kDetectionContext);
  EXPECT_FALSE(request.audio->final.value);
  EXPECT_FALSE(request.audio->question);

  // Compared as one string, so key order and explicit nulls are part of the check. requestMs is 0
  // because the driven clock stands still while the reply runs.
  const std::string expected = R"({"schemaVersion":1,"eventType":"voice_detection_decision","timestampUnixMs":)" +
                               std::to_string(clock.unix_ms()) + R"(,"sessionId":")" + kSession.to_string() +
                               R"(","actionId":")" + request.id.to_string() +
                               R"(","decision":"none","questionCount":0,"afterSeq":0,"throughSeq":1,)"
                               R"("atCapacity":false,"finalCall":null,"deferredForMs":null,"requestMs":0,)"
                               R"("errorCode":null})";
  EXPECT_EQ(json::write_compact(record(0)), expected);
  // Polled separately, because the record may be visible shortly before the cursor has moved.
  ASSERT_TRUE(eventually([&] { return cursor() == 1; }));
  std::lock_guard lock(state->mutex);
  EXPECT_EQ(state->waits.at(0), false);
  EXPECT_EQ(state->completed, std::vector<bool>{false});
}

TEST_F(CoordinatorTest, SpeechStillBeingTranscribedHoldsTheCallUpToOneAndAHalfSeconds) {
  auto activity = std::make_shared<SpeechActivity>();
  // Set before the start, so the first patient wait already sees the speaker as active.
  dialogue->blocking_lock()->speech_activity = activity;
  activity->set_speaking(true);
  start();
  say("So the first thing");
  advance(350ms);
  // Still speaking: the call waits for 1.5 s after the window's first turn.
  advance(1149ms);
  EXPECT_EQ(requests(), 0u);
  advance(1ms);
  // 350 + 1149 + 1 = 1500 ms. Speaking is never set to false here, so the time limit alone lets
  // the call through.
  ASSERT_TRUE(eventually([&] { return records() == 1; }));
}

TEST_F(CoordinatorTest, AWindowAtCapacityIsAFinalCallWithoutWaitingForSpeech) {
  auto activity = std::make_shared<SpeechActivity>();
  dialogue->blocking_lock()->speech_activity = activity;
  activity->set_speaking(true);
  start();
  // One turn long enough to fill the window by itself.
  say(std::string(2400, 'a'));
  // The usual settle delay is enough even though the speaker is still marked as active.
  advance(350ms);
  ASSERT_TRUE(eventually([&] { return records() == 1; }));
  const json::Value event = record(0);
  EXPECT_EQ(event["atCapacity"], json::Value(true));
  EXPECT_EQ(event["finalCall"], json::Value("capacity"));
  EXPECT_TRUE(of_kind(*state, ActionKind::kQuestionDetection).at(0).audio->final.value);
}

TEST_F(CoordinatorTest, ADeferredWindowComesBackAsAQuietFinalCallAndIsThenDropped) {
  script({decide(kDefer), decide(kDefer)});
  start();
  say("Well, there is one more thing");
  advance(350ms);
  ASSERT_TRUE(eventually([&] { return records() == 1; }));
  // Null because nothing had been deferred before this call. Its own deferral shows up in the next
  // record.
  EXPECT_EQ(record(0)["deferredForMs"], json::Value(nullptr));
  // The deferred turn stays undetected, so the next window starts at the same place.
  EXPECT_EQ(cursor(), 0u);

  // Five seconds after the last turn, the same window, as a final call.
  advance(4650ms);
  ASSERT_TRUE(eventually([&] { return records() == 2; }));
  const json::Value second = record(1);
  EXPECT_EQ(second["decision"], json::Value("defer"));
  EXPECT_EQ(second["finalCall"], json::Value("quiet"));
  // Counted from the deferral at 350 ms to the call at 5000 ms, not from the turn itself.
  EXPECT_EQ(second["deferredForMs"], json::Value(4650));
  EXPECT_EQ(second["afterSeq"], json::Value(0));
  auto detections = of_kind(*state, ActionKind::kQuestionDetection);
  ASSERT_EQ(detections.size(), 2u);
  EXPECT_TRUE(detections[1].audio->final.value);
  // A final call is not deferred again: the window is done.
  ASSERT_TRUE(eventually([&] { return cursor() == 1; }));

  say("Next topic.");
  advance(350ms);
  ASSERT_TRUE(eventually([&] { return records() == 3; }));
  // The dropped turn is not asked about again, and the deferral leaves no mark on the new window:
  // its call is ordinary.
  EXPECT_EQ(record(2)["afterSeq"], json::Value(1));
  EXPECT_EQ(record(2)["finalCall"], json::Value(nullptr));
}

TEST_F(CoordinatorTest, NewSpeechDuringADeferralMakesTheNextCallOrdinaryAndKeepsItsStart) {
  script({decide(kDefer), decide(kNone)});
  start();
  say("Well");
  advance(350ms);
  ASSERT_TRUE(eventually([&] { return records() == 1; }));
  // Now at 1350 ms, well short of the 5000 ms at which the quiet final call would come.
  advance(1s);  // not yet the deferral's end
  say("and another thing");
  // The turn wakes the idle wait; the patient wait settles 350 ms later.
  advance(350ms);
  ASSERT_TRUE(eventually([&] { return records() == 2; }));
  const json::Value second = record(1);
  EXPECT_EQ(second["finalCall"], json::Value(nullptr));
  // The deferral was at 350 ms. The new turn at 1350 ms settles at 1700 ms, and 1700 - 350 = 1350.
  EXPECT_EQ(second["deferredForMs"], json::Value(1350));
  // The window grew to take in both turns instead of starting over at the second.
  EXPECT_EQ(second["throughSeq"], json::Value(2));
}

TEST_F(CoordinatorTest, DetectionErrorsAreRetriedOnceGivenUpOrEndTheSession) {
  struct Case {
    // One scripted error per attempt, in order.
    std::vector<std::string> codes;
    std::chrono::nanoseconds pause;  // before the retry
    std::size_t detections;
    std::optional<std::string> unavailable;  // the record's error code
    std::optional<std::string> failure;
  };
  // The first code sets the pause: 5 s for RATE_LIMITED, 1 s for SERVICE_UNAVAILABLE, none for
  // codes that are not retried. The last code decides the outcome, so RATE_LIMITED followed by
  // FORBIDDEN ends the session, and SERVICE_UNAVAILABLE followed by ACTION_SLOT_BUSY reports the
  // latter.
  const std::vector<Case> cases = {
      {{"RATE_LIMITED", "RATE_LIMITED"}, 5s, 2, "RATE_LIMITED", std::nullopt},
      {{"SERVICE_UNAVAILABLE", "ACTION_SLOT_BUSY"}, 1s, 2, "ACTION_SLOT_BUSY", std::nullopt},
      {{"PLATFORM_UNAVAILABLE"}, 0s, 1, "PLATFORM_UNAVAILABLE", std::nullopt},
      {{"RATE_LIMITED", "FORBIDDEN"}, 5s, 2, std::nullopt, "FORBIDDEN"},
      {{"INVALID_PLATFORM_RESPONSE"}, 0s, 1, std::nullopt, "INVALID_PLATFORM_RESPONSE"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const Case& c = cases[i];
    // Also runs before the first case, where nothing has been started and end() has nothing to
    // join.
    renew();
    std::vector<Reply> replies;
    for (const auto& code : c.codes) replies.push_back(error(code));
    script(std::move(replies));
    start();
    say("What would you do?");
    advance(350ms);
    if (c.pause > 0ns) {
      // The first attempt must have been made before time moves, or the pause would not be what is
      // measured.
      ASSERT_TRUE(eventually([&] { return requests() == 1; }));
      advance(c.pause - 1ns);
      // One nanosecond before the pause is over there is still no second attempt.
      EXPECT_EQ(requests(), 1u);
      advance(1ns);
    }
    if (c.failure) {
      ASSERT_TRUE(eventually([&] { return ended(); }));
      std::lock_guard lock(state->mutex);
      EXPECT_EQ(state->failures, std::vector<std::string>{*c.failure});
      // A fatal code goes to fail() and leaves no decision record.
      EXPECT_TRUE(state->records.empty());
      EXPECT_EQ(state->requests.size(), c.detections);
      continue;
    }
    ASSERT_TRUE(eventually([&] { return records() == 1; }));
    EXPECT_EQ(record(0)["decision"], json::Value("unavailable"));
    EXPECT_EQ(record(0)["errorCode"], json::Value(*c.unavailable));
    EXPECT_EQ(requests(), c.detections);
    // The status may follow the record, so it is awaited on its own.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(state->mutex);
      return !state->statuses.empty();
    }));
    {
      std::lock_guard lock(state->mutex);
      EXPECT_EQ(state->statuses.back(), std::make_tuple(std::string("listening"), std::optional<std::string>(),
                                                        std::optional<std::string>(*c.unavailable)));
      EXPECT_TRUE(state->failures.empty());
    }
    // The window is given up, not kept for later. This is read without polling, so it relies on
    // the cursor having moved before the listening status.
    EXPECT_EQ(cursor(), 1u);
  }
}

TEST_F(CoordinatorTest, RepeatedQuestionsAreSkippedAndAnswersStreamTheirText) {
  // Marks the first of the two detected questions as already answered, leaving the second to be
  // asked.
  dialogue->blocking_lock()->answered.record("What is your greatest strength?");
  const std::string two = R"({"decision":"answer","questions":[)"
                          R"({"question":"What is your greatest strength?","noteTitle":"Strength"},)"
                          R"({"question":"Why do you want this job?","noteTitle":"Motivation"}]})";
  const Reply streamed = [this](const ActionRequest& request,
                                const cloud_actions::ProgressSink& sink) -> Result<ActionSnapshot> {
    auto delta = [&](std::string text, bool reset) {
      (void)sink(cloud_actions::ActionProgress{cloud_actions::ProgressDelta{request.id, std::move(text), reset}});
    };
    (void)sink(cloud_actions::ActionProgress{cloud_actions::ProgressWaiting{}});
    // The pieces form an unfinished JSON object, and the partial answer is read out of it before
    // the string is closed: "I " at this point.
    delta(R"({"answer":"I )", false);
    delta("like", false);  // within 50 ms of the last parse: not parsed now
    // Moves the clock alone, without firing timers, because the parse interval is measured by
    // comparing times.
    clock.advance(50ms);
    delta(" it", false);
    clock.advance(50ms);
    delta("", false);  // the same partial is not sent again
    delta(R"({"answer":"Because)", true);  // a reset is parsed at once
    // The delivered answer comes from this final result, not from the streamed pieces.
    return completed(request, R"({"answer":"Because I like it"})");
  };
  script({decide(two), streamed});
  start();
  say("What is your greatest strength? And why do you want this job?");
  advance(350ms);
  // Both conditions are needed: the second status, back to listening, can come after the answer
  // was delivered.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state->mutex);
    return state->answers.size() == 1 && state->statuses.size() == 2;
  }));

  std::lock_guard lock(state->mutex);
  ASSERT_EQ(state->requests.size(), 2u);
  const ActionRequest& detection = state->requests[0];
  const ActionRequest& answer = state->requests[1];
  EXPECT_EQ(answer.kind, ActionKind::kLiveAnswer);
  EXPECT_EQ(answer.session_id, kSession);
  EXPECT_NE(answer.id, detection.id);
  ASSERT_TRUE(answer.audio && answer.audio->question);
  // The answer refers to its question by the detection's id and the position in the detected list.
  // Skipping the repeated question does not renumber, so the index is 1.
  EXPECT_EQ(answer.audio->question->action_id, detection.id);
  EXPECT_EQ(answer.audio->question->index, 1u);
  EXPECT_EQ(answer.audio->context, kAnswerContext);
  // The answer works on the same window of turns as the detection that found its question.
  EXPECT_EQ(answer.audio->after_seq, 0u);
  EXPECT_EQ(answer.audio->through_seq, 1u);
  EXPECT_FALSE(answer.audio->final.value);
  EXPECT_EQ(state->questions[1], (DetectedVoiceQuestion{"Motivation", "Why do you want this job?"}));
  // The detection's pacing, then the answer's (the loop goes on after it).
  ASSERT_GE(state->waits.size(), 2u);
  EXPECT_EQ(std::vector<bool>(state->waits.begin(), state->waits.begin() + 2), (std::vector<bool>{false, true}));
  EXPECT_EQ(state->completed, (std::vector<bool>{false, true}));

  using P = std::pair<std::string, std::string>;
  // Five deltas give three updates: the second came too early and the fourth changed nothing.
  EXPECT_EQ(state->progress, (std::vector<P>{{"Motivation", "I "}, {"Motivation", "I like it"}, {"Motivation", "Because"}}));
  EXPECT_EQ(state->answers[0].second, "Why do you want this job?");
  ASSERT_EQ(state->answers[0].first.tasks.size(), 1u);
  EXPECT_EQ(state->answers[0].first.tasks[0].answer, "Because I like it");
  EXPECT_EQ(state->statuses[0], std::make_tuple(std::string("answering"),
                                                std::optional<std::string>("Why do you want this job?"),
                                                std::optional<std::string>()));
  // The transcript is present but empty, which differs from the absent one reported after an
  // unavailable detection.
  EXPECT_EQ(state->statuses[1],
            std::make_tuple(std::string("listening"), std::optional<std::string>(""), std::optional<std::string>()));
  // Counts what was detected, including the repeated question that was then skipped.
  EXPECT_EQ(state->records.at(0)["questionCount"], json::Value(2));
  EXPECT_TRUE(state->failures.empty());
  auto locked = dialogue->blocking_lock();
  ASSERT_EQ(locked->history.size(), 1u);
  EXPECT_EQ(locked->history[0].answer, "Because I like it");
  // The comparison overlooks case and the closing question mark.
  EXPECT_TRUE(locked->answered.is_repeat("why do you want this job"));
}

TEST_F(CoordinatorTest, AnUnavailableAnswerIsSkippedAndARetriedOneStopsQuietly) {
  const std::string one = R"({"decision":"answer","questions":[{"question":"Where?","noteTitle":"Place"}]})";
  script({decide(one), error("PLATFORM_UNAVAILABLE")});
  start();
  say("Where?");
  advance(350ms);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state->mutex);
    return state->statuses.size() == 2;
  }));
  {
    std::lock_guard lock(state->mutex);
    // The transcript still holds the question that got no answer, next to the code that explains
    // why.
    EXPECT_EQ(state->statuses[1], std::make_tuple(std::string("listening"), std::optional<std::string>("Where?"),
                                                  std::optional<std::string>("PLATFORM_UNAVAILABLE")));
    EXPECT_TRUE(state->failures.empty());
    EXPECT_TRUE(state->answers.empty());
  }
  // An unanswered question still completes its window, so the same turn is not detected again.
  ASSERT_TRUE(eventually([&] { return cursor() == 1; }));

  // A rate-limited answer waits 5 s to retry; a stop meanwhile ends the coordinator, no failure.
  const std::string other = R"({"decision":"answer","questions":[{"question":"When?","noteTitle":"Time"}]})";
  script({decide(other), error("RATE_LIMITED")});
  say("When?");
  advance(350ms);
  // Two detections and two answers so far: the rate-limited attempt has been made and its retry
  // has not.
  ASSERT_TRUE(eventually([&] { return requests() == 4; }));
  // Makes sure the retry pause has begun, so the stop arrives during it and not before.
  ASSERT_TRUE(timers->wait_for_pending(1));
  stop.first.send_replace(true);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  std::lock_guard lock(state->mutex);
  EXPECT_TRUE(state->failures.empty());
  // A stop ends the coordinator without the finish that a finish signal leads to.
  EXPECT_EQ(state->finishes, 0);
}

TEST_F(CoordinatorTest, TheFinishSignalDuringAnAnswerDeliversItAndFinishes) {
  const std::string one = R"({"decision":"answer","questions":[{"question":"Why?","noteTitle":"Reason"}]})";
  const Reply finishing = [this](const ActionRequest& request, const cloud_actions::ProgressSink&) -> Result<ActionSnapshot> {
    // Raised before the reply returns, so the coordinator meets the signal while the answer is
    // still under way.
    finish.send_replace(true);
    return completed(request, R"({"answer":"Because."})");
  };
  script({decide(one), finishing});
  start();
  say("Why?");
  advance(350ms);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  std::lock_guard lock(state->mutex);
  // The answer in progress is delivered before the signal takes effect, and no further action
  // follows the two requests.
  EXPECT_EQ(state->answers.size(), 1u);
  EXPECT_EQ(state->finishes, 1);
  EXPECT_EQ(state->requests.size(), 2u);
  EXPECT_TRUE(dialogue->blocking_lock()->answered.is_repeat("Why?"));
}

TEST_F(CoordinatorTest, ADemoAnswersTheScriptedQuestionOnceAndFailsOnATransientError) {
  state->demo = true;
  const std::string one = R"({"decision":"answer","questions":[{"question":"Hm?","noteTitle":"Intro"}]})";
  script({decide(one), answered("Scripted answer.")});
  start();
  say("Hm?");
  advance(350ms);
  // Neither stop nor finish was sent: the demo ends by itself after its one answer.
  ASSERT_TRUE(eventually([&] { return ended(); }));
  {
    std::lock_guard lock(state->mutex);
    ASSERT_EQ(state->answers.size(), 1u);
    EXPECT_EQ(state->answers[0].second, "Scripted question?");
    EXPECT_EQ(state->answers[0].first.note_title, "Intro");
    EXPECT_EQ(state->finishes, 1);
    // The context is asked for with the resolved question, not with the "Hm?" that was detected.
    EXPECT_EQ(state->contexts_asked, std::vector<std::string>{"Scripted question?"});
  }

  renew();
  // renew() replaced the host state, so the flag has to be set again.
  state->demo = true;
  script({error("RATE_LIMITED")});
  start();
  say("Hm?");
  advance(350ms);
  // No time is moved after the settle delay. The code that an ordinary session would retry after 5
  // s ends the demo at once.
  ASSERT_TRUE(eventually([&] { return ended(); }));
  std::lock_guard lock(state->mutex);
  EXPECT_EQ(state->failures, std::vector<std::string>{"RATE_LIMITED"});
  EXPECT_TRUE(state->records.empty());
}

TEST_F(CoordinatorTest, CompressionWaitsForQuietAndIsSpacedAMinuteApart) {
  {
    auto locked = dialogue->blocking_lock();
    // Thirty turns of 100 characters, 3000 in all, give the compression enough to work on.
    for (int i = 0; i < 30; ++i) locked->ledger.record_source(std::string(100, 'a'), Source::system, 0, 10, 0ns);
    // Counts them as detected already, so the detections below cover just the new turns.
    locked->ledger.cursor = locked->ledger.next_number;
  }
  // The first compression fails, so turns stay due.
  script({decide(kNone), error("PLATFORM_UNAVAILABLE")});
  start();
  say("Thanks.");
  advance(350ms);
  ASSERT_TRUE(eventually([&] { return records() == 1; }));
  // Due 0.35 s after the start, yet it waits for 10 s of quiet.
  advance(10s - 1ns);
  // The quiet is one nanosecond short of 10 s, so compression still waits even though enough text
  // has piled up.
  EXPECT_TRUE(of_kind(*state, ActionKind::kContextCompression).empty());
  advance(1ns);
  ASSERT_TRUE(eventually([&] { return of_kind(*state, ActionKind::kContextCompression).size() == 1; }));

  // 20 s later a turn: the next compression waits until 60 s after the previous one started.
  ASSERT_TRUE(eventually([&] { return requests() == 2 && timers->pending() == 0; }));
  clock.advance(20s);
  say("OK.");
  advance(350ms);
  ASSERT_TRUE(eventually([&] { return records() == 2; }));
  // The first compression started at 10.35 s. The turn came at 30.35 s and was detected at 30.7 s,
  // so this reaches 69.7 s: long past 10 s of quiet, but not yet a minute after the first.
  advance(39s);
  EXPECT_EQ(of_kind(*state, ActionKind::kContextCompression).size(), 1u);
  // 69.7 + 0.65 = 70.35 s, exactly 60 s after 10.35 s.
  advance(650ms);
  ASSERT_TRUE(eventually([&] { return of_kind(*state, ActionKind::kContextCompression).size() == 2; }));
}

TEST_F(CoordinatorTest, SpeechInterruptsThePauseAndTheCompression) {
  {
    auto locked = dialogue->blocking_lock();
    for (int i = 0; i < 30; ++i) locked->ledger.record_source(std::string(100, 'a'), Source::system, 0, 10, 0ns);
    locked->ledger.cursor = locked->ledger.next_number;
  }
  // Set before the start. Detections are not held and fall back to the "none" decision.
  state->hold_compressions = true;
  start();
  say("First.");
  advance(350ms);
  ASSERT_TRUE(eventually([&] { return records() == 1; }));
  // A turn during the pause: no compression, the turn is detected.
  ASSERT_TRUE(timers->wait_for_pending(1));
  // Arrives while the pause timer is pending, so the turn has to break off the wait for quiet.
  say("Second.");
  advance(350ms);
  ASSERT_TRUE(eventually([&] { return records() == 2; }));
  EXPECT_TRUE(of_kind(*state, ActionKind::kContextCompression).empty());

  // A turn during the compression: it is stopped early, then the turn is detected.
  advance(10s);
  // Waits until the host is really holding the compression, so the third turn interrupts it and
  // not the pause before it.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state->mutex);
    return state->compressing;
  }));
  // The test raises no stop itself. The held compression can end only because the coordinator
  // reacts to this turn.
  say("Third.");
  advance(350ms);
  ASSERT_TRUE(eventually([&] { return records() == 3; }));
  std::lock_guard lock(state->mutex);
  EXPECT_FALSE(state->compressing);
  EXPECT_TRUE(state->failures.empty());
  // A compression that was cut short marks no turns as compressed, so they remain for a later one.
  EXPECT_EQ(dialogue->blocking_lock()->compressed_through, 0u);
}

TEST_F(CoordinatorTest, NobodySpeakingMeansNoRecordUntilTheStop) {
  start();
  // The coordinator has reached its wait for a first turn, so the stop is tested against that wait
  // and not against its startup.
  ASSERT_TRUE(eventually([&] { return turn->waiting() == 1; }));
  stop.first.send_replace(true);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  std::lock_guard lock(state->mutex);
  EXPECT_TRUE(state->records.empty());
  EXPECT_TRUE(state->requests.empty());
  EXPECT_TRUE(state->failures.empty());
}

TEST(PauseBeforeRetry, WaitsByCodeAndGivesWayToTheStop) {
  time::ManualClock clock;
  auto timers = std::make_shared<async::ManualTimers>(clock);
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2, .timers = timers}};
  auto [stop_tx, stop_rx] = async::watch(false);

  // An unknown code means no pause: this returns true although the clock is never moved. ok() says
  // that the wait ended in time, and the value says whether to go on.
  auto unknown = async::block_on(runtime, pause_before_retry("RESULT_EXPIRED", stop_rx), 60s);
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(*unknown);

  // Spawned, not blocked on, because this thread has to move the time while the pause is running.
  auto pausing = async::spawn_joinable(runtime, pause_before_retry("RATE_LIMITED", stop_rx));
  ASSERT_TRUE(timers->wait_for_pending(1));
  timers->advance(5s);
  auto paused = async::block_on(runtime, pausing.join(), 60s);
  ASSERT_TRUE(paused.ok());
  EXPECT_TRUE(*paused);

  auto stopping = async::spawn_joinable(runtime, pause_before_retry("SERVICE_UNAVAILABLE", stop_rx));
  ASSERT_TRUE(timers->wait_for_pending(1));
  // The clock has not moved since this pause began, so the false result can come from nothing but
  // the stop.
  stop_tx.send_replace(true);
  auto stopped = async::block_on(runtime, stopping.join(), 60s);
  ASSERT_TRUE(stopped.ok());
  EXPECT_FALSE(*stopped);
}

}  // namespace
}  // namespace coordinator_tests
}  // namespace kestro::listen_answers
