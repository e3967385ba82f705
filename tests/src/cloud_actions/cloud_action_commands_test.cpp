/*
 * Runs the start, get and cancel commands against a fake platform and checks both their answers
 * and the number of requests they cost. A start registers in the context's action store, which
 * decides duplicates, the queue limit and local cancels, then submits and saves a finished result
 * under the data directory. Get returns that saved copy before it would ask the platform, and
 * cancel goes to the platform when no start of that id is running here. Tests that need a start
 * still in flight hold it on a rate limit wait and act once its timer is pending.
 */
#include "src/cloud_actions/cloud_action_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/async/task.h"
#include "src/cloud_actions/errors.h"
#include "src/cloud_actions/local_content.h"
#include "tests/src/cloud_actions/cloud_platform_fixture.h"
#include "tests/support/temp_folder.h"

namespace kestro::cloud_actions {
namespace {

using namespace std::chrono_literals;
using test_support::Reply;

class CloudActionCommands : public testing::CloudPlatformFixture {
 protected:
  using Started = Result<ActionSnapshot, ActionStartError>;

  CloudActionCommands() {
    context.platform.store = std::make_shared<platform::PlatformStoreCell>();
    context.platform.store->set(store);
    context.platform.data_directory = folder.path();
    context.actions = std::make_shared<CloudActionStore>();
  }

  static ActionRequest screen(codec::Uuid id, std::string text = "Question 1 on the screen") {
    ActionRequest made;
    made.id = id;
    made.kind = ActionKind::kScreen;
    made.text = std::move(text);
    return made;
  }
  // The result key is left out when there is none, which is how the running and failed snapshots
  // are built.
  static json::Value snapshot_json(codec::Uuid id, std::string_view status, std::optional<std::string> result) {
    json::Value snapshot{{"id", id.to_string()}, {"status", status}};
    if (result) snapshot["result"] = *result;
    return snapshot;
  }
  static ProgressSink ignore() {
    return [](const ActionProgress&) { return Status{}; };
  }
  std::string path(codec::Uuid id) const { return std::string(testing::kActionsRoute) + id.to_string(); }
  std::size_t submissions() const { return requests("POST", std::string(testing::kSubmitRoute)); }

  // The account is a parameter, apart from the signed-in owner(), so that a test can start under
  // the wrong one.
  Started start_now(ActionRequest request, codec::Uuid as) {
    return run(cloud_action_start(context, std::move(request), as, ignore()));
  }
  // Spawned on the runtime so the test can act while the start waits; its outcome comes from
  // joining the handle.
  async::JoinHandle<Started> start(ActionRequest request) {
    return async::spawn_joinable(runtime, cloud_action_start(context, std::move(request), owner(), ignore()));
  }
  // A failed ASSERT returns from this helper only, and the calling test goes on. In these tests
  // rejected is true when the start leaves no action behind for its request, and false when the id
  // does have one: already running, or completed but not saved.
  static void expect_error(const Started& started, std::string_view code, bool rejected) {
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), (ActionStartError{std::string(code), rejected}));
  }

  test_support::TempFolder folder;
  CloudActionsContext context;
  codec::Uuid id = codec::Uuid::v4();
};

TEST_F(CloudActionCommands, AFinishedStartIsSavedAndGetReturnsItWithoutThePlatform) {
  fake.script_action_start(snapshot_json(id, "completed", "Saved answer."));
  auto started = start_now(screen(id), owner());
  ASSERT_TRUE(started.ok()) << started.error().code;
  EXPECT_EQ(started->result, "Saved answer.");
  auto saved = local_snapshot(folder.path(), owner(), id);
  ASSERT_TRUE(saved.ok() && *saved);
  EXPECT_EQ(**saved, *started);

  // The platform now disagrees with the saved copy, so a get that asked it would come back failed
  // instead of equal to the start's snapshot.
  fake.set_action(id.to_string(), snapshot_json(id, "failed", std::nullopt));
  auto got = run(cloud_action_get(context, id, owner()));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, *started);
  EXPECT_EQ(requests("GET", path(id)), 0u);

  // Still only for the signed-in account.
  auto other = run(cloud_action_get(context, id, codec::Uuid::v4()));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), kAccountChanged);

  // Nothing saved: the platform's snapshot, recovered once when it lost the action; not saved.
  const codec::Uuid lost = codec::Uuid::v4();
  fake.set_recoverable_action(lost.to_string(), snapshot_json(lost, "running", std::nullopt));
  auto fetched = run(cloud_action_get(context, lost, owner()));
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ(fetched->status, ActionStatus::kRunning);
  EXPECT_EQ(requests("POST", path(lost) + "/recover"), 1u);
  // The first dereference opens the Result, so the check is on the optional inside: a running
  // snapshot must not be written as if it were the outcome.
  EXPECT_FALSE(*local_snapshot(folder.path(), owner(), lost));
}

