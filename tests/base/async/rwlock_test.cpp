/*
 * Checks the order in which RwLock lets readers and writers in, using coroutines on a manual-time
 * runtime. The test thread takes read guards with try_read, then starts a writer and after it a
 * reader, waiting for waiting() to reach 1 and then 2, so the queue order is fixed and not left to
 * the scheduler. Log collects what the tasks saw once admitted.
 */
#include "base/async/rwlock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "tests/base/async/async_test_support.h"

namespace kestro::async {
namespace {

using namespace testing;

struct Log {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(e));
  }
};

asio::awaitable<void> write_value(RwLock<int>* lock, Log* log, int value) {
  auto guard = co_await lock->write();
  *guard = value;
  // Logged while the guard is still held, so the entries follow the order of admission.
  log->add("write " + std::to_string(value));
}

asio::awaitable<void> read_value(RwLock<int>* lock, Log* log) {
  auto guard = co_await lock->read();
  log->add("read " + std::to_string(*guard));
}

TEST(RwLock, ReadersShareButQueueBehindAWaitingWriter) {
  ManualRuntime m;
  RwLock<int> lock(0);
  Log log;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());

  auto writer = start(m.rt, write_value(&lock, &log, 7));
  wait_until([&] { return lock.waiting() == 1; });
  EXPECT_FALSE(lock.try_read());  // a writer waits: new readers wait too
  auto reader = start(m.rt, read_value(&lock, &log));
  wait_until([&] { return lock.waiting() == 2; });

  r1.reset();
  EXPECT_FALSE(is_ready(writer));
  r2.reset();
  get(writer);
  get(reader);
  // The reader sees 7 and not 0: it got in after the writer's change.
  EXPECT_EQ(log.entries, (std::vector<std::string>{"write 7", "read 7"}));
}

asio::awaitable<Result<int>> write_within(RwLock<int>* lock, Duration limit) {
  auto guard = co_await lock->write_for(limit);
  if (!guard.ok()) co_return Err(guard.error());
  co_return **guard;
}

TEST(RwLock, TimedWriteGivesUpAndLetsTheReadersQueuedBehindItIn) {
  ManualRuntime m;
  RwLock<int> lock(1);
  Log log;
  auto held = lock.try_read();
  auto writer = start(m.rt, write_within(&lock, 5s));
  // The limit's timer must exist before time is advanced, or the 5 s would pass without it.
  ASSERT_TRUE(m.timers->wait_for_pending(1));
  wait_until([&] { return lock.waiting() == 1; });
  auto reader = start(m.rt, read_value(&lock, &log));
  wait_until([&] { return lock.waiting() == 2; });

  m.timers->advance(5s);
  EXPECT_EQ(get(writer).error(), errors::kTimedOut);
  get(reader);  // admitted once the writer left the queue, beside the reader still holding
  EXPECT_EQ(log.entries, std::vector<std::string>{"read 1"});
  EXPECT_EQ(lock.waiting(), 0u);

  held.reset();
  EXPECT_EQ(run(m.rt, write_within(&lock, 5s)).value(), 1);  // free: no wait at all
}

}  // namespace
}  // namespace kestro::async
