/*
 * Tests the registry of running actions, the check of a token's account, and the wait that brings
 * a running action to its end. Beginning an action yields a guard that holds its id and one place
 * in its account's class until it is destroyed; a cancel only raises the signal that the guard's
 * receivers watch. settle takes such a receiver and polls the platform until the snapshot is
 * final, the action expires or the signal is raised. The registry tests need no platform, while
 * the settle tests move the timers by hand so that each wait has an exact length.
 */
#include "src/cloud_actions/cloud_action_store.h"

#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/errors.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "src/cloud_actions/errors.h"
#include "tests/src/cloud_actions/cloud_platform_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_account_platform.h"

namespace kestro::cloud_actions {
namespace {

using namespace std::chrono_literals;

codec::Uuid uuid() { return codec::Uuid::v4(); }

// Screen, summary, text and document actions share one class; live answer, question detection and
// context compression share the other. Each account has two places in each class.
TEST(CloudActionStore, AdmitsTwoRunningActionsPerAccountAndClass) {
  CloudActionStore store;
  const auto ada = uuid();
  const auto bob = uuid();
  auto first = store.begin(uuid(), ada, ActionKind::kScreen);
  auto second = store.begin(uuid(), ada, ActionKind::kSummary);
  ASSERT_TRUE(first.ok() && second.ok());

  struct Case {
    const char* what;
    codec::Uuid owner;
    ActionKind kind;
    std::optional<std::string_view> refused;
  };
  // The rows build on each other. The two screen and summary guards above fill ada's first class,
  // so text and document are refused; live answer and detection then fill the second, so
  // compression is refused. Bob starts from zero and gets in.
  const Case cases[] = {
      {"third of the class", ada, ActionKind::kText, kActionQueueFull},
      {"third of the class, document", ada, ActionKind::kDocument, kActionQueueFull},
      {"the other class: live answer", ada, ActionKind::kLiveAnswer, std::nullopt},
      {"the other class: detection", ada, ActionKind::kQuestionDetection, std::nullopt},
      {"the other class, third", ada, ActionKind::kContextCompression, kActionQueueFull},
      {"another account", bob, ActionKind::kScreen, std::nullopt},
  };
  // Keeps the admitted guards alive through the loop. Were they dropped after each row, the third
  // action of the other class would find a free place.
  std::vector<ActiveAction> held;
  for (const Case& c : cases) {
    auto begun = store.begin(uuid(), c.owner, c.kind);
    if (c.refused) {
      ASSERT_FALSE(begun.ok()) << c.what;
      EXPECT_EQ(begun.error(), *c.refused) << c.what;
    } else {
      ASSERT_TRUE(begun.ok()) << c.what << ": " << begun.error();
      held.push_back(std::move(begun).value());
    }
  }

  { auto dropped = std::move(first).value(); }
  // With the first guard gone, ada's class falls from two to one, and the new action fits.
  EXPECT_TRUE(store.begin(uuid(), ada, ActionKind::kText).ok()) << "a dropped guard frees its place";
}

TEST(CloudActionStore, AnIdRunsOnceWhateverItsAccount) {
  CloudActionStore store;
  const auto id = uuid();
  auto running = store.begin(id, uuid(), ActionKind::kScreen);
  ASSERT_TRUE(running.ok());
  // Both the account and the class differ from the running action, so only the id can be the
  // reason for the refusal.
  auto again = store.begin(id, uuid(), ActionKind::kLiveAnswer);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kActionAlreadyRunning);

  // A guard moved elsewhere still holds the id; the one moved from holds nothing.
  ActiveAction moved = std::move(running).value();
  ActiveAction target = std::move(moved);
  EXPECT_FALSE(store.begin(id, uuid(), ActionKind::kScreen).ok());
  { ActiveAction gone = std::move(target); }
  // Three emptied guards (running, moved and target) are still in scope; the id was freed by the
  // destruction of the one that held it last.
  EXPECT_TRUE(store.begin(id, uuid(), ActionKind::kScreen).ok());
}

TEST(CloudActionStore, CancelSignalsOnlyTheOwnersRunningAction) {
  CloudActionStore store;
  const auto ada = uuid();
  const auto id = uuid();
  auto begun = store.begin(id, ada, ActionKind::kScreen);
  ASSERT_TRUE(begun.ok());
  const ActiveAction& action = *begun;

  // An id that is not running is no error but a plain false, which keeps it apart from an action
  // of another account.
  auto absent = store.cancel(uuid(), ada);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(*absent);

  auto foreign = store.cancel(id, uuid());
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), kAccountChanged);
  EXPECT_FALSE(action.cancel_requested()) << "another account's cancel leaves the signal";

  auto own = store.cancel(id, ada);
  ASSERT_TRUE(own.ok());
  EXPECT_TRUE(*own);
  EXPECT_TRUE(action.cancel_requested());
  auto receiver = action.cancel_receiver();
  // Marks the first cancel as seen, so that has_changed can turn true only through the second one.
  receiver.borrow_and_update();
  ASSERT_TRUE(store.cancel(id, ada).ok());
  EXPECT_TRUE(receiver.has_changed()) << "a repeated cancel wakes the receivers again";
}

