// Detections sent with transcription: how prefetches move from the queue to the ready slot and
// are released, how the coordinator takes one, the spare-capacity check, and planning over the
// dialogue and the session's transcript file.
#include "src/voice/session/prefetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/async/timers.h"
#include "src/voice/cloud/cloud.h"
#include "src/voice/session/dialogue.h"
#include "src/voice/session/voice_store.h"
#include "tests/src/voice/voice_store_access.h"
#include "tests/support/temp_folder.h"

namespace kestro::voice {
namespace {

using namespace std::chrono_literals;

const codec::Uuid kPrefetchSession = codec::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee").value();
const codec::Uuid kPrefetchOwner = codec::Uuid::parse("11111111-2222-4333-8444-555555555555").value();
constexpr std::string_view kDetectionContext = R"({"mode":"interview"})";

// A queued prefetch for `through_seq` and the sender of its result, which tells whether the
// prefetch has been released.
struct SentPrefetch {
  // Holds the receiving end of the channel. Moving this member out hands over that receiver while
  // the sender stays with the test.
  Prefetch prefetch;
  // `is_closed()` turns true once the receiver inside the prefetch is destroyed, which is how the
  // tests observe a release without touching the prefetch itself.
  DetectionSender sender;
};

// Joins a plan and a fresh oneshot channel. The transcript is an empty array and `after_seq`
// defaults to 0, so tests that look only at queue order need to give just the last sequence number
// and the text.
SentPrefetch sent_prefetch(std::uint64_t through_seq, std::string text, std::uint64_t after_seq = 0) {
  auto [sender, receiver] = async::oneshot<DetectionResult>();
  Plan plan(after_seq, through_seq, std::string(kDetectionContext), kPrefetchSession, json::Value::array());
  return SentPrefetch{Prefetch(std::move(plan), std::move(text), std::move(receiver)), std::move(sender)};
}

// Queues prefetches for these sequence numbers (text "turn <seq>"); their senders in the same order.
std::vector<DetectionSender> queue_prefetches(Prefetches& prefetches, const std::vector<std::uint64_t>& seqs) {
  std::vector<DetectionSender> senders;
  for (std::uint64_t seq : seqs) {
    SentPrefetch one = sent_prefetch(seq, "turn " + std::to_string(seq));
    // Only the prefetch is moved. The sender is kept and returned, because the test needs it
    // afterwards to ask whether this prefetch was released.
    prefetches.transcribed(std::move(one.prefetch));
    senders.push_back(std::move(one.sender));
  }
  return senders;
}

// Walks the queue from front to back, so the result lists the oldest prefetch first.
std::vector<std::uint64_t> queued_seqs(const Prefetches& prefetches) {
  std::vector<std::uint64_t> seqs;
  for (const Prefetch& prefetch : prefetches.queue()) seqs.push_back(prefetch.window().through_seq);
  return seqs;
}

// Maps an empty slot to nullopt, so a table row can state "nothing ready" as an ordinary expected
// value.
std::optional<std::uint64_t> ready_seq(const Prefetches& prefetches) {
  if (!prefetches.ready()) return std::nullopt;
  return prefetches.ready()->window().through_seq;
}

TEST(Plan, BodyCarriesTheWindowContextAndTranscriptInOrder) {
  Plan plan(0, 1, std::string(kDetectionContext), kPrefetchSession, json::Value::array());
  EXPECT_EQ(plan.request.kind, cloud_actions::ActionKind::kQuestionDetection);
  EXPECT_EQ(plan.request.session_id, kPrefetchSession);
  EXPECT_FALSE(plan.request.text);
  EXPECT_FALSE(plan.request.local_content);
  ASSERT_TRUE(plan.request.audio);
  EXPECT_FALSE(plan.request.audio->final.value);
  EXPECT_FALSE(plan.request.audio->question);
  // The context travels as a JSON string, not as a nested object, hence the escaped quotes. The id
  // is read back from the plan because it is generated anew for each one.
  EXPECT_EQ(json::write_compact(plan.body()),
            R"({"id":")" + plan.request.id.to_string() +
                R"(","after_seq":0,"through_seq":1,"context":"{\"mode\":\"interview\"}","transcript":[]})");
  // Each plan is a new action.
  EXPECT_NE(Plan(0, 1, "", kPrefetchSession, json::Value::array()).request.id, plan.request.id);
}

