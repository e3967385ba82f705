/*
 * Checks how an action's snapshot is fetched and how an action is cancelled over HTTP, and first
 * that the fake platform itself plays back what was scripted. The two table tests work alike: a
 * new `id` is assigned, `arrange` prepares the fake for it, one call is made, and then both the
 * outcome and the number of requests per route are compared. That order matters, since the lambdas
 * and the path helpers read `id` when they are called. The last test moves the timers by hand to
 * reach the time limits without waiting.
 */
#include "src/cloud_actions/remote_actions.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "src/cloud_actions/errors.h"
#include "tests/src/cloud_actions/cloud_platform_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_account_platform.h"

namespace kestro::cloud_actions {
namespace {

using namespace std::chrono_literals;
using test_support::Reply;

class RemoteActions : public testing::CloudPlatformFixture {
 protected:
  // Keeps status and result in step: a result is present for "completed" and absent for the other
  // statuses. Cases that need an inconsistent snapshot change the returned value afterwards.
  json::Value snapshot_json(const codec::Uuid& of, const std::string& status) const {
    json::Value snapshot{{"id", of.to_string()}, {"status", status}, {"expires_at", at(1h)}};
    if (status == "completed") snapshot["result"] = "answer";
    return snapshot;
  }
  // Follows the current `id`. As request counts are looked up by this path, a new `id` also starts
  // the counts from zero.
  std::string path() const { return std::string(testing::kActionsRoute) + id.to_string(); }
  std::string recover_path() const { return path() + "/recover"; }