TEST(CloudActionStore, CancelAllSignalsEveryAccountAndUnregistersNothing) {
  CloudActionStore store;
  EXPECT_TRUE(store.cancel_all().ok()) << "nothing running";
  const auto id = uuid();
  auto first = store.begin(id, uuid(), ActionKind::kScreen);
  auto second = store.begin(uuid(), uuid(), ActionKind::kQuestionDetection);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(store.cancel_all().ok());
  EXPECT_TRUE(first->cancel_requested());
  EXPECT_TRUE(second->cancel_requested());
  // The signalled action still occupies its id: only the end of its guard frees it, not the
  // cancel.
  auto again = store.begin(id, uuid(), ActionKind::kScreen);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kActionAlreadyRunning);
  { auto dropped = std::move(first).value(); }
  EXPECT_TRUE(store.begin(id, uuid(), ActionKind::kScreen).ok());
}

// The receiver is taken by value so that it lives in the coroutine's frame; the caller passes a
// temporary that is gone before the spawned wait ends.
asio::awaitable<Status> next_change(async::WatchReceiver<bool> receiver) {
  auto changed = receiver.changed();
  co_return co_await std::move(changed);
}

TEST(CloudActionStore, DroppingTheGuardClosesTheSignalForItsWaiters) {
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2}};
  CloudActionStore store;
  auto begun = store.begin(uuid(), uuid(), ActionKind::kScreen);
  ASSERT_TRUE(begun.ok());
  // Nothing orders the spawn against the drop below, so the waiter must end with the same error
  // whether it was already waiting or came late.
  auto waiter = async::spawn_joinable(runtime, next_change(begun->cancel_receiver()));
  { auto dropped = std::move(begun).value(); }
  // The bound only keeps a lost wake-up from hanging the test.
  const Status woken = async::block_on(runtime, waiter.join(), 120s);
  ASSERT_FALSE(woken.ok());
  EXPECT_EQ(woken.error(), async::errors::kChannelClosed);
}

TEST(CloudActionStore, ConcurrentBeginsAdmitExactlyTheLimit) {
  CloudActionStore store;
  const auto ada = uuid();
  const auto shared_id = uuid();
  constexpr int kThreads = 8;
  // Lets the eight threads go together, so that their begins overlap.
  std::latch start(kThreads);
  // Each thread writes only its own slot, which needs no lock. The slots also keep the admitted
  // guards alive, so no place is freed and taken again before the count.
  std::vector<std::optional<Result<ActiveAction>>> distinct(kThreads);
  std::vector<std::optional<Result<ActiveAction>>> same(kThreads);
  {
    // Leaving this scope joins the threads, so the slots are complete before they are read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // New ids under one account and class: only the limit of two can refuse these.
        distinct[i].emplace(store.begin(uuid(), ada, ActionKind::kScreen));
        // One id under a new account each time: only the id can refuse these, never the limit.
        same[i].emplace(store.begin(shared_id, uuid(), ActionKind::kLiveAnswer));
      });
    }
  }
  int admitted = 0;
  int once = 0;
  for (int i = 0; i < kThreads; ++i) {
    if (distinct[i]->ok()) ++admitted;
    else EXPECT_EQ(distinct[i]->error(), kActionQueueFull);
    if (same[i]->ok()) ++once;
    else EXPECT_EQ(same[i]->error(), kActionAlreadyRunning);
  }
  // Of eight begins each, two and six refused on the limit, one and seven refused on the shared
  // id.
  EXPECT_EQ(admitted, 2);
  EXPECT_EQ(once, 1);
}

class VerifyOwner : public testing::CloudPlatformFixture {};