TEST(Prefetches, CommitMakesTheMatchingPrefetchReady) {
  struct Case {
    std::vector<std::uint64_t> queued_seqs;
    std::uint64_t seq;
    // With true, the matching sequence number and text are not enough: the third case expects no
    // ready prefetch.
    bool microphone;
    std::string text;
    std::optional<std::uint64_t> ready_seq;
    std::vector<std::uint64_t> left;
    std::vector<bool> released;  // per queued prefetch
  };
  // A commit of 7 clears everything queued up to and including 7 and leaves later entries alone.
  // With {5, 7, 8}, 5 is released, 7 becomes ready if its text matches, and 8 stays queued. If the
  // text differs, 7 is released as well. With {8, 9} nothing is old enough to be touched, and with
  // {3, 4} everything is dropped without anything becoming ready.
  const std::vector<Case> cases = {
      {{5, 7, 8}, 7, false, "turn 7", 7, {8}, {true, false, false}},
      {{5, 7, 8}, 7, false, "turn 7 differs", std::nullopt, {8}, {true, true, false}},
      {{5, 6, 7, 8}, 7, true, "turn 7", std::nullopt, {8}, {true, true, true, false}},
      {{8, 9}, 7, false, "turn 7", std::nullopt, {8, 9}, {false, false}},
      {{3, 4}, 7, false, "turn 7", std::nullopt, {}, {true, true}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Prefetches prefetches;
    std::vector<DetectionSender> senders = queue_prefetches(prefetches, c.queued_seqs);
    prefetches.committed(c.seq, c.microphone, c.text);
    EXPECT_EQ(ready_seq(prefetches), c.ready_seq) << "case " << i;
    EXPECT_EQ(queued_seqs(prefetches), c.left) << "case " << i;
    for (std::size_t n = 0; n < senders.size(); ++n) {
      // Both a queued and a ready prefetch keep their receiver, so false covers either place. Only
      // a destroyed prefetch reports true.
      EXPECT_EQ(senders[n].is_closed(), c.released[n]) << "case " << i << " prefetch " << c.queued_seqs[n];
    }
  }
}

TEST(Prefetches, AReadyPrefetchLivesUntilTheNextCommit) {
  Prefetches prefetches;
  std::vector<DetectionSender> senders = queue_prefetches(prefetches, {7, 8});
  prefetches.committed(7, false, "turn 7");
  ASSERT_EQ(ready_seq(prefetches), 7u);
  // This commit takes over the slot: 8 moves in from the queue, and replacing 7 destroys it, which
  // closes its sender.
  prefetches.committed(8, false, "turn 8");
  EXPECT_TRUE(senders[0].is_closed());
  EXPECT_EQ(ready_seq(prefetches), 8u);
}

TEST(Prefetches, AFifthQueuedPrefetchPushesOutTheOldest) {
  Prefetches prefetches;
  // The queue holds four. Adding 5 to {1, 2, 3, 4} drops 1 at once, without waiting for a commit.
  std::vector<DetectionSender> senders = queue_prefetches(prefetches, {1, 2, 3, 4, 5});
  EXPECT_EQ(queued_seqs(prefetches), (std::vector<std::uint64_t>{2, 3, 4, 5}));
  EXPECT_TRUE(senders[0].is_closed());
  EXPECT_FALSE(senders[1].is_closed());
}

TEST(Prefetches, TakeReturnsOnlyAnExactMatchAndAlwaysEmptiesTheSlot) {
  struct Case {
    std::uint64_t after_seq;
    std::uint64_t through_seq;
    bool final;
    std::string context;
    bool taken;
  };
  // The first row matches the stored prefetch, and each later row changes a single argument. The
  // context is compared as exact text, so one trailing space is already a mismatch.
  const std::vector<Case> cases = {
      {3, 7, false, std::string(kDetectionContext), true},
      {3, 7, true, std::string(kDetectionContext), false},
      {3, 7, false, R"({"mode":"call"})", false},
      {3, 7, false, std::string(kDetectionContext) + " ", false},
      {2, 7, false, std::string(kDetectionContext), false},
      {3, 8, false, std::string(kDetectionContext), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Prefetches prefetches;
    SentPrefetch one = sent_prefetch(7, "turn 7", 3);
    prefetches.transcribed(std::move(one.prefetch));
    prefetches.committed(7, false, "turn 7");
    ASSERT_TRUE(prefetches.ready());
    std::optional<Prefetch> taken = prefetches.take(c.after_seq, c.through_seq, c.final, c.context);
    EXPECT_EQ(taken.has_value(), c.taken) << "case " << i;
    // A failed match empties the slot too, so a prefetch gets one chance to be taken and cannot be
    // offered to a later request.
    EXPECT_FALSE(prefetches.ready()) << "case " << i;
    // `taken` is still in scope here and owns the receiver after a match, so the sender stays
    // open. After a mismatch the prefetch is gone and the sender is closed.
    EXPECT_EQ(one.sender.is_closed(), !c.taken) << "case " << i;
  }
  Prefetches empty;
  EXPECT_FALSE(empty.take(0, 1, false, kDetectionContext));
}

// A runtime whose timers move by hand, a listen store with an admitted session, and its dialogue.
class PrefetcherTest : public ::testing::Test {
 protected:
  // Gives each test a session with detections to spare. The body runs after all members are built,
  // which `limit` needs because it uses the store, clock, folder and both watch pairs.
  PrefetcherTest() { limit(10); }

  template <class T>
  auto run(asio::awaitable<T> work) {
    return async::block_on(runtime, std::move(work), std::chrono::seconds(60));
  }

  // Installs an admitted session whose lease allows `classification_limit` detections a minute,
  // of which `recent` ran within the last minute.
  std::shared_ptr<CloudSession> limit(std::uint64_t classification_limit, std::size_t recent = 0) {
    Lease lease;
    lease.session_id = kPrefetchSession;
    lease.status = std::string(kLeaseListening);
    lease.classification_limit = classification_limit;
    lease.auto_answer_limit = 10;
    // Each recent detection is recorded as one second old at the clock's current time, so it
    // leaves the one-minute window after another 59 seconds.
    lease.classification_ages_ms.assign(recent, 1'000);
    CloudSession::Options options{kPrefetchSession, kPrefetchOwner, lease, data.path() / "marker.json", closed_window(),
                                  stop.second, finish.second, clock.monotonic(), store->shared_sequence()};
    cloud = std::make_shared<CloudSession>(std::move(options));
    // Replaces whatever session the store held, so a test can call `limit` again to change the
    // allowance. The id must equal the one passed to the Prefetcher.
    on_store(*store, [&](VoiceRuntime& runtime_state) {
      VoiceSession session;
      session.id = kPrefetchSession.to_string();
      session.cloud = cloud;
      runtime_state.session = std::move(session);
    });
    return cloud;
  }

  Prefetcher prefetcher() {
    PrefetchContext context;
    context.store = store;
    context.data_directory = [root = data.path()]() -> Result<std::filesystem::path> { return root; };
    // This lambda is not a coroutine itself. It calls a static one that keeps the test pointer and
    // project id as parameters in its own frame, so the returned awaitable does not depend on the
    // lambda's captures.
    context.detection_context = [this](std::string project_id) { return detection_context(this, project_id); };
    context.clock = &clock;
    return Prefetcher(std::move(context), "project-1", kPrefetchSession.to_string(), dialogue);
  }

  static asio::awaitable<Result<std::string>> detection_context(PrefetcherTest* test, std::string project_id) {
    if (project_id != "project-1" || !test->context_available) co_return Err(std::string("PROJECT_NOT_FOUND"));
    co_return std::string(kDetectionContext);
  }

  // Commits `count` turns "turn 1", "turn 2", ... to the session's transcript file.
  void write_transcript(std::uint64_t count) {
    auto created = run(TranscriptJournal::create(store->transcripts(), data.path(), kPrefetchSession, kPrefetchOwner, "project-1",
                                                 &clock));
    ASSERT_TRUE(created.ok()) << created.error();
    std::unique_ptr<TranscriptJournal> journal = std::move(created).value();
    // Numbers start at 1, and turn times do not overlap: turn 3 runs from 3000 to 3500 and turn 4
    // starts at 4000.
    for (std::uint64_t seq = 1; seq <= count; ++seq) {
      auto appended = run(journal->append(Source::system, seq * 1000, seq * 1000 + 500, "turn " + std::to_string(seq)));
      ASSERT_TRUE(appended.ok()) << appended.error();
    }
  }

  // Sets where the next window lies. The plan starts after `cursor` and ends one past
  // `next_number`: 30 and 44 give a window from 30 to 45.
  void ledger(std::uint64_t cursor, std::uint64_t next_number, bool busy = false) {
    auto locked = dialogue->blocking_lock();
    locked->ledger.cursor = cursor;
    locked->ledger.next_number = next_number;
    locked->coordinator_busy = busy;
  }

  // Deciding not to plan is a successful result holding nullopt, while an error is recorded as a
  // test failure. A test expecting no plan therefore also checks that planning did not fail.
  std::optional<Plan> plan() {
    Prefetcher planner = prefetcher();
    auto planned = run(planner.plan());
    EXPECT_TRUE(planned.ok()) << planned.error();
    return planned.ok() ? std::move(planned).value() : std::nullopt;
  }

  test_support::TempFolder data;
  // Declaration order matters from here: the timers refer to the clock, the runtime uses the
  // timers, and the store uses the runtime. Destruction runs in reverse, so each outlives its
  // users.
  time::ManualClock clock;
  std::shared_ptr<async::ManualTimers> timers = std::make_shared<async::ManualTimers>(clock);
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2, .timers = timers}};
  std::shared_ptr<VoiceStore> store = std::make_shared<VoiceStore>(runtime);
  SharedDialogue dialogue = std::make_shared<async::Mutex<Dialogue>>();
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> stop = async::watch(false);
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> finish = async::watch(false);
  std::shared_ptr<CloudSession> cloud;
  bool context_available = true;
};

TEST_F(PrefetcherTest, BeforeTheFirstCommitThePlanCarriesNoTranscript) {
  const std::optional<Plan> planned = plan();
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->request.audio->after_seq, 0u);
  EXPECT_EQ(planned->request.audio->through_seq, 1u);
  EXPECT_EQ(planned->request.audio->context, kDetectionContext);
  EXPECT_EQ(planned->request.session_id, kPrefetchSession);
  // No transcript file was written, yet planning succeeds, since with nothing committed there are
  // no turns to read.
  EXPECT_EQ(json::write_compact(planned->body()["transcript"]), "[]");
}

