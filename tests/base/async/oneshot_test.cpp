/*
 * Checks a channel that carries a single value: it is delivered once, each end notices when the
 * other is destroyed, and a receive that times out does not use the value up. Receives run as
 * tasks on the runtime while the test thread sends, drops an end or advances the manual clock.
 */
#include "base/async/oneshot.h"

#include <gtest/gtest.h>

#include <string>

#include "base/async/task.h"
#include "base/async/time.h"
#include "tests/base/async/async_test_support.h"

namespace kestro::async {
namespace {

using namespace testing;

asio::awaitable<Result<std::string>> receive(OneshotReceiver<std::string>* rx) {
  co_return co_await rx->recv();
}

TEST(Oneshot, DeliversOneValueOnce) {
  ManualRuntime m;
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_EQ(rx.try_recv().error(), errors::kChannelEmpty);
  // The task may reach recv before or after the send below; both orders must yield the value.
  auto waiting = start(m.rt, receive(&rx));
  EXPECT_TRUE(tx.send("admitted").ok());
  EXPECT_EQ(get(waiting).value(), "admitted");
  // The one value has been taken, so another receive fails instead of waiting.
  EXPECT_EQ(run(m.rt, receive(&rx)).error(), errors::kChannelClosed);
}

TEST(Oneshot, EachSideSeesTheOtherGo) {
  ManualRuntime m;
  {
    auto [tx, rx] = oneshot<std::string>();
    auto waiting = start(m.rt, receive(&rx));
    { auto gone = std::move(tx); }
    EXPECT_EQ(get(waiting).error(), errors::kChannelClosed);
    EXPECT_EQ(rx.try_recv().error(), errors::kChannelClosed);
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send("late").error(), errors::kChannelClosed);
  }
}

asio::awaitable<Result<std::string>> receive_within(OneshotReceiver<std::string>* rx, Duration limit) {
  co_return co_await timeout(limit, rx->recv());
}

TEST(Oneshot, ReceiveAbandonedAtItsLimitLeavesTheValueForTheNextOne) {
  ManualRuntime m;
  auto [tx, rx] = oneshot<std::string>();
  auto first = start(m.rt, receive_within(&rx, 1s));
  // The timer has to be registered before the clock moves, or the limit would count from the later
  // time and not expire.
  ASSERT_TRUE(m.timers->wait_for_pending(1));
  m.timers->advance(1s);
  EXPECT_EQ(get(first).error(), errors::kTimedOut);
  EXPECT_TRUE(tx.send("reply").ok());
  EXPECT_EQ(run(m.rt, receive(&rx)).value(), "reply");
}

}  // namespace
}  // namespace kestro::async