TEST_F(CloudActionCommands, RefusedStartsSendNoActionAndRegisterNothing) {
  expect_error(start_now(screen(id), codec::Uuid::v4()), kAccountChanged, true);
  // Text of nothing but blanks counts as no text.
  expect_error(start_now(screen(id, " \t "), owner()), kInvalidBody, true);
  EXPECT_EQ(action_requests(), 0u);
  EXPECT_EQ(submissions(), 0u);

  // The refused id is free again.
  fake.script_action_start(snapshot_json(id, "completed", "Now."));
  auto again = start_now(screen(id), owner());
  ASSERT_TRUE(again.ok()) << again.error().code;

  // A request of a session kind needs its session.
  ActionRequest summary;
  summary.id = codec::Uuid::v4();
  summary.kind = ActionKind::kSummary;
  expect_error(start_now(summary, owner()), kInvalidBody, true);
}

TEST_F(CloudActionCommands, RunningStartsAreAdmittedOnceAndCancelledLocally) {
  // Two starts wait for a rate window: they are running here.
  fake.fail_next("POST", std::string(testing::kSubmitRoute), Reply::json(429, "{}"), 2);
  const codec::Uuid second = codec::Uuid::v4();
  auto first_run = start(screen(id));
  auto second_run = start(screen(second));
  // Both starts are registered and have had their 429 once two timers are pending. Without this
  // wait the checks below would race with the spawned starts.
  ASSERT_TRUE(timers->wait_for_pending(2));

  // The account is full at this point too, so this error shows that the id is checked before the
  // limit.
  expect_error(start_now(screen(id), owner()), kActionAlreadyRunning, false);
  expect_error(start_now(screen(codec::Uuid::v4()), owner()), kActionQueueFull, true);
  // Still the two submissions of the first starts: neither refusal reached the platform.
  EXPECT_EQ(submissions(), 2u);

  // Another account may not cancel it; its own account does at once, without the platform.
  auto foreign = run(cloud_action_cancel(context, id, codec::Uuid::v4()));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), kAccountChanged);
  auto cancelled = run(cloud_action_cancel(context, id, owner()));
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  // Pending with a null action means the local run was only signalled; how it ended is told by
  // that start's own result.
  EXPECT_EQ(json::write_compact(json::to_value(*cancelled)),
            R"({"id":")" + id.to_string() + R"(","pending":true,"action":null})");
  // The platform never accepted the submission, so there is nothing to cancel there: the start
  // ends as rejected, with no DELETE.
  expect_error(run(first_run.join()), kActionCancelled, true);
  EXPECT_EQ(action_requests(), 0u);

  // Ends the second start as well, so that joining it does not wait on a timer nobody moves.
  ASSERT_TRUE(*context.actions->cancel(second, owner()));
  expect_error(run(second_run.join()), kActionCancelled, true);
}

TEST_F(CloudActionCommands, CancelOfAnActionNotRunningHereAsksThePlatform) {
  fake.set_action(id.to_string(), snapshot_json(id, "running", std::nullopt));
  auto cancelled = run(cloud_action_cancel(context, id, owner()));
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  // Here the platform's answer is already known, so pending is false and the action is included.
  // Its absent fields are written as null, not dropped.
  EXPECT_EQ(json::write_compact(json::to_value(*cancelled)),
            R"({"id":")" + id.to_string() + R"(","pending":false,"action":{"id":")" + id.to_string() +
                R"(","status":"cancelled","result":null,"error_code":null,"source":null,"expires_at":null}})");
  EXPECT_EQ(requests("DELETE", path(id)), 1u);

  auto other = run(cloud_action_cancel(context, id, codec::Uuid::v4()));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), kAccountChanged);
  // The count stays at one: the wrong account is refused before a second DELETE goes out.
  EXPECT_EQ(requests("DELETE", path(id)), 1u);
}

TEST_F(CloudActionCommands, AnUnsavedResultLeavesTheActionToBeFetched) {
  // A plain file where the folder belongs makes the save fail after the platform has completed the
  // action.
  test_support::write_text(folder.path() / "cloud-actions", "not a folder");
  fake.script_action_start(snapshot_json(id, "completed", "Kept on the platform."));
  // Not rejected, because the action exists and its result can still be fetched by id.
  expect_error(start_now(screen(id), owner()), kActionStorageUnavailable, false);

  std::filesystem::remove(folder.path() / "cloud-actions");
  auto got = run(cloud_action_get(context, id, owner()));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->result, "Kept on the platform.");
  // One GET shows the answer came from the platform, since the failed save left no local copy.
  EXPECT_EQ(requests("GET", path(id)), 1u);
}

}  // namespace
}  // namespace kestro::cloud_actions