TEST_F(PrefetcherTest, ThePlanCarriesTheWindowAndTwelveTurnsBeforeIt) {
  // More turns than the ledger counts, so the end of the transcript must come from the ledger and
  // not from the end of the file: turns 45 to 50 have to be left out.
  write_transcript(50);
  ledger(30, 44);
  const std::optional<Plan> planned = plan();
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->request.audio->after_seq, 30u);
  EXPECT_EQ(planned->request.audio->through_seq, 45u);
  const json::Value& turns = planned->transcript;
  // Twelve turns of lead-in, 19 to 30, plus the fourteen committed turns of the window, 31 to 44,
  // make 26. The window's last number, 45, has no committed turn yet.
  ASSERT_EQ(turns.size(), 26u);
  EXPECT_EQ(turns[0]["seq"].get<std::uint64_t>(), 19u);
  EXPECT_EQ(turns[11]["seq"].get<std::uint64_t>(), 30u);
  EXPECT_EQ(turns[25]["seq"].get<std::uint64_t>(), 44u);
  EXPECT_EQ(turns[25]["text"].get<std::string>(), "turn 44");
  EXPECT_EQ(turns[25]["source"].get<std::string>(), "system");
}

TEST_F(PrefetcherTest, NoPlanWhileTheCoordinatorHoldsAWindowOrWithoutWhatPlanningNeeds) {
  ledger(0, 0, /*busy=*/true);
  EXPECT_FALSE(plan());
  ledger(0, 0);
  // Shows that planning works again once the flag is cleared, so the refusals around it come from
  // the one condition each step changes.
  ASSERT_TRUE(plan());

  context_available = false;
  EXPECT_FALSE(plan());
  context_available = true;

  // Committed turns whose transcript file cannot be read.
  ledger(0, 3);
  EXPECT_FALSE(plan());
  ledger(0, 0);

  finish.first.send_replace(true);
  EXPECT_FALSE(plan());
  finish.first.send_replace(false);

  // Comes last because nothing afterwards puts the session back.
  on_store(*store, [](VoiceRuntime& runtime_state) { runtime_state.session.reset(); });
  EXPECT_FALSE(plan());
}

