#include "base/async/channel.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "base/async/notify.h"
#include "base/async/oneshot.h"
#include "base/async/race.h"
#include "base/async/task.h"
#include "tests/base/async/async_test_support.h"

namespace kestro::async {
namespace {

using namespace testing;

asio::awaitable<Result<int>> receive(Receiver<int>* rx) { co_return co_await rx->recv(); }
asio::awaitable<Status> send_one(Sender<int>* tx, int value) { co_return co_await tx->send(value); }

TEST(Channel, TrySendFillsTheCapacityAndValuesComeOutInOrder) {
  ManualRuntime m;
  auto [tx, rx] = channel<int>(3);
  EXPECT_EQ(rx.capacity(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(tx.try_send(i).ok());
  EXPECT_EQ(tx.try_send(4).error(), errors::kChannelFull);
  EXPECT_EQ(rx.len(), 3u);
  EXPECT_EQ(run(m.rt, receive(&rx)).value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_TRUE(tx.try_send(4).ok());
  EXPECT_EQ(run(m.rt, receive(&rx)).value(), 3);
  EXPECT_EQ(run(m.rt, receive(&rx)).value(), 4);
  EXPECT_EQ(rx.try_recv().error(), errors::kChannelEmpty);
}

TEST(Channel, SendWaitsForRoomAndWaitingSendersGoInOrder) {
  ManualRuntime m;
  auto [tx, rx] = channel<int>(1);
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(0).ok());
  auto first = start(m.rt, send_one(&tx, 1));
  wait_until([&] { return rx.waiting_senders() == 1; });
  auto second = start(m.rt, send_one(&tx2, 2));
  wait_until([&] { return rx.waiting_senders() == 2; });
  std::vector<int> got;
  got.push_back(run(m.rt, receive(&rx)).value());
  // The slot that opened belongs to the first waiting sender: a try_send cannot take it.
  EXPECT_EQ(tx.try_send(99).error(), errors::kChannelFull);
  got.push_back(run(m.rt, receive(&rx)).value());
  got.push_back(run(m.rt, receive(&rx)).value());
  EXPECT_TRUE(get(first).ok());
  EXPECT_TRUE(get(second).ok());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

asio::awaitable<std::vector<Result<int>>> receive_two(Receiver<int>* rx) {
  std::vector<Result<int>> out;
  out.push_back(co_await rx->recv());
  out.push_back(co_await rx->recv());
  co_return out;
}

TEST(Channel, ReceiverSeesTheEndOnceEverySenderIsGoneAndWeakSendersDoNotCount) {
  ManualRuntime m;
  auto [tx, rx] = channel<int>(4);
  auto weak = tx.downgrade();
  {
    auto upgraded = weak.upgrade();
    ASSERT_TRUE(upgraded);
    EXPECT_TRUE(upgraded->try_send(1).ok());
  }
  auto waiting = start(m.rt, receive(&rx));
  EXPECT_EQ(get(waiting).value(), 1);
  ASSERT_TRUE(tx.try_send(2).ok());
  auto end = start(m.rt, receive_two(&rx));
  { auto gone = std::move(tx); }
  auto results = get(end);
  EXPECT_EQ(results[0].value(), 2);  // what was queued comes first
  EXPECT_EQ(results[1].error(), errors::kChannelClosed);
  EXPECT_FALSE(weak.upgrade());
}

TEST(Channel, ClosingOrDroppingTheReceiverFailsSendersAndReleasesQueuedValues) {
  ManualRuntime m;
  {
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).ok());
    auto blocked = start(m.rt, send_one(&tx, 2));
    wait_until([&] { return rx.waiting_senders() == 1; });
    rx.close();
    EXPECT_EQ(get(blocked).error(), errors::kChannelClosed);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(3).error(), errors::kChannelClosed);
    EXPECT_EQ(run(m.rt, receive(&rx)).value(), 1);  // queued before the close
    EXPECT_EQ(run(m.rt, receive(&rx)).error(), errors::kChannelClosed);
  }
  {
    // A queued request carries a reply channel: dropping the receiver answers it at once.
    auto [tx, rx] = channel<OneshotSender<int>>(2);
    auto [reply_tx, reply_rx] = oneshot<int>();
    ASSERT_TRUE(tx.try_send(std::move(reply_tx)).ok());
    { auto gone = std::move(rx); }
    EXPECT_EQ(reply_rx.try_recv().error(), errors::kChannelClosed);
  }
}

asio::awaitable<std::vector<int>> receive_all(Receiver<int>* rx) {
  std::vector<int> got;
  while (true) {
    auto v = co_await rx->recv();
    if (!v.ok()) break;
    got.push_back(*v);
  }
  co_return got;
}

TEST(Channel, ForeignThreadsTrySendWhileATaskReceives) {
  ManualRuntime m;
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  auto [tx, rx] = channel<int>(16);
  auto consumer = start(m.rt, receive_all(&rx));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([sender = tx, p]() mutable {
      for (int i = 0; i < kEach; ++i) {
        // Never blocks: a full channel is retried by the producer itself.
        while (!sender.try_send(p * kEach + i).ok()) std::this_thread::yield();
      }
    });
  }
  { auto gone = std::move(tx); }
  for (auto& t : producers) t.join();
  auto got = get(consumer);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
  std::array<int, kProducers> last{-1, -1, -1, -1};
  for (int v : got) {
    int p = v / kEach;
    EXPECT_GT(v % kEach, last[p]);  // each producer's values keep their order
    last[p] = v % kEach;
  }
}

asio::awaitable<void> send_all(Sender<int> tx, int count) {
  for (int i = 0; i < count; ++i) co_await tx.send(i);
}

TEST(Channel, BlockingReceiveServesAnOsThread) {
  ManualRuntime m;
  auto [tx, rx] = channel<int>(2);
  auto producer = start(m.rt, send_all(std::move(tx), 50));
  std::vector<int> got;
  std::thread segmenter([&] {
    while (true) {
      auto v = rx.blocking_recv();
      if (!v.ok()) break;
      got.push_back(*v);
    }
  });
  segmenter.join();
  get(producer);
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, BlockingSendWaitsForRoomAndFailsOnceTheReceiverCloses) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.blocking_send(1).ok());
  std::vector<Status> sent;
  std::thread worker([&, tx = tx]() mutable {
    sent.push_back(tx.blocking_send(2));  // waits: the channel is full
    sent.push_back(tx.blocking_send(3));  // waits again, then fails when the receiver closes
  });
  // A value is taken only once the worker waits, so both of its sends go through the wait: 2
  // fills the slot that 1 left, and 3 finds the channel full again.
  while (rx.waiting_senders() == 0) std::this_thread::yield();
  EXPECT_EQ(rx.blocking_recv().value(), 1);
  while (rx.waiting_senders() == 0) std::this_thread::yield();
  rx.close();
  worker.join();
  EXPECT_EQ(rx.blocking_recv().value(), 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].ok());
  EXPECT_EQ(sent[1].error(), errors::kChannelClosed);
  EXPECT_EQ(tx.blocking_send(4).error(), errors::kChannelClosed);
}

