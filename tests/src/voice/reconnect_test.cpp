// The retry schedules of listen requests and of ending a session, and the numbering of control
// requests, on a hand-driven clock with scripted attempts.
#include "src/voice/cloud/reconnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/async/timers.h"
#include "src/voice/cloud/cloud.h"
#include "src/voice/cloud/session_recovery.h"
#include "src/voice/session/voice_store.h"
#include "tests/src/voice/voice_store_access.h"
#include "tests/support/eventually.h"

namespace kestro::voice {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using test_support::eventually;

// Attempts that answer from a script, in order ("ok" for success, "hang" for never); every
// further attempt fails with the last entry.
struct Script {
  // Attempts run on runtime threads while the test thread reads the counts, so `outcomes` and
  // `started` are accessed under this lock once attempts are running.
  std::mutex mutex;
  std::vector<std::string> outcomes;
  std::vector<nanoseconds> started;  // monotonic, per attempt
  const time::Clock* clock = nullptr;
  // Nothing is ever sent on it. Keeping the sender here also keeps the channel open, so a
  // subscriber's `changed()` stays pending.
  async::WatchSender<bool> never = async::watch(false).first;

  std::size_t attempts() {
    std::lock_guard lock(mutex);
    return started.size();
  }
};

// One attempt: it picks its answer by how many attempts came before, records its start time, then
// answers. It holds the script by shared pointer, so the script outlives an attempt that gets
// abandoned.
template <class T>
asio::awaitable<Result<T>> scripted(std::shared_ptr<Script> script, T value) {
  std::string outcome;
  {
    // The lock covers only this block and is released before the wait below, so a hung attempt
    // does not stop the test from reading the script.
    std::lock_guard lock(script->mutex);
    // Clamps to the last entry. With two outcomes, attempts one and two use indexes 0 and 1, and
    // the third gives min(2, 1) = 1 again. The script must have at least one entry, because
    // `size() - 1` wraps round on an empty list.
    const std::size_t index = std::min(script->started.size(), script->outcomes.size() - 1);
    outcome = script->outcomes[index];
    script->started.push_back(script->clock->monotonic());
  }
  if (outcome == "hang") {
    auto never = script->never.subscribe();
    auto waiting = never.changed();
    (void)co_await std::move(waiting);
    co_return Err(std::string("unreachable"));
  }
  if (outcome == "ok") co_return value;
  co_return Err(outcome);
}

class RetryTest : public ::testing::Test {
 protected:
  // A test that swaps in a new script has to set this pointer again, since `scripted` reads the
  // time through it.
  RetryTest() { script->clock = &clock; }

  template <class T>
  auto joined(async::JoinHandle<T>& handle) {
    return async::block_on(runtime, handle.join(), std::chrono::seconds(60));
  }
  nanoseconds now() const { return clock.monotonic(); }
  // Moves the clock to each pending timer due before `horizon` until `done`.
  void drive(const std::atomic<bool>& done, nanoseconds horizon) {
    while (true) {
      std::optional<nanoseconds> due;
      // Polls because the coroutine runs on another thread and may not have registered its next
      // timer yet. `done` is tested first, so a finished loop ends the drive even if timers
      // remain.
      ASSERT_TRUE(eventually([&] {
        if (done) return true;
        due = timers->next_due();
        // Timers at or beyond the horizon are ignored rather than fired. That keeps a running
        // attempt's own limit from being mistaken for a pause between attempts.
        return due && *due < horizon;
      }));
      if (done) return;
      // Moves exactly to the due time, so the recorded start times equal the scheduled ones with
      // no overshoot.
      timers->advance(*due - now());
    }
  }
  // Offsets of the attempts from the first, in whole seconds.
  std::vector<long> offsets() {
    std::lock_guard lock(script->mutex);
    std::vector<long> out;
    for (nanoseconds at : script->started) {
      // Fractions of a second are cut off, so offsets compare as whole numbers. With no attempts
      // the loop does not run and `started[0]` is not read.
      out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(at - script->started[0]).count()));
    }
    return out;
  }

  time::ManualClock clock;
  std::shared_ptr<async::ManualTimers> timers = std::make_shared<async::ManualTimers>(clock);
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2, .timers = timers}};
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> stop = async::watch(false);
};