TEST_F(PrefetcherTest, TwoDetectionsAMinuteAreLeftForTheCoordinator) {
  struct Case {
    std::uint64_t limit;
    std::size_t recent;
    bool spare;
  };
  // What remains after the recent detections must exceed the two held back. A limit of 5 with 2
  // recent leaves 3, so one is spare; with 3 recent it leaves exactly 2, so none is.
  const std::vector<Case> cases = {{2, 0, false}, {3, 0, true}, {5, 2, true}, {5, 3, false}, {0, 0, false}};
  for (const Case& c : cases) {
    std::shared_ptr<CloudSession> session = limit(c.limit, c.recent);
    auto checked = run(has_spare_turns(session, kCoordinatorReserve, clock.monotonic()));
    ASSERT_TRUE(checked.ok());
    EXPECT_EQ(*checked, c.spare) << "limit " << c.limit << ", recent " << c.recent;
    EXPECT_EQ(plan().has_value(), c.spare) << "limit " << c.limit << ", recent " << c.recent;
  }
  // The recent detections age out of the window.
  std::shared_ptr<CloudSession> session = limit(5, 3);
  // The three detections were one second old, so this makes them 60 seconds old and they stop
  // counting against the limit of 5.
  clock.advance(59s);
  EXPECT_TRUE(*run(has_spare_turns(session, kCoordinatorReserve, clock.monotonic())));
}

