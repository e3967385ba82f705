// The sessions store's sequence: its state is reached on the sequence only, and stopping it lets
// the queued writes end.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/async/errors.h"
#include "src/storage/sessions/sessions.h"
#include "tests/src/storage/sessions/fake_sessions_host.h"
#include "tests/src/storage/sessions/store_files.h"
#include "tests/src/storage/sessions/store_sequence.h"

namespace kestro::storage {
namespace {

using testing::document;
using testing::session;

// Checks two properties of the store's sequence: its state may be touched from inside its jobs
// only, and a stop refuses new jobs while those already queued still run. The first test sets and
// reads the state through jobs, then touches it from the test's own thread, which must end the
// program with a message naming the sequence. The second parks a job on a latch, queues a batch
// behind it, starts the stop on another thread, and frees the latch once a post has been refused.
TEST(SessionsStoreDeathTest, TouchingItsStateOffItsSequenceStopsTheProgram) {
  // The runtime has a thread of its own. This style runs the test afresh in a new process instead
  // of going on in a forked copy that has just the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::StoreRuntime runtime;
  std::shared_ptr<SessionsStore> store = runtime.make_store();
  testing::set_known_ids(*store, std::set<std::string>{"a"});
  EXPECT_EQ(testing::known_ids(*store), std::set<std::string>{"a"});
  EXPECT_TRUE(testing::on_sequence(*store, [&] { return store->cache().disk_replays; }).ok());
  EXPECT_DEATH(store->known_session_ids().reset(), "touched the state of sequence sessions off it");
  EXPECT_DEATH(store->cache().map.clear(), "touched the state of sequence sessions off it");
}

TEST(SessionsStoreStop, TheWritesQueuedBeforeStopEndAndLaterWorkIsRefused) {
  testing::TempFolder folder;
  testing::StoreRuntime runtime;
  std::shared_ptr<SessionsStore> store = runtime.make_store();
  const SessionsContext context{folder.path(), store, std::make_shared<testing::FakeSessionsHost>()};

  // A job holds the sequence while a batch queues behind it.
  std::latch release(1);
  ASSERT_TRUE(store->sequence().post([&] { release.wait(); }));
  // Starts as a failure, so that a batch that never ran cannot pass for one that was written.
  Status written = Err(std::string("not run"));
  ASSERT_TRUE(store->sequence().post([&] {
    auto applied = apply_sessions_mutations_blocking(context, "main", {CreateSession{session("queued")}}, document({}));
    written = applied.ok() ? Status() : Err(applied.error());
  }));
  bool drained = false;
  std::thread stopping([&] { drained = store->stop(std::chrono::seconds(30)); });
  // Once a job is refused, stop has begun with the batch still queued.
  while (store->sequence().post([] {})) std::this_thread::yield();
  release.count_down();
  stopping.join();

  EXPECT_TRUE(drained);
  ASSERT_TRUE(written.ok()) << written.error();
  auto stored = sessions_storage::load(folder.path() / "sessions.json");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  ASSERT_EQ((*stored)->sessions.size(), 1u);
  EXPECT_EQ((*stored)->sessions[0].id, "queued");
  const auto owner = codec::Uuid::v4();
  EXPECT_EQ(remove_account_sessions_blocking(context, owner).error(), async::errors::kSequenceClosed);
}

}  // namespace
}  // namespace kestro::storage