// Runs the shared retry loop with `limit` as the time allowed for one attempt and `kRequestLimit`
// as the budget for transient failures. The flag is raised only after the loop has returned, which
// tells `drive` to stop moving the clock.
asio::awaitable<Result<int>> run_retry(std::shared_ptr<Script> script, nanoseconds limit,
                                       async::WatchReceiver<bool> stop, std::shared_ptr<std::atomic<int>> lost,
                                       std::atomic<bool>* done) {
  // Both callables are locals of this coroutine, so they stay alive until the awaited loop has
  // finished.
  std::function<asio::awaitable<Result<int>>()> attempt = [script] { return scripted<int>(script, 7); };
  std::function<void()> on_lost = [lost] { ++*lost; };
  auto retrying = reconnect::retry<int>(attempt, limit, kRequestLimit, std::move(stop), on_lost, script->clock);
  auto result = co_await std::move(retrying);
  *done = true;
  co_return result;
}

TEST_F(RetryTest, SchedulesOfTheSharedRetryLoop) {
  struct Case {
    const char* name;
    std::vector<std::string> outcomes;
    std::vector<long> offsets;
    std::string result;  // "" for success
    // How often the loss callback ran. In these cases only `NETWORK_UNAVAILABLE` triggers it, once
    // per failure; transient codes do not.
    int lost;
  };
  // Pauses double from 1 s and stop growing at 10 s, so a lost network gives 1, 2, 4, 8, 10, 10,
  // 10 with no overall limit. In the mixed case the pauses keep growing across both kinds of
  // failure: the first transient one comes at 3 s, the next attempt at 7 s, and the 8 s pause is
  // cut so that the last attempt falls at 3 + 10 = 13 s.
  const std::vector<Case> cases = {
      // 1, 2, 4, then what is left of the 10 s since the first failure; the next failure ends it.
      {"transient every time", {"SERVICE_UNAVAILABLE"}, {0, 1, 3, 7, 10}, "SERVICE_UNAVAILABLE", 0},
      {"network down, then back",
       {"NETWORK_UNAVAILABLE", "NETWORK_UNAVAILABLE", "NETWORK_UNAVAILABLE", "NETWORK_UNAVAILABLE",
        "NETWORK_UNAVAILABLE", "NETWORK_UNAVAILABLE", "NETWORK_UNAVAILABLE", "ok"},
       {0, 1, 3, 7, 15, 25, 35, 45},
       "",
       7},
      // The budget counts from the first transient failure, not from the first attempt.
      {"network, then transient",
       {"NETWORK_UNAVAILABLE", "NETWORK_UNAVAILABLE", "RATE_LIMITED"},
       {0, 1, 3, 7, 13},
       "RATE_LIMITED",
       2},
      {"a code that is not transient", {"ACCOUNT_CHANGED"}, {0}, "ACCOUNT_CHANGED", 0},
      {"a lowercase transient code is not one", {"service_unavailable"}, {0}, "service_unavailable", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = std::make_shared<Script>();
    script->clock = &clock;
    script->outcomes = c.outcomes;
    auto lost = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> done{false};
    // A limit of 1000 hours puts each attempt's own timer far past the 100-hour horizon below, so
    // `drive` fires only the pauses.
    auto handle = async::spawn_joinable(runtime, run_retry(script, 1000h, stop.second, lost, &done));
    // Measured from the current time because the clock is shared by the cases and keeps the time
    // the earlier ones used up.
    drive(done, now() + 100h);
    auto result = joined(handle);
    if (c.result.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, 7);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.result);
    }
    EXPECT_EQ(offsets(), c.offsets);
    EXPECT_EQ(*lost, c.lost);
  }
}

TEST_F(RetryTest, AHungAttemptIsAbandonedAtItsLimitAsALossOfContact) {
  script->outcomes = {"hang", "ok"};
  auto lost = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> done{false};
  auto handle = async::spawn_joinable(runtime, run_retry(script, 10s, stop.second, lost, &done));
  // Waits for both the attempt and its limit timer, so that the advance below finds the timer
  // registered.
  ASSERT_TRUE(eventually([&] { return script->attempts() == 1 && timers->pending() == 1; }));
  timers->advance(10s);
  // The count shows the hung attempt was given up, and the pending timer is now the pause before
  // the next one.
  ASSERT_TRUE(eventually([&] { return *lost == 1 && timers->pending() == 1; }));
  EXPECT_EQ(*timers->next_due() - now(), 1s);
  timers->advance(1s);
  auto result = joined(handle);
  ASSERT_TRUE(result.ok()) << result.error();
  // 10 s until the limit plus the first pause of 1 s puts the second attempt at 11 s.
  EXPECT_EQ(offsets(), (std::vector<long>{0, 11}));
}