TEST_F(PrefetcherTest, TranscribedPrefetchesAreQueuedInTheDialogue) {
  Prefetcher planner = prefetcher();
  SentPrefetch one = sent_prefetch(1, "turn 1");
  ASSERT_TRUE(run(planner.transcribed(std::move(one.prefetch))).ok());
  // The temporary lock lasts until the whole expression ends, and `queued_seqs` copies the numbers
  // out before that.
  EXPECT_EQ(queued_seqs(dialogue->blocking_lock()->prefetches), (std::vector<std::uint64_t>{1}));
}

TEST_F(PrefetcherTest, OutcomeIsTheResultOrNothingAfterFourSecondsOrWithoutASender) {
  SentPrefetch delivered = sent_prefetch(1, "turn 1");
  cloud_actions::ActionSnapshot snapshot;
  snapshot.id = delivered.prefetch.request.id;
  snapshot.status = cloud_actions::ActionStatus::kCompleted;
  ASSERT_TRUE(delivered.sender.send(snapshot).ok());
  auto outcome = run(delivered.prefetch.outcome());
  ASSERT_TRUE(outcome.ok());
  ASSERT_TRUE(outcome->has_value());
  // Three layers are unwrapped: the await itself, whether anything arrived, and the detection's
  // own result.
  EXPECT_EQ((**outcome)->id, snapshot.id);

  SentPrefetch failed = sent_prefetch(1, "turn 1");
  ASSERT_TRUE(failed.sender.send(Err(std::string("DETECTION_UNAVAILABLE"))).ok());
  auto error = run(failed.prefetch.outcome());
  // A failed detection still counts as an outcome: the outer result is ok and the optional is
  // filled, with the error code in the innermost result.
  ASSERT_TRUE(error.ok() && error->has_value());
  EXPECT_EQ((**error).error(), "DETECTION_UNAVAILABLE");

  SentPrefetch dropped = sent_prefetch(1, "turn 1");
  { DetectionSender gone = std::move(dropped.sender); }
  auto nothing = run(dropped.prefetch.outcome());
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());

  // The sender stays alive in `slow` to the end of the test, so only the time limit can finish
  // this wait.
  SentPrefetch slow = sent_prefetch(1, "turn 1");
  const std::size_t before = timers->pending();
  auto waiting = async::spawn_joinable(runtime, slow.prefetch.outcome());
  // The clock may move only after the wait has registered its timer. If it moved earlier, the
  // timer would be set from the later time and nothing would fire it.
  ASSERT_TRUE(timers->wait_for_pending(before + 1));
  timers->advance(kPrefetchWait);
  auto late = run(waiting.join());
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(late->has_value());
}

}  // namespace
}  // namespace kestro::voice
