// Action pacing of a listen session: the rate windows of detections and answers, and the retries
// of run_action with a scripted executor (and once through the real one) on a hand-driven clock.
#include "src/voice/cloud/action_pacing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "src/cloud_actions/cloud_action_commands.h"
#include "src/cloud_actions/errors.h"
#include "tests/src/voice/listen_cloud_fixture.h"

namespace kestro::voice::pacing_test {
namespace {

using namespace std::chrono_literals;
using cloud_actions::ActionRequest;
using cloud_actions::ActionSnapshot;
using std::chrono::nanoseconds;
using test_support::eventually;
using cloud_fixture::platform_error;
using cloud_fixture::session_route;

// The tests drive wait_for_turn and run_action on the fixture's clock, which moves only when a
// test advances it, so each pause can be checked to the exact duration. An action is spawned
// through start_action, calls the executor made by scripted, and each call takes the next outcome
// from a shared Script and stamps the clock. The test body meanwhile advances the timers, joins
// the handle and compares the recorded pauses with the expected ones. The wait_for_turn tests use
// sessions built directly by paced, while the run_action tests open one through the fixture
// because they also check heartbeats, the lease window and the reconnecting flag.
const auto kActionId = codec::Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7").value();

ActionRequest detection_request() {
  ActionRequest request;
  request.id = kActionId;
  request.kind = cloud_actions::ActionKind::kQuestionDetection;
  request.session_id = codec::Uuid::parse(cloud_fixture::kSessionText).value();
  request.audio = cloud_actions::AudioInput{0, 3, "context", std::nullopt, {}};
  return request;
}

asio::awaitable<Result<std::vector<cloud_actions::TranscriptTurn>>> three_turns() {
  std::vector<cloud_actions::TranscriptTurn> turns;
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    // The sequence numbers start at 1 and the times follow from them, so the second turn gets 2000
    // and 2500.
    turns.push_back(cloud_actions::TranscriptTurn{codec::Uuid::v4(), seq, false, seq * 1000, seq * 1000 + 500, "Turn"});
  }
  co_return turns;
}

cloud_actions::ProgressSink ignore_progress() {
  return [](const cloud_actions::ActionProgress&) { return Status{}; };
}

// Runs answered from a script, in order ("ok" for a completed snapshot); the instant of each run.
struct Script {
  std::mutex mutex;
  std::vector<std::string> outcomes;
  // One entry per call, pushed as the call begins; its length is also the index of the next
  // outcome.
  std::vector<nanoseconds> runs;
  std::vector<codec::Uuid> owners;
  // Not owned: it points at the fixture's clock and is read on each run without a null check, so
  // it has to be set before the script is used.
  const time::Clock* clock = nullptr;

