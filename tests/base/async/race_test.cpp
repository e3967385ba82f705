#include "base/async/race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <variant>

#include "base/async/notify.h"
#include "base/async/task.h"
#include "base/async/time.h"
#include "tests/base/async/async_test_support.h"

namespace kestro::async {
namespace {

using namespace testing;

// Waits on `notify`; records whether it was cancelled, and only then lets go.
asio::awaitable<void> wait_and_record_cancel(Notify* notify, std::atomic<bool>* cancelled) {
  try {
    co_await notify->notified();
  } catch (const std::system_error&) {
    cancelled->store(true);
    throw;
  }
}

asio::awaitable<std::size_t> first_of(Notify* a, Notify* b, std::atomic<bool>* b_cancelled) {
  auto winner = co_await race(notified_value(a, 1), wait_and_record_cancel(b, b_cancelled));
  // The loser has finished its cancellation by the time race returns.
  EXPECT_TRUE(b_cancelled->load());
  EXPECT_EQ(std::get<0>(winner), 1);
  co_return winner.index();
}

TEST(Race, FirstToFinishWinsAndTheLoserIsCancelledAndAwaited) {
  ManualRuntime m;
  Notify a, b;
  std::atomic<bool> b_cancelled{false};
  auto pending = start(m.rt, first_of(&a, &b, &b_cancelled));
  wait_until([&] { return a.waiting() == 1 && b.waiting() == 1; });
  a.notify_one();
  EXPECT_EQ(get(pending), 0u);
  EXPECT_EQ(b.waiting(), 0u);
}

asio::awaitable<std::size_t> both_ready(Notify* a, Notify* b, bool fair) {
  std::size_t index;
  if (fair) {
    auto w = co_await race_fair(notified_value(a, 1), notified_value(b, 2));
    index = w.index();
  } else {
    auto w = co_await race(notified_value(a, 1), notified_value(b, 2));
    index = w.index();
  }
  co_return index;
}

// In both tie tests each branch holds a stored notification, so both are ready at once.
TEST(Race, FixedPriorityLetsTheFirstListedBranchWinTies) {
  ManualRuntime m;
  Notify a, b;
  for (int i = 0; i < 50; ++i) {
    a.notify_one();
    b.notify_one();
    EXPECT_EQ(run(m.rt, both_ready(&a, &b, false)), 0u) << "round " << i;
    // The loser's notification was not consumed: b still holds it, a does not.
    EXPECT_EQ(run(m.rt, both_ready(&a, &b, false)), 1u) << "round " << i;
  }
}

TEST(Race, FairVariantLetsEitherBranchWinTies) {
  ManualRuntime m;
  Notify a, b;
  std::array<int, 2> wins{};
  for (int i = 0; i < 200; ++i) {
    a.notify_one();
    b.notify_one();
    std::size_t first = run(m.rt, both_ready(&a, &b, true));
    ++wins[first];
    // Nothing is lost: the other side's notification is still there for the next race.
    EXPECT_EQ(run(m.rt, both_ready(&a, &b, true)), 1 - first) << "round " << i;
  }
  EXPECT_GT(wins[0], 20);
  EXPECT_GT(wins[1], 20);
}

asio::awaitable<void> fail_soon(std::string text) {
  co_await asio::post(asio::use_awaitable);
  throw std::runtime_error(text);
}

asio::awaitable<std::string> three_way(Notify* notify) {
  // A failing branch does not win; the void branch that finishes does.
  auto w = co_await race(fail_soon("first"), notify->notified(), sleep(1h));
  co_return w.index() == 1 ? "notified" : "other";
}

asio::awaitable<std::string> all_fail() {
  try {
    co_await race(fail_soon("first"), fail_soon("second"));
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "no exception";
}

TEST(Race, FailedBranchesDoNotWinAndAllFailingRethrowsTheFirst) {
  ManualRuntime m;
  Notify notify;
  auto pending = start(m.rt, three_way(&notify));
  wait_until([&] { return notify.waiting() == 1; });
  notify.notify_one();
  EXPECT_EQ(get(pending), "notified");
  EXPECT_EQ(m.timers->pending(), 0u);  // the sleeping branch was cancelled
  EXPECT_EQ(run(m.rt, all_fail()), "first");
}

asio::awaitable<std::size_t> race_two_waits(Notify* a, Notify* b) {
  auto w = co_await race(a->notified(), b->notified());
  co_return w.index();
}

TEST(Race, CancellingTheCallerCancelsEveryBranch) {
  ManualRuntime m;
  Notify a, b;
  auto handle = spawn_joinable(m.rt, race_two_waits(&a, &b));
  wait_until([&] { return a.waiting() == 1 && b.waiting() == 1; });
  handle.cancel();
  EXPECT_EQ(run(m.rt, handle.join()).error(), errors::kTaskCancelled);
  EXPECT_EQ(a.waiting(), 0u);
  EXPECT_EQ(b.waiting(), 0u);
}

}  // namespace
}  // namespace kestro::async