// The channel operation is listed first: branches start in order, so once the stop signal has
// a waiter the channel operation is parked too. The stop, made ready first, still wins.
asio::awaitable<std::size_t> receive_unless_stopped(Receiver<int>* rx, Notify* stop) {
  auto winner = co_await race(rx->recv(), stop->notified());
  co_return winner.index();
}

asio::awaitable<std::size_t> send_unless_stopped(Sender<int>* tx, Notify* stop, int value) {
  auto winner = co_await race(tx->send(value), stop->notified());
  co_return winner.index();
}

TEST(Channel, CancelledReceiveAndSendLoseNothing) {
  ManualRuntime m;
  auto [tx, rx] = channel<int>(2);
  Notify stop;

  // The receiver is woken for a value and stopped at the same time: the value stays queued.
  auto receiving = start(m.rt, receive_unless_stopped(&rx, &stop));
  wait_until([&] { return stop.waiting() == 1; });
  stop.notify_one();
  ASSERT_TRUE(tx.try_send(7).ok());
  EXPECT_EQ(get(receiving), 1u);
  EXPECT_EQ(rx.try_recv().value(), 7);

  // A sender is given a slot and stopped at the same time: the slot goes back, nothing is sent.
  ASSERT_TRUE(tx.try_send(1).ok());
  ASSERT_TRUE(tx.try_send(2).ok());
  auto sending = start(m.rt, send_unless_stopped(&tx, &stop, 9));
  wait_until([&] { return stop.waiting() == 1; });
  stop.notify_one();
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(get(sending), 1u);
  EXPECT_EQ(rx.len(), 1u);
  EXPECT_TRUE(tx.try_send(3).ok());
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.try_recv().error(), errors::kChannelEmpty);
}

asio::awaitable<int> ready_now() { co_return 1; }

asio::awaitable<std::size_t> receive_after_ready(Receiver<int>* rx) {
  auto winner = co_await race(ready_now(), rx->recv());
  co_return winner.index();
}

TEST(Channel, ReceiveListedAfterAnAlreadyFinishedBranchTakesNothing) {
  ManualRuntime m;
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(5).ok());
  EXPECT_EQ(run(m.rt, receive_after_ready(&rx)), 0u);
  EXPECT_EQ(rx.len(), 1u);
}

}  // namespace
}  // namespace kestro::async