// The account is read from the token's subject and compared as a UUID, so the braced spelling
// matches too. A readable UUID of someone else means the account changed; a subject or token that
// cannot be read means sign-in is required.
TEST_F(VerifyOwner, ComparesTheTokensAccount) {
  using test_support::FakeAccountPlatform;
  const auto ada = uuid();
  const platform::PlatformTransport signed_in = transport();
  struct Case {
    const char* what;
    std::string token;
    std::optional<std::string_view> refused;
  };
  const Case cases[] = {
      {"the owner", FakeAccountPlatform::make_token(ada.to_string(), "s", 4'000'000'000), std::nullopt},
      {"the owner, braced", FakeAccountPlatform::make_token("{" + ada.to_string() + "}", "s", 4'000'000'000),
       std::nullopt},
      {"another account", FakeAccountPlatform::make_token(uuid().to_string(), "s", 4'000'000'000), kAccountChanged},
      {"subject not a UUID", FakeAccountPlatform::make_token("ada", "s", 4'000'000'000), kAuthRequired},
      {"not a token", "opaque", kAuthRequired},
  };
  for (const Case& c : cases) {
    // Only the token differs from the signed-in transport, so the outcome of each row rests on it
    // alone.
    platform::PlatformTransport made = signed_in;
    made.access_token = c.token;
    const Status verified = verify_owner(made, ada);
    EXPECT_EQ(verified.ok(), !c.refused) << c.what;
    if (c.refused && !verified.ok()) {
      EXPECT_EQ(verified.error(), *c.refused) << c.what;
    }
  }
}

// settle against the fake platform, on timers moved by hand.
class Settle : public testing::CloudPlatformFixture {
 protected:
  // The expiry is an offset from the fixture's clock, so -1ms has just passed; without a value the
  // key is left out.
  json::Value snapshot_json(const std::string& status, std::optional<std::chrono::milliseconds> expires) const {
    json::Value snapshot{{"id", id.to_string()}, {"status", status}};
    if (status == "completed") snapshot["result"] = "answer";
    if (expires) snapshot["expires_at"] = at(*expires);
    return snapshot;
  }
  // Parsed from the same JSON the fake serves, so the starting snapshot and the platform's copy
  // cannot drift apart. The status must be one the parser knows, as the result is opened
  // unchecked.
  ActionSnapshot snapshot(const std::string& status, std::optional<std::chrono::milliseconds> expires) const {
    return *json::from_value<ActionSnapshot>(snapshot_json(status, expires));
  }
  // The action has to outlive the wait: dropping its guard would close the signal that settle
  // listens to.
  async::JoinHandle<Result<ActionSnapshot>> start(ActionSnapshot from, const ActiveAction& action) {
    return async::spawn_joinable(runtime, settle(transport(), owner(), std::move(from), action.cancel_receiver(),
                                                 1s, clock));
  }
  Result<ActionSnapshot> join(async::JoinHandle<Result<ActionSnapshot>>& handle) { return run(handle.join()); }
  std::string path() const { return std::string(testing::kActionsRoute) + id.to_string(); }

  codec::Uuid id = codec::Uuid::v4();
  CloudActionStore actions;
};

TEST_F(Settle, FinalOrUnwaitableSnapshotsEndWithoutARequest) {
  struct Case {
    const char* what;
    ActionSnapshot from;
    std::optional<std::string_view> refused;
  };
  // An expiry of exactly now counts as expired, since no time is left to wait. A running snapshot
  // without any expiry gives the wait no end and is refused as an invalid response.
  const Case cases[] = {
      {"completed", snapshot("completed", std::nullopt), std::nullopt},
      {"cancelled", snapshot("cancelled", std::nullopt), std::nullopt},
      {"running, expired", snapshot("running", -1ms), kCloudActionPending},
      {"running, expiring now", snapshot("running", 0ms), kCloudActionPending},
      {"running, no expiry", snapshot("running", std::nullopt), kInvalidPlatformResponse},
  };
  auto action = *actions.begin(id, owner(), ActionKind::kLiveAnswer);
  for (const Case& c : cases) {
    // No timer is moved in this test, so a row that started to wait would never get its answer.
    auto settled = run(settle(transport(), owner(), c.from, action.cancel_receiver(), 1s, clock));
    if (c.refused) {
      ASSERT_FALSE(settled.ok()) << c.what;
      EXPECT_EQ(settled.error(), *c.refused) << c.what;
    } else {
      ASSERT_TRUE(settled.ok()) << c.what << ": " << settled.error();
      EXPECT_EQ(*settled, c.from) << c.what;
    }
  }
  EXPECT_EQ(action_requests(), 0u);

  // A sign-out or another sign-in since the transport was made.
  platform::PlatformTransport stale = transport();
  // The completed snapshot was accepted above, so the refusal comes from the generation alone.
  stale.generation += 1;
  auto after = run(settle(stale, owner(), snapshot("completed", std::nullopt), action.cancel_receiver(), 1s, clock));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), kAuthRequired);
}

TEST_F(Settle, PollsEveryIntervalUntilTheSnapshotIsFinal) {
  auto action = *actions.begin(id, owner(), ActionKind::kLiveAnswer);
  fake.set_action(id.to_string(), snapshot_json("running", 1h));
  auto settling = start(snapshot("running", 1h), action);

  ASSERT_TRUE(timers->wait_for_pending(1));
  // The first fetch comes a full interval after the start, not at once.
  EXPECT_EQ(timers->next_due(), timers->now() + 1s);
  timers->advance(1s);
  ASSERT_TRUE(test_support::eventually([&] { return requests("GET", path()) == 1; }));
  // A new pending timer means the first reply has been handled. Only then may the fake's action
  // change, or the first fetch could already read completed and the second would never be sent.
  ASSERT_TRUE(timers->wait_for_pending(1)) << "still running: another round";
  fake.set_action(id.to_string(), snapshot_json("completed", 1h));
  timers->advance(1s);

  auto settled = join(settling);
  ASSERT_TRUE(settled.ok()) << settled.error();
  EXPECT_EQ(settled->status, ActionStatus::kCompleted);
  EXPECT_EQ(requests("GET", path()), 2u);
  // Counts action requests of every sort, so nothing but the two fetches went out.
  EXPECT_EQ(action_requests(), 2u);
}

TEST_F(Settle, WaitsNoLongerThanTheActionIsKept) {
  auto action = *actions.begin(id, owner(), ActionKind::kLiveAnswer);
  fake.set_action(id.to_string(), snapshot_json("running", 400ms));
  auto settling = start(snapshot("running", 400ms), action);
  ASSERT_TRUE(timers->wait_for_pending(1));
  // The wait is the shorter of the interval and the time left: 400ms here, not 1s.
  EXPECT_EQ(timers->next_due(), timers->now() + 400ms);
  timers->advance(400ms);
  auto settled = join(settling);
  ASSERT_FALSE(settled.ok());
  EXPECT_EQ(settled.error(), kCloudActionPending);
  // One last fetch is made when the time is up, in case the action finished meanwhile; it is still
  // running, so the result is pending.
  EXPECT_EQ(requests("GET", path()), 1u);
}

TEST_F(Settle, ACancelEndsTheWaitWithOneRemoteCancellation) {
  auto action = *actions.begin(id, owner(), ActionKind::kLiveAnswer);
  fake.set_action(id.to_string(), snapshot_json("running", 1h));
  auto settling = start(snapshot("running", 1h), action);
  ASSERT_TRUE(timers->wait_for_pending(1));
  // The timers stay where they are, so only the signal can wake the wait.
  ASSERT_TRUE(*actions.cancel(id, owner()));

  auto settled = join(settling);
  ASSERT_TRUE(settled.ok()) << settled.error();
  // The final status is taken from the answer to the DELETE, which is why no fetch has to follow.
  EXPECT_EQ(settled->status, ActionStatus::kCancelled);
  EXPECT_EQ(requests("DELETE", path()), 1u);
  EXPECT_EQ(action_requests(), 1u) << "no fetch after the cancellation";

  // Asked before settle starts, and answered with a snapshot that is still running: returned as is.
  json::Value reply{{"id", id.to_string()}, {"status", "running"}, {"snapshot", snapshot_json("running", 1h)}};
  // The scripted reply is a success despite the helper's name: it replaces the fake's own answer
  // for the next DELETE.
  fake.fail_next("DELETE", path(), test_support::Reply::json(200, json::write_compact(reply)));
  // The signal was raised before this receiver was made, so settle has to look at its current
  // value and not only wait for a change.
  auto early = run(settle(transport(), owner(), snapshot("running", 1h), action.cancel_receiver(), 1s, clock));
  ASSERT_TRUE(early.ok()) << early.error();
  EXPECT_EQ(early->status, ActionStatus::kRunning);
  EXPECT_EQ(requests("DELETE", path()), 2u);
}

}  // namespace
}  // namespace kestro::cloud_actions
