#include "base/async/semaphore.h"

#include <gtest/gtest.h>

#include "base/async/task.h"
#include "tests/base/async/async_test_support.h"

namespace kestro::async {
namespace {

using namespace testing;

asio::awaitable<std::size_t> take(Semaphore* semaphore, std::size_t count) {
  auto permit = co_await semaphore->acquire(count);
  co_return permit.count();
}

TEST(Semaphore, RequestsAreServedInOrderAndACancelledHeadLetsTheNextThrough) {
  ManualRuntime m;
  Semaphore semaphore(2);
  auto all = semaphore.try_acquire(2);
  ASSERT_TRUE(all);
  auto big = spawn_joinable(m.rt, take(&semaphore, 2));
  wait_until([&] { return semaphore.waiting() == 1; });
  auto small = start(m.rt, take(&semaphore, 1));
  wait_until([&] { return semaphore.waiting() == 2; });

  semaphore.add_permits(1);
  EXPECT_EQ(semaphore.available_permits(), 1u);  // the head needs two: nobody moves
  EXPECT_FALSE(semaphore.try_acquire(1));         // and a try does not jump the queue
  EXPECT_FALSE(is_ready(small));

  big.cancel();
  EXPECT_EQ(run(m.rt, big.join()).error(), errors::kTaskCancelled);
  EXPECT_EQ(get(small), 1u);  // admitted as soon as the head left
  EXPECT_EQ(semaphore.available_permits(), 1u);  // its permit came back when it ended
  all.reset();
  EXPECT_EQ(semaphore.available_permits(), 3u);
}

TEST(Semaphore, PermitsReturnWhenDroppedUnlessForgotten) {
  Semaphore semaphore(3);
  {
    auto two = semaphore.try_acquire(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(semaphore.available_permits(), 1u);
    EXPECT_FALSE(semaphore.try_acquire(2));
  }
  EXPECT_EQ(semaphore.available_permits(), 3u);
  semaphore.try_acquire(1)->forget();
  EXPECT_EQ(semaphore.available_permits(), 2u);
}

}  // namespace
}  // namespace kestro::async
