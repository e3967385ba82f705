/*
 * Checks how the component shuts down: a stop signals the running actions, waits for their guards
 * to go, and refuses whatever begins afterwards. The wait is bounded on the runtime's timers, and
 * actions that outlast it are reported in the log. Starts run with the component's own context, so
 * they register in the same store that the stop watches.
 */
#include "src/cloud_actions/cloud_actions_component.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "src/commands/errors.h"
#include "tests/src/cloud_actions/cloud_platform_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace kestro::cloud_actions {
namespace {

using namespace std::chrono_literals;
using test_support::Part;
using test_support::Reply;
using test_support::stream_event;

class CloudActionsStop : public testing::CloudPlatformFixture {
 protected:
  using Started = Result<ActionSnapshot, ActionStartError>;

  // The ports are attached before a test asks the component for its context, which the starts need
  // to reach the platform and the data directory.
  CloudActionsStop() {
    CloudActionsPorts ports;
    ports.platform.store = std::make_shared<platform::PlatformStoreCell>();
    ports.platform.store->set(store);
    ports.platform.data_directory = folder.path();
    component.attach(std::move(ports));
  }

  ActionRequest screen(codec::Uuid action) const {
    ActionRequest made;
    made.id = action;
    made.kind = ActionKind::kScreen;
    made.text = "Question 3 on the screen";
    return made;
  }
  json::Value snapshot_json(std::string_view status) const { return {{"id", id.to_string()}, {"status", status}}; }
  // The sink is called from the runtime's threads while the test polls the count, hence the lock
  // on both sides.
  ProgressSink sink() {
    return [this](const ActionProgress&) {
      std::lock_guard lock(mutex);
      ++messages;
      return Status{};
    };
  }
  std::size_t received() {
    std::lock_guard lock(mutex);
    return messages;
  }

  test_support::TempFolder folder;
  CloudActionsComponent component{runtime};
  codec::Uuid id = codec::Uuid::v4();
  std::mutex mutex;
  std::size_t messages = 0;
};

TEST_F(CloudActionsStop, AnActionMidStreamIsCancelledAndWaitedForAndLaterStartsAreRefused) {
  // The fake must know the action as running, so that the DELETE sent by the stop has something to
  // cancel.
  fake.set_action(id.to_string(), snapshot_json("running"));
  // The stream stalls after its first delta: only the stop ends the action.
  fake.fail_next("POST", std::string(testing::kSubmitRoute),
                 Reply::event_stream({Part{0ms, stream_event("action", snapshot_json("running")) +
                                                    stream_event("delta", {{"text", "Half"}})},
                                      Part{10min, stream_event("delta", {{"text", " never"}})}}));
  auto running = async::spawn_joinable(runtime, cloud_action_start(component.context(), screen(id), owner(), sink()));
  // One message shows that the stream is being read; the next part is ten minutes away, so the
  // count stays at one.
  ASSERT_TRUE(test_support::eventually([&] { return received() == 1; }));
  ASSERT_EQ(component.store()->running(), 1u);

  component.stop(CloudActionsComponent::kExitBound);
  // Already zero when stop returns: it waited for the start to release its guard, not just for the
  // signal.
  EXPECT_EQ(component.store()->running(), 0u);
  const Started done = run(running.join());
  // Cancelled after the platform had accepted it, the action ends as a normal snapshot with the
  // cancelled status, not as a start error.
  ASSERT_TRUE(done.ok()) << done.error().code;
  EXPECT_EQ(done->status, ActionStatus::kCancelled);
  EXPECT_EQ(requests("DELETE", std::string(testing::kActionsRoute) + id.to_string()), 1u);

  const Started later = run(cloud_action_start(component.context(), screen(codec::Uuid::v4()), owner(), sink()));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().code, app::kApplicationExiting);
}

TEST_F(CloudActionsStop, AStopWithNothingRunningReturnsAtOnce) {
  // No timer is moved here, so a stop that waited for its bound would not return.
  component.stop(CloudActionsComponent::kExitBound);
  EXPECT_EQ(component.store()->running(), 0u);
  auto refused = component.store()->begin(id, owner(), ActionKind::kText);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), app::kApplicationExiting);
}

TEST_F(CloudActionsStop, AnActionThatOutlivesTheBoundIsLoggedOnceTheRuntimesTimersPassIt) {
  // The guard is held here: only the bound, on the runtime's driven timers, ends the stop's wait.
  auto held = component.store()->begin(id, owner(), ActionKind::kText);
  ASSERT_TRUE(held.ok()) << held.error();
  // Other timers may be pending already; the stop's bound is the one added to this count.
  const std::size_t pending = timers->pending();
  // The stop blocks its caller, so it needs its own thread while this one moves the timers.
  std::thread stopping([&] { component.stop(CloudActionsComponent::kExitBound); });
  EXPECT_TRUE(timers->wait_for_pending(pending + 1));
  // The signal is raised before the wait begins, so it is visible once the bound is pending.
  EXPECT_TRUE(held->cancel_requested());
  timers->advance(CloudActionsComponent::kExitBound);
  stopping.join();

  // Passing the bound ends the wait only: the held guard keeps its place in the store.
  EXPECT_EQ(component.store()->running(), 1u);
  std::vector<std::string> logged;
  for (const auto& event : reports->events()) logged.push_back(event.message);
  EXPECT_EQ(logged, (std::vector<std::string>{"cloud actions still running at exit: 1"}));
}

}  // namespace
}  // namespace kestro::cloud_actions