  codec::Uuid id = codec::Uuid::v4();
};

// Scripted starts are used up in the order they were added: the first POST gets the JSON snapshot,
// the second the event stream, and a third finds nothing left.
TEST_F(RemoteActions, TheFakeStartsScriptedActionsAsJsonOrAsAnEventStream) {
  const json::Value running = snapshot_json(id, "running");
  const codec::Uuid second = codec::Uuid::v4();
  const json::Value done = snapshot_json(second, "completed");
  fake.script_action_start(running);
  // The data of the last event is a whole snapshot, and that is what the fake reports for the
  // second action afterwards, not the "running" one from the first event.
  fake.script_action_events({{"action", running}, {"delta", {{"text", "ans"}}}, {"completed", done}});

  auto json_start = run(platform::json_request(transport(), "POST", "ai/actions", json::Value{{"kind", "text"}}));
  ASSERT_TRUE(json_start.ok()) << json_start.error();
  EXPECT_EQ(*json_start, running);

  auto streamed = run(platform::send(transport(), "POST", "ai/actions", json::Value{{"kind", "text"}}));
  ASSERT_TRUE(streamed.ok()) << streamed.error();
  auto text = run(platform::read_body(std::move(streamed).value()));
  ASSERT_TRUE(text.ok()) << text.error();
  // Compared character by character: events come in scripted order, the data is compact JSON on
  // one line, and a blank line closes each event.
  EXPECT_EQ(*text, "event: action\ndata: " + json::write_compact(running) + "\n\nevent: delta\ndata: {\"text\":\"ans\"}\n\n" +
                       "event: completed\ndata: " + json::write_compact(done) + "\n\n");
  // Each start's snapshot is the platform's from then on; nothing is scripted any more.
  EXPECT_EQ(fake.action(id.to_string()), running);
  EXPECT_EQ(fake.action(second.to_string()), done);
  auto unscripted = run(platform::json_request(transport(), "POST", "ai/actions", json::Value::object()));
  ASSERT_FALSE(unscripted.ok());
  EXPECT_EQ(unscripted.error(), "ACTION_START_UNSCRIPTED");
}

// A POST to the recover route is expected only after the platform has said it does not know the
// action. Other errors and invalid snapshots end the call without one, so a broken reply is not
// taken for a missing action.
TEST_F(RemoteActions, SnapshotRecoversOnlyAnActionThePlatformDoesNotKnow) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<std::string_view> status_or;  // the snapshot's status, or
    std::optional<std::string_view> error;      // the error
    // How many POSTs to the recover route the case must cause: 1 if the GET finds no action, else
    // 0.
    std::size_t recovers;
  };
  const codec::Uuid other = codec::Uuid::v4();
  // The lambdas capture by reference and run later, inside the loop, so they see the `id` assigned
  // for their own case and not the one that was current here.
  const Case cases[] = {
      {"known", [&] { fake.set_action(id.to_string(), snapshot_json(id, "running")); }, "running", std::nullopt, 0},
      {"not known, recoverable",
       [&] { fake.set_recoverable_action(id.to_string(), snapshot_json(id, "completed")); }, "completed", std::nullopt,
       1},
      {"not known, not recoverable", [] {}, std::nullopt, kActionNotFound, 1},
      {"another error",
       [&] { fake.fail_next("GET", path(), Reply::json(503, R"({"error":{"code":"SERVICE_UNAVAILABLE"}})")); },
       std::nullopt, "SERVICE_UNAVAILABLE", 0},
      {"about another action", [&] { fake.set_action(id.to_string(), snapshot_json(other, "running")); }, std::nullopt,
       kInvalidPlatformResponse, 0},
      {"recovered as another action",
       [&] { fake.set_recoverable_action(id.to_string(), snapshot_json(other, "completed")); }, std::nullopt,
       kInvalidPlatformResponse, 1},
      {"inconsistent",
       [&] {
         auto failed = snapshot_json(id, "failed");
         // A result on a failed action contradicts its status, so the reply is turned down
         // although both fields are well formed.
         failed["result"] = "r";
         fake.set_action(id.to_string(), failed);
       },
       std::nullopt, kInvalidPlatformResponse, 0},
      {"not a snapshot", [&] { fake.fail_next("GET", path(), Reply::json(200, R"({"id":1})")); }, std::nullopt,
       kInvalidPlatformResponse, 0},
      {"completed and expired",
       [&] {
         // A completed snapshot normally has a result. This one has none but gives RESULT_EXPIRED
         // as the reason, and is therefore accepted with its status unchanged.
         json::Value expired{{"id", id.to_string()}, {"status", "completed"}, {"error_code", "RESULT_EXPIRED"}};
         fake.set_action(id.to_string(), expired);
       },
       "completed", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    // Without a new `id`, snapshots set by an earlier case would still be found and the counts
    // below would add up across cases.
    id = codec::Uuid::v4();
    c.arrange();
    auto fetched = run(snapshot_within(transport(), id, std::nullopt));
    // A case fills either `error` or `status_or`. The else branch opens `status_or` without a
    // check, so a new case must set one of them.
    if (c.error) {
      ASSERT_FALSE(fetched.ok()) << c.what;
      EXPECT_EQ(fetched.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(fetched.ok()) << c.what << ": " << fetched.error();
      EXPECT_EQ(json::to_value(fetched->status), *c.status_or) << c.what;
      EXPECT_EQ(fetched->id, id) << c.what;
    }
    // One GET in all cases: after a successful recovery the recovered snapshot is used directly,
    // without fetching it again.
    EXPECT_EQ(requests("GET", path()), 1u) << c.what;
    EXPECT_EQ(requests("POST", recover_path()), c.recovers) << c.what;
  }
}

// A cancellation reply names the action, its status and usually a snapshot, and these must agree
// with each other and with the requested id. A missing snapshot is fetched instead; a
// contradictory one is an error and is not fetched anew.
TEST_F(RemoteActions, CancellationRepliesAreCheckedAgainstTheAction) {
  const codec::Uuid other = codec::Uuid::v4();
  // Replaces the fake's own answer to the next DELETE. The path is taken when the lambda runs, so
  // it has to be called from `arrange`, after the new `id` is set.
  auto reply_with = [&](json::Value reply) {
    fake.fail_next("DELETE", path(), Reply::json(200, json::write_compact(reply)));
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<std::string_view> status_or;
    std::optional<std::string_view> error;
    // Expected GETs for the snapshot: 1 where the reply leaves it out or has null, else 0.
    std::size_t fetches;
  };
  const Case cases[] = {
      {"running action cancelled", [&] { fake.set_action(id.to_string(), snapshot_json(id, "running")); }, "cancelled",
       std::nullopt, 0},
      {"already completed", [&] { fake.set_action(id.to_string(), snapshot_json(id, "completed")); }, "completed",
       std::nullopt, 0},
      {"without a snapshot: fetched",
       [&] {
         // The DELETE reply is scripted, so the snapshot has to be stored separately for the GET
         // that follows to find it.
         fake.set_action(id.to_string(), snapshot_json(id, "cancelled"));
         reply_with({{"id", id.to_string()}, {"status", "cancelled"}});
       },
       "cancelled", std::nullopt, 1},
      {"null snapshot, array form: fetched",
       [&] {
         fake.set_action(id.to_string(), snapshot_json(id, "cancelled"));
         // The same reply by position: id, status, snapshot. The null in third place counts as no
         // snapshot, so this case also ends with one GET.
         reply_with(json::Value::array({id.to_string(), "cancelled", nullptr}));
       },
       "cancelled", std::nullopt, 1},
      {"status disagrees with the snapshot",
       [&] { reply_with({{"id", id.to_string()}, {"status", "cancelled"}, {"snapshot", snapshot_json(id, "running")}}); },
       std::nullopt, kInvalidPlatformResponse, 0},
      {"about another action",
       [&] { reply_with({{"id", other.to_string()}, {"status", "cancelled"}, {"snapshot", snapshot_json(id, "cancelled")}}); },
       std::nullopt, kInvalidPlatformResponse, 0},
      {"snapshot of another action",
       [&] { reply_with({{"id", id.to_string()}, {"status", "cancelled"}, {"snapshot", snapshot_json(other, "cancelled")}}); },
       std::nullopt, kInvalidPlatformResponse, 0},
      {"unknown keys skipped",
       [&] {
         // The keys are in another order here and "reason" is not one the reader knows; neither
         // may matter.
         reply_with({{"status", "cancelled"}, {"reason", "user"}, {"id", id.to_string()},
                     {"snapshot", snapshot_json(id, "cancelled")}});
       },
       "cancelled", std::nullopt, 0},
      {"not a cancellation", [&] { reply_with({{"id", id.to_string()}}); }, std::nullopt, kInvalidPlatformResponse, 0},
      {"platform error", [] {}, std::nullopt, kActionNotFound, 0},
  };
  for (const Case& c : cases) {
    id = codec::Uuid::v4();
    c.arrange();
    auto cancelled = run(cancel_remote(transport(), id));
    if (c.error) {
      ASSERT_FALSE(cancelled.ok()) << c.what;
      EXPECT_EQ(cancelled.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(cancelled.ok()) << c.what << ": " << cancelled.error();
      // The status is the one the platform reports, which need not be "cancelled": an action that
      // had already completed comes back as "completed" and still counts as success.
      EXPECT_EQ(json::to_value(cancelled->status), *c.status_or) << c.what;
    }
    EXPECT_EQ(requests("DELETE", path()), 1u) << c.what;
    EXPECT_EQ(requests("GET", path()), c.fetches) << c.what;
    // Unlike fetching, cancelling does not try to recover an unknown action, so the last case ends
    // with `kActionNotFound` and no POST.
    EXPECT_EQ(requests("POST", recover_path()), 0u) << c.what;
  }
}

// The DELETE and the follow-up GET are stalled in turn, to show that each has its own limit of
// five seconds and that running into it is reported as a network failure.
TEST_F(RemoteActions, ACancellationUnansweredForFiveSecondsFails) {
  Reply stalled = Reply::json(200, "{}");
  stalled.head_delay = 600s;  // cut short when the server stops
  // `stalled` is copied here, not moved, because the second half uses it again for the GET.
  fake.fail_next("DELETE", path(), stalled);
  auto cancelling = async::spawn_joinable(runtime, cancel_remote(transport(), id));
  // The limit's timer is set before the request goes out: the clock moves only once the platform
  // holds the request, or the stalled reply would be left for the next one.
  ASSERT_TRUE(test_support::eventually([&] { return requests("DELETE", path()) == 1; }));
  ASSERT_TRUE(timers->wait_for_pending(1));
  // The deadline is checked before the clock moves; otherwise a shorter limit would also pass,
  // since advancing by five seconds would reach it as well.
  EXPECT_EQ(timers->next_due(), timers->now() + 5s);
  timers->advance(5s);
  auto cancelled = run(cancelling.join());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), kNetworkUnavailable);

  // The snapshot fetched after a reply without one has five seconds of its own.
  fake.fail_next("DELETE", path(), Reply::json(200, json::write_compact(json::Value{{"id", id.to_string()},
                                                                                     {"status", "cancelled"}})));
  fake.fail_next("GET", path(), stalled);
  auto fetching = async::spawn_joinable(runtime, cancel_remote(transport(), id));
  // `id` is unchanged, but the first half made no GET, so a count of 1 means that the DELETE has
  // been answered and the second request has arrived.
  ASSERT_TRUE(test_support::eventually([&] { return requests("GET", path()) == 1; }));
  ASSERT_TRUE(timers->wait_for_pending(1));
  // The clock already stands five seconds later than at the start. Measuring from the present
  // `now()` shows that the limit begins anew for this request.
  EXPECT_EQ(timers->next_due(), timers->now() + 5s);
  timers->advance(5s);
  auto fetched = run(fetching.join());
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error(), kNetworkUnavailable);
}

}  // namespace
}  // namespace kestro::cloud_actions
