/*
 * Follows a watch channel, which holds one current value while each receiver remembers which
 * version it has seen. Senders store values; receivers look at them with the borrow calls or wait
 * in changed and wait_for. The tests trace how the seen mark moves through those calls, then drop
 * one side to check what the other gets: a refused send, or a failed wait after the last unseen
 * value.
 */
#include "base/async/watch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/async/task.h"
#include "tests/base/async/async_test_support.h"

namespace kestro::async {
namespace {

using namespace testing;

// Works through a pointer so that the seen mark moves on the test's own receiver, which must
// outlive the coroutine.
asio::awaitable<Status> next_change(WatchReceiver<int>* rx) { co_return co_await rx->changed(); }

TEST(Watch, ChangedReportsUnseenVersionsAndBorrowDoesNotMarkThemSeen) {
  ManualRuntime m;
  auto [tx, rx] = watch(0);
  EXPECT_FALSE(rx.has_changed());

  tx.send_replace(1);
  EXPECT_EQ(*rx.borrow(), 1);
  EXPECT_TRUE(rx.has_changed());  // borrow left it unseen
  EXPECT_TRUE(run(m.rt, next_change(&rx)).ok());  // returns at once
  EXPECT_FALSE(rx.has_changed());

  tx.send_replace(2);
  EXPECT_EQ(*rx.borrow_and_update(), 2);
  EXPECT_FALSE(rx.has_changed());

  // A waiting receiver wakes on the next send, made from another thread.
  auto waiting = start(m.rt, next_change(&rx));
  // The 2 was marked seen above, so this send is what completes the wait.
  std::thread([&] { tx.send_replace(3); }).join();
  EXPECT_TRUE(get(waiting).ok());
  EXPECT_EQ(*rx.borrow(), 3);

  // Receivers made from the sender count what is there as seen; copies keep their own state.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  tx.send_replace(4);
  WatchReceiver<int> copy = late;
  EXPECT_TRUE(copy.has_changed());
  copy.borrow_and_update();
  EXPECT_TRUE(late.has_changed());
}

TEST(Watch, SendNeedsAReceiverWhileSendReplaceAndSendIfModifiedAlwaysStore) {
  auto [tx, rx] = watch(std::string("idle"));
  EXPECT_EQ(tx.receiver_count(), 1u);
  {
    // A copy and a subscription each add to the count, and leaving the block takes it from 3 back
    // to 1.
    auto second = rx;
    auto third = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 3u);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_TRUE(tx.send("connecting").ok());
  EXPECT_TRUE(rx.has_changed());
  rx.borrow_and_update();

  // The function's return value decides whether receivers hear of a change: false here, true for
  // the append below.
  EXPECT_FALSE(tx.send_if_modified([](std::string& s) { return s == "nothing"; }));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send_if_modified([](std::string& s) {
    s += "!";
    return true;
  }));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(*rx.borrow(), "connecting!");

  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto refused = tx.send("listening");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), errors::kChannelClosed);
  EXPECT_EQ(*tx.borrow(), "connecting!");  // nothing stored
  // The returned old value confirms again that the refused send left the channel as it was.
  EXPECT_EQ(tx.send_replace("listening"), "connecting!");
  EXPECT_EQ(*tx.borrow(), "listening");
}

TEST(Watch, ChangedFailsOnceEverySenderIsGoneButDeliversAnUnseenValueFirst) {
  ManualRuntime m;
  auto [tx, rx] = watch(0);
  auto tx2 = tx;
  auto waiting = start(m.rt, next_change(&rx));
  { auto gone = std::move(tx); }
  EXPECT_FALSE(is_ready(waiting));  // one sender remains
  tx2.send_replace(5);
  EXPECT_TRUE(get(waiting).ok());

  // The first changed call marks this 6 as seen; the second finds nothing unseen and no sender, so
  // it fails, yet the value stays readable.
  tx2.send_replace(6);
  { auto gone = std::move(tx2); }
  EXPECT_TRUE(run(m.rt, next_change(&rx)).ok());  // the unseen 6 first
  auto closed = run(m.rt, next_change(&rx));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), errors::kChannelClosed);
  EXPECT_EQ(*rx.borrow(), 6);
}

asio::awaitable<Status> until_at_least(WatchReceiver<int>* rx, int bound) {
  auto reached = [bound](const int& v) { return v >= bound; };
  co_return co_await rx->wait_for(reached);
}

TEST(Watch, WaitForLooksAtTheCurrentValueThenAtEachChange) {
  ManualRuntime m;
  auto [tx, rx] = watch(3);
  EXPECT_TRUE(run(m.rt, until_at_least(&rx, 2)).ok());
  auto waiting = start(m.rt, until_at_least(&rx, 10));
  // Neither 3 nor 7 reaches the bound of 10, so the wait ends at 12 whether or not the receiver
  // gets to look at 7.
  tx.send_replace(7);
  tx.send_replace(12);
  EXPECT_TRUE(get(waiting).ok());
  auto never = start(m.rt, until_at_least(&rx, 100));
  { auto gone = std::move(tx); }
  // The value stays at 12, below 100, so losing the last sender has to end the wait.
  EXPECT_EQ(get(never).error(), errors::kChannelClosed);
}

}  // namespace
}  // namespace kestro::async