TEST_F(RetryTest, AStopEndsTheLoopBeforeOrBetweenAttempts) {
  script->outcomes = {"NETWORK_UNAVAILABLE"};
  auto lost = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> done{false};
  // Set before the first attempt: nothing is tried.
  stop.first.send_replace(true);
  auto before = async::block_on(runtime, run_retry(script, 10s, stop.second, lost, &done), 60s);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), kActionCancelled);
  EXPECT_EQ(script->attempts(), 0u);

  // Set during a wait.
  stop = async::watch(false);
  auto handle = async::spawn_joinable(runtime, run_retry(script, 1000h, stop.second, lost, &done));
  // The failed first attempt has been reported, so the loop is past it. The clock is not moved
  // from here on, which leaves the stop signal as the only thing that can end the pause.
  ASSERT_TRUE(eventually([&] { return *lost == 1; }));
  stop.first.send_replace(true);
  auto during = joined(handle);
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error(), kActionCancelled);
  EXPECT_EQ(script->attempts(), 1u);
}

// Adapts the scripted attempt to a plain Status: the value is discarded and an error code passes
// through unchanged.
asio::awaitable<Status> scripted_status(std::shared_ptr<Script> script) {
  auto trying = scripted<int>(std::move(script), 0);
  auto tried = co_await std::move(trying);
  if (!tried.ok()) co_return Err(std::move(tried).error());
  co_return Status{};
}

// The counterpart of `run_retry` for ending a session. `expiry` is a point on the monotonic clock,
// not a duration.
asio::awaitable<Status> run_end(std::shared_ptr<Script> script, nanoseconds expiry, std::atomic<bool>* done) {
  std::function<asio::awaitable<Status>()> attempt = [script] { return scripted_status(script); };
  auto retrying = reconnect::retry_end(attempt, expiry, script->clock);
  Status result = co_await std::move(retrying);
  *done = true;
  co_return result;
}

TEST_F(RetryTest, EndingRetriesWithinTheDeadlinePausingUntilTheServerExpiry) {
  struct Case {
    const char* name;
    std::vector<std::string> outcomes;
    nanoseconds expiry_in;
    std::vector<long> offsets;
    std::string result;
  };
  // With the expiry 30 s ahead, the first pause lasts until then and the second attempt runs at 30
  // s. With the expiry already passed, the attempt at 115 s is the last, because another 10 s
  // would reach 125 s and pass the 120 s deadline.
  const std::vector<Case> cases = {
      // The pause would pass the 120 s deadline: the failure is returned at once.
      {"expiry 150 s ahead", {"PLATFORM_UNAVAILABLE"}, 150s, {0}, "PLATFORM_UNAVAILABLE"},
      {"expiry 30 s ahead", {"PLATFORM_UNAVAILABLE", "ok"}, 30s, {0, 30}, ""},
      // After the expiry the backoff alone: 1, 2, 4, 8, 10, 10 ... until the deadline.
      {"expiry passed",
       {"NETWORK_UNAVAILABLE"},
       0s,
       {0, 1, 3, 7, 15, 25, 35, 45, 55, 65, 75, 85, 95, 105, 115},
       "NETWORK_UNAVAILABLE"},
      {"not retried", {"LISTEN_RECOVERY_STORAGE_ERROR"}, 0s, {0}, "LISTEN_RECOVERY_STORAGE_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = std::make_shared<Script>();
    script->clock = &clock;
    script->outcomes = c.outcomes;
    std::atomic<bool> done{false};
    // Taken before the spawn, so the expiry and the drive's horizon count from the same instant as
    // the first attempt; the clock stands still until `drive` moves it.
    const nanoseconds start = now();
    auto handle = async::spawn_joinable(runtime, run_end(script, start + c.expiry_in, &done));
    // The deadline timer of a running attempt is never moved to.
    drive(done, start + kEndDeadline);
    auto result = joined(handle);
    if (c.result.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.result);
    }
    EXPECT_EQ(offsets(), c.offsets);
  }
}

TEST_F(RetryTest, AnEndAttemptStillRunningAtTheDeadlineCountsAsALossOfContact) {
  script->outcomes = {"hang"};
  std::atomic<bool> done{false};
  auto handle = async::spawn_joinable(runtime, run_end(script, now(), &done));
  ASSERT_TRUE(eventually([&] { return script->attempts() == 1 && timers->pending() == 1; }));
  timers->advance(kEndDeadline);
  auto result = joined(handle);
  ASSERT_FALSE(result.ok());
  // The script has no error to give for a hung attempt, so this code comes from the retry loop
  // when the deadline cuts the attempt off.
  EXPECT_EQ(result.error(), platform::kNetworkUnavailable);
}