  std::size_t count() {
    std::lock_guard lock(mutex);
    return runs.size();
  }
  // The pauses between runs.
  std::vector<nanoseconds> pauses() {
    std::lock_guard lock(mutex);
    std::vector<nanoseconds> out;
    // Starting at 1 keeps runs[i - 1] in range and gives an empty list for zero or one run. Runs
    // at 0 s, 1 s and 3 s give pauses of 1 s and 2 s.
    for (std::size_t i = 1; i < runs.size(); ++i) out.push_back(runs[i] - runs[i - 1]);
    return out;
  }
};

// The script comes in by value, so the coroutine frame keeps it alive even after the executor that
// started it is gone.
asio::awaitable<Result<ActionSnapshot>> scripted_run(std::shared_ptr<Script> script, codec::Uuid owner,
                                                     ActionRequest request) {
  std::string outcome;
  {
    std::lock_guard lock(script->mutex);
    // Read before the push below, so the first run takes outcome 0. A run beyond the end of the
    // script makes at() throw, so an unexpected extra retry cannot pass unnoticed.
    outcome = script->outcomes.at(script->runs.size());
    script->runs.push_back(script->clock->monotonic());
    script->owners.push_back(owner);
  }
  if (outcome != "ok") co_return Err(std::move(outcome));
  ActionSnapshot snapshot;
  snapshot.id = request.id;
  snapshot.status = cloud_actions::ActionStatus::kCompleted;
  snapshot.result = "done";
  co_return snapshot;
}

ActionExecutor scripted(std::shared_ptr<Script> script) {
  // A plain lambda that only forwards to a coroutine: were it a coroutine itself, its captures
  // would live in the closure and could be destroyed while the coroutine was still suspended.
  return [script](codec::Uuid owner, ActionRequest request, std::optional<cloud_actions::VoiceRecovery>,
                  async::WatchReceiver<bool>, cloud_actions::ProgressSink) {
    return scripted_run(script, owner, std::move(request));
  };
}

class ActionPacingTest : public cloud_fixture::ListenCloudTest {
 protected:
  // A session on a lease with these limits and these ages (ms) of recent detections.
  std::shared_ptr<CloudSession> paced(std::uint64_t classification_limit, std::uint64_t auto_answer_limit,
                                      std::vector<std::uint64_t> classification_ages_ms) {
    Lease lease;
    lease.session_id = codec::Uuid::parse(cloud_fixture::kSessionText).value();
    lease.status = std::string(kLeaseListening);
    lease.classification_limit = classification_limit;
    lease.auto_answer_limit = auto_answer_limit;
    // Ages count back from the clock reading handed to the session below. A detection stays in the
    // window for 60 s, so an age of 55'000 leaves 5 s.
    lease.classification_ages_ms = std::move(classification_ages_ms);
    CloudSession::Options options{lease.session_id, owner,        lease,         data.path() / "marker.json",
                                  window,           stop.second,  finish.second, clock.monotonic(),
                                  voice->shared_sequence()};
    return std::make_shared<CloudSession>(std::move(options));
  }
  std::shared_ptr<Script> script(std::vector<std::string> outcomes) {
    auto made = std::make_shared<Script>();
    made->outcomes = std::move(outcomes);
    made->clock = &clock;
    return made;
  }
  // Returns a handle instead of blocking, because the test itself has to advance the clock while
  // the action sits in a pause.
  auto start_action(std::shared_ptr<CloudSession> session, std::shared_ptr<Script> runs) {
    return async::spawn_joinable(runtime, run_action(session, context().cloud, scripted(runs), detection_request(),
                                                     std::nullopt, stop.second, ignore_progress()));
  }
};

TEST_F(ActionPacingTest, AFullWindowWaitsForItsFirstExpiryAndReadsLimitAndWindowAfresh) {
  // Two detections, expiring in 5 s and 20 s, against a limit of 2.
  auto session = paced(2, 1, {55'000, 40'000});
  auto waiting = async::spawn_joinable(runtime, wait_for_turn(session, stop.second, false, &clock));
  // At 5 s the older entry expires, leaving one against the limit of 2, so the waiter is let
  // through.
  advance_exactly(5s);
  ASSERT_TRUE(joined(waiting).ok());

  // Two waiters released by the same expiry both go on: waiting reserves nothing.
  ASSERT_TRUE(run(completed_turn(session, false, &clock)).ok());  // expires at 65 s
  auto first = async::spawn_joinable(runtime, wait_for_turn(session, stop.second, false, &clock));
  auto second = async::spawn_joinable(runtime, wait_for_turn(session, stop.second, false, &clock));
  // Both waiters must be parked before the clock moves; one that started later would find the
  // window already open and prove nothing about a shared release.
  ASSERT_TRUE(timers->wait_for_pending(2));
  advance_exactly(15s);
  EXPECT_TRUE(joined(first).ok());
  EXPECT_TRUE(joined(second).ok());

  // The limit drops to 1 during a wait: after it, the one entry left (at 65 s) holds the next.
  ASSERT_TRUE(run(completed_turn(session, false, &clock)).ok());  // expires at 80 s
  auto third = async::spawn_joinable(runtime, wait_for_turn(session, stop.second, false, &clock));
  // The window now holds expiries at 65 s and 80 s and the clock stands at 20 s, hence 45 s.
  // Checking the timer first makes sure the limit changes in the middle of the wait.
  ASSERT_TRUE(eventually([&] { return timers->next_due() == clock.monotonic() + 45s; }));
  on_session(*session, [](CloudSession::State& state) { state.controls.lease.classification_limit = 1; });
  timers->advance(45s);
  // At 65 s the entry expiring at 80 s is still there and fills the new limit of 1, so the waiter
  // sleeps 15 s more. With the old limit of 2 it would have gone on at once.
  advance_exactly(15s);
  EXPECT_TRUE(joined(third).ok());

  // The auto-answer window is a window of its own: empty, its limit of 1 admits at once.
  EXPECT_TRUE(run(wait_for_turn(session, stop.second, true, &clock)).ok());
}

TEST_F(ActionPacingTest, AZeroLimitOrAStopEndsTheWait) {
  EXPECT_EQ(run(wait_for_turn(paced(0, 1, {}), stop.second, false, &clock)).error(), kInvalidRateLimit);
  EXPECT_EQ(run(wait_for_turn(paced(1, 0, {}), stop.second, true, &clock)).error(), kInvalidRateLimit);

  auto session = paced(1, 1, {30'000});
  auto waiting = async::spawn_joinable(runtime, wait_for_turn(session, stop.second, false, &clock));
  ASSERT_TRUE(eventually([&] { return timers->next_due() == clock.monotonic() + 30s; }));
  stop.first.send_replace(true);
  EXPECT_EQ(joined(waiting).error(), kActionCancelled);
  // The stop stays set, so a new wait on the still full window is refused without the clock
  // moving.
  EXPECT_EQ(run(wait_for_turn(session, stop.second, false, &clock)).error(), kActionCancelled);
}

TEST_F(ActionPacingTest, RunActionRetriesEachCodeItsOwnWay) {
  struct Case {
    const char* name;
    std::vector<std::string> outcomes;
    // The expected gaps between runs, which also fix the number of runs: five pauses mean six
    // calls.
    std::vector<nanoseconds> pauses;
    std::string_view error;  // empty: the snapshot comes back
    bool lapsed;             // the lease window closed and the session reconnecting
  };
  // The backoff starts at 1 s and doubles up to 10 s. In the mixed pending case the two
  // PLATFORM_UNAVAILABLE outcomes get 1 s and 2 s, while the pending ones between them get a flat
  // 1 s each.
  const Case cases[] = {
      {"a third PLATFORM_UNAVAILABLE is returned",
       {"PLATFORM_UNAVAILABLE", "PLATFORM_UNAVAILABLE", "PLATFORM_UNAVAILABLE"},
       {1s, 2s},
       "PLATFORM_UNAVAILABLE",
       false},
      {"NETWORK_UNAVAILABLE without a count",
       {"NETWORK_UNAVAILABLE", "NETWORK_UNAVAILABLE", "NETWORK_UNAVAILABLE", "NETWORK_UNAVAILABLE",
        "NETWORK_UNAVAILABLE", "ok"},
       {1s, 2s, 4s, 8s, 10s},
       "",
       true},
      {"the backoff is shared between the two",
       {"PLATFORM_UNAVAILABLE", "NETWORK_UNAVAILABLE", "PLATFORM_UNAVAILABLE", "ok"},
       {1s, 2s, 4s},
       "",
       true},
      {"CLOUD_ACTION_PENDING every second, the backoff untouched",
       {"CLOUD_ACTION_PENDING", "PLATFORM_UNAVAILABLE", "CLOUD_ACTION_PENDING", "PLATFORM_UNAVAILABLE", "ok"},
       {1s, 1s, 1s, 2s},
       "",
       false},
      {"other codes at once", {"INPUT_TOO_LARGE"}, {}, "INPUT_TOO_LARGE", false},
      {"success at once", {"ok"}, {}, "", false},
  };
  auto session = open_installed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session->set_reconnecting(false);
    // The cases share one session, so the state is reset for each. Any nonzero value would do
    // here: a 0 afterwards shows that the run closed the window.
    session->window()->until_ns.store(1);
    auto runs = script(c.outcomes);
    auto handle = start_action(session, runs);
    for (nanoseconds pause : c.pauses) advance_exactly(pause);
    auto ran = joined(handle);
    if (c.error.empty()) {
      ASSERT_TRUE(ran.ok()) << ran.error();
      EXPECT_EQ(ran->id, kActionId);
    } else {
      ASSERT_FALSE(ran.ok());
      EXPECT_EQ(ran.error(), c.error);
    }
    EXPECT_EQ(runs->pauses(), c.pauses);
    EXPECT_EQ(runs->owners.front(), owner);
    // In the table only cases with NETWORK_UNAVAILABLE expect this, and it holds even when the
    // last run succeeds: a successful action does not clear the flag.
    EXPECT_EQ(session->reconnecting_value(), c.lapsed);
    EXPECT_EQ(session->window()->until_ns.load() == 0, c.lapsed);
  }
  // None of these outcomes renews the lease; only LISTEN_LEASE_REQUIRED, in the next test, leads
  // to a heartbeat.
  EXPECT_TRUE(bodies(session_route("heartbeat")).empty());
}

TEST_F(ActionPacingTest, ALapsedLeaseIsRenewedThenTheActionRunsAgainAfterTheBackoff) {
  auto session = open_installed();
  auto runs = script({"LISTEN_LEASE_REQUIRED", "LISTEN_LEASE_REQUIRED", "ok"});
  auto handle = start_action(session, runs);
  // A heartbeat each time, and the shared backoff before the next run: never a tight loop.
  ASSERT_TRUE(eventually([&] { return bodies(session_route("heartbeat")).size() == 1; }));
  advance_exactly(1s);
  ASSERT_TRUE(eventually([&] { return bodies(session_route("heartbeat")).size() == 2; }));
  advance_exactly(2s);
  ASSERT_TRUE(joined(handle).ok());
  EXPECT_EQ(runs->pauses(), (std::vector<nanoseconds>{1s, 2s}));
  EXPECT_EQ(session->generation_value(), 2u);
  EXPECT_FALSE(session->reconnecting_value());

  // A heartbeat that fails ends the action with its code.
  fake.fail_next("POST", cloud_fixture::api_path(session_route("heartbeat")), platform_error(409, "LISTEN_SESSION_ENDED"));
  // One outcome is enough, since the failed heartbeat must prevent a second run.
  auto refused = script({"LISTEN_LEASE_REQUIRED"});
  auto again = start_action(session, refused);
  EXPECT_EQ(joined(again).error(), "LISTEN_SESSION_ENDED");
  EXPECT_EQ(refused->count(), 1u);
  EXPECT_TRUE(session->reconnecting_value());
}

TEST_F(ActionPacingTest, AStopEndsRunActionBeforeOrBetweenRuns) {
  auto session = open_installed();
  auto runs = script({"CLOUD_ACTION_PENDING", "ok"});
  auto handle = start_action(session, runs);
  // Waits until the action is in its 1 s pause, so the stop interrupts the pause and not the run.
  // The clock is never advanced, so only the stop can end it.
  ASSERT_TRUE(eventually([&] { return timers->next_due() == clock.monotonic() + 1s; }));
  stop.first.send_replace(true);
  EXPECT_EQ(joined(handle).error(), kActionCancelled);
  EXPECT_EQ(runs->count(), 1u);

  // The stop is still set from above, so run_action returns before it calls the executor at all.
  auto unstarted = script({"ok"});
  auto second = start_action(session, unstarted);
  EXPECT_EQ(joined(second).error(), kActionCancelled);
  EXPECT_EQ(unstarted->count(), 0u);
}

TEST_F(ActionPacingTest, TheOwnedExecutorRunsTheActionOnThePlatformForTheSessionsOwner) {
  auto session = open_installed();
  cloud_actions::CloudActionsContext actions;
  actions.platform.store = std::make_shared<platform::PlatformStoreCell>();
  actions.platform.store->set(store);
  actions.platform.data_directory = data.path();
  actions.actions = std::make_shared<cloud_actions::CloudActionStore>();
  // Answers with the same three turns whatever window is asked for, so no stored transcript is
  // needed.
  actions.transcripts.window = [](std::filesystem::path, codec::Uuid, codec::Uuid, cloud_actions::TurnWindow) {
    return three_turns();
  };
  // The start request is answered with an already completed action under the requested id, so the
  // single request counted at the end is enough to get the result.
  fake.script_action_start(json::Value{{"id", kActionId.to_string()},
                                       {"status", "completed"},
                                       {"result", R"({"questions":[]})"},
                                       {"source", json::Value{{"provider", "groq"}, {"model", "m"}}}});
  auto ran = run(run_action(session, context().cloud, owned_executor(actions), detection_request(), std::nullopt,
                            stop.second, ignore_progress()));
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->status, cloud_actions::ActionStatus::kCompleted);
  EXPECT_EQ(ran->result, R"({"questions":[]})");
  EXPECT_EQ(fake.requests_to(cloud_fixture::api_path("ai/actions")).size(), 1u);
}

}  // namespace
}  // namespace kestro::voice::pacing_test