TEST(TransientPlatformError, TheFiveCodesWholeAndCaseSensitive) {
  for (const char* code : {"RATE_LIMITED", "DATABASE_ERROR", "INTERNAL_ERROR", "SERVICE_UNAVAILABLE",
                           "PLATFORM_UNAVAILABLE"}) {
    EXPECT_TRUE(is_transient_platform_error(code)) << code;
  }
  // Near misses: a trailing space, different case and an empty string. `NETWORK_UNAVAILABLE` is
  // also excluded, because the retry loop treats a lost network separately, without the transient
  // budget.
  for (const char* code : {"NETWORK_UNAVAILABLE", "RATE_LIMITED ", "Rate_Limited", "", "INVALID_SEQUENCE"}) {
    EXPECT_FALSE(is_transient_platform_error(code)) << code;
  }
}

asio::awaitable<Status> mark_done(std::shared_ptr<std::atomic<bool>> done) {
  *done = true;
  co_return Status{};
}

TEST_F(RetryTest, AnEndWaitsForAStartHoldingTheStartLock) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto voice = std::make_shared<VoiceStore>(runtime);
  // The test plays the part of a start in progress by holding the lock that `finalize` must
  // obtain.
  auto start = ListenSessionsAccess::start_turn(voice->sessions()).blocking_lock();
  std::function<asio::awaitable<Status>()> end = [done] { return mark_done(done); };
  auto handle = async::spawn_joinable(runtime, session_recovery::finalize(voice, end));
  // Waits until the end is queued on the lock. Without this, the check below could pass merely
  // because the coroutine had not run yet.
  ASSERT_TRUE(eventually([&] { return ListenSessionsAccess::start_turn(voice->sessions()).waiting() == 1; }));
  EXPECT_FALSE(*done);
  start.unlock();
  EXPECT_TRUE(joined(handle).ok());
  EXPECT_TRUE(*done);
}

// Turns a finished reply into an awaitable. The reply is a parameter and so lives in the
// coroutine's frame.
asio::awaitable<Result<Lease>> ready(Result<Lease> reply) { co_return reply; }

// Control numbering: advance_control with a scripted platform.
class ControlSequenceTest : public ::testing::Test {
 protected:
  struct Sent {
    std::string kind;
    std::uint64_t seq;
    bool ungated;
    // Lets whole lists of sent controls be compared in one expectation.
    friend bool operator==(const Sent&, const Sent&) = default;
  };

  ControlSequenceTest() {
    lease_value.session_id = id;
    lease_value.status = "listening";
    // The last confirmed number, so the next control goes out as 5.
    lease_value.control_seq = 4;
  }

  Lease reply_for(std::uint64_t seq, std::string status = "listening") const {
    Lease reply = lease_value;
    reply.control_seq = seq;
    reply.status = std::move(status);
    return reply;
  }

  // Runs one control; the platform answers each attempt with `answer`.
  Status advance(std::string kind, std::function<Result<Lease>(const Sent&)> answer) {
    // Works on a copy of the fixture's lease and record. Both are copied back after the run, so
    // successive calls in one test continue from each other's state.
    auto book = std::make_shared<ControlBook>(ControlBook{lease_value, pending});
    auto log = std::make_shared<std::vector<Sent>>();
    // An ordinary lambda, not a coroutine: it logs the control and computes the answer at once, so
    // its captures are not needed while the reply is awaited.
    SendControl send = [log, answer](std::string k, std::uint64_t seq, bool ungated) -> asio::awaitable<Result<Lease>> {
      log->push_back(Sent{k, seq, ungated});
      return ready(answer(log->back()));
    };
    Status result =
        async::block_on(runtime, advance_control(&sequence, book, id, std::move(kind), send, &clock), 60s);
    // Replaces the earlier list, so `sent` shows only what the latest call sent.
    sent = *log;
    // Reads the book on the sequence that the controls run on, so the copy cannot overlap with
    // work there.
    EXPECT_TRUE(sequence.run_sync([&] {
      lease_value = book->lease;
      pending = book->pending;
    }).ok());
    return result;
  }

  time::ManualClock clock;
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 1}};
  async::Sequence sequence{runtime, "controls"};
  codec::Uuid id = codec::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
  Lease lease_value;
  std::optional<PendingControl> pending;
  std::vector<Sent> sent;
};

TEST_F(ControlSequenceTest, AnUnconfirmedControlIsSentAgainFirstUnderItsNumber) {
  const auto confirm = [this](const Sent& s) -> Result<Lease> { return reply_for(s.seq); };
  struct Case {
    const char* name;
    std::string recorded;  // "" for none
    std::string kind;
    std::vector<Sent> sent;
  };
  const std::vector<Case> cases = {
      {"nothing recorded", "", "heartbeat", {{"heartbeat", 5, false}}},
      // A lost heartbeat reply: the same number again, then the next heartbeat.
      {"lost heartbeat, heartbeat", "heartbeat", "heartbeat", {{"heartbeat", 5, false}, {"heartbeat", 6, false}}},
      // A lost end confirmed by its re-send is not sent twice.
      {"lost end, end", "end", "end", {{"end", 5, false}}},
      {"lost pause, end", "pause", "end", {{"pause", 5, false}, {"end", 6, false}}},
      // On the way to an end, the lost heartbeat goes once without the stop and finishing gates.
      {"lost heartbeat, end", "heartbeat", "end", {{"heartbeat", 5, true}, {"end", 6, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lease_value = reply_for(4);
    pending.reset();
    // Number 5 directly follows the lease's 4, as if that control had been sent and its reply
    // lost.
    if (!c.recorded.empty()) pending = PendingControl{5, c.recorded, 123};
    Status result = advance(c.kind, confirm);
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(sent, c.sent);
    EXPECT_FALSE(pending.has_value());
    // Each confirmed control moves the lease on, so after a lost pause and an end it goes from 4
    // through 5 to 6.
    EXPECT_EQ(lease_value.control_seq, c.sent.back().seq);
  }
}

TEST_F(ControlSequenceTest, RepliesThatDoNotConfirmLeaveTheRecordAndTheLease) {
  // A lost reply: the record stays with its number and kind.
  Status lost = advance("heartbeat", [](const Sent&) -> Result<Lease> { return Err(std::string("NETWORK_UNAVAILABLE")); });
  EXPECT_EQ(lost.error(), "NETWORK_UNAVAILABLE");
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->seq, 5u);
  EXPECT_EQ(pending->kind, "heartbeat");
  // The record is stamped from the host clock, not from the monotonic one that the retry schedules
  // use.
  EXPECT_EQ(pending->sent_at_ns, static_cast<std::uint64_t>(clock.host().count()));

  // A reply for another number, then one for another session.
  Status mismatched = advance("heartbeat", [this](const Sent&) -> Result<Lease> { return reply_for(9); });
  EXPECT_EQ(mismatched.error(), kInvalidLease);
  Status foreign = advance("heartbeat", [this](const Sent& s) -> Result<Lease> {
    Lease other = reply_for(s.seq);
    other.session_id = codec::Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7").value();
    return other;
  });
  EXPECT_EQ(foreign.error(), kInvalidLease);
  // One entry only: when the repeated control is not confirmed, the call ends there and the new
  // heartbeat is not sent.
  EXPECT_EQ(sent, (std::vector<Sent>{{"heartbeat", 5, false}}));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->seq, 5u);
  // None of the three replies was accepted, so the lease keeps its last confirmed number.
  EXPECT_EQ(lease_value.control_seq, 4u);

  // The platform refusing the number is returned like any code; the record is sent again later.
  Status refused = advance("end", [](const Sent&) -> Result<Lease> { return Err(std::string("INVALID_SEQUENCE")); });
  EXPECT_EQ(refused.error(), "INVALID_SEQUENCE");
  // The recorded heartbeat goes first, without the gates because an end is wanted. Its refusal
  // stops the call before the end gets a number, so the record still names the heartbeat.
  EXPECT_EQ(sent, (std::vector<Sent>{{"heartbeat", 5, true}}));
  EXPECT_EQ(pending->kind, "heartbeat");
}

TEST_F(ControlSequenceTest, NothingIsSentPastTheLargestNumberOrToEndAnEndedSession) {
  const auto confirm = [this](const Sent& s) -> Result<Lease> { return reply_for(s.seq); };
  // One more would wrap round to 0. The call is refused before anything is recorded or sent, which
  // leaves no pending control behind.
  lease_value = reply_for(std::numeric_limits<std::uint64_t>::max());
  Status past = advance("heartbeat", confirm);
  EXPECT_EQ(past.error(), kInvalidSequence);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(pending.has_value());

  // An end for a lease already marked ended succeeds straight away, without using up number 9; the
  // heartbeat below gets it instead.
  lease_value = reply_for(8, "ended");
  Status ended = advance("end", confirm);
  EXPECT_TRUE(ended.ok());
  EXPECT_TRUE(sent.empty());
  // Other kinds are still sent; the platform decides.
  Status heartbeat = advance("heartbeat", [this](const Sent& s) -> Result<Lease> { return reply_for(s.seq, "ended"); });
  EXPECT_TRUE(heartbeat.ok());
  EXPECT_EQ(sent, (std::vector<Sent>{{"heartbeat", 9, false}}));
}

}  // namespace
}  // namespace kestro::voice
