// Two windows ("main" and "settings"), each sending from two threads at once, apply batches to one
// store through its sequence, as the session commands do. Each thread keeps working from the copy
// of a shared session that its last reply gave it, so most of its copies are stale. Whatever the
// interleaving, the batches run one at a time and the event order is the order of the writes, so
// every batch can be checked against the one before it: its captures are the copy's, followed by
// the stored captures that the copy lacks and that the other window wrote (the merge drops those
// the same window wrote, since that window removed them).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text/utf8.h"
#include "src/storage/sessions/session_merge.h"
#include "src/storage/sessions/sessions.h"
#include "tests/src/storage/sessions/fake_sessions_host.h"
#include "tests/src/storage/sessions/store_files.h"
#include "tests/src/storage/sessions/store_sequence.h"

namespace kestro::storage {
namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 12;
constexpr const char* kPrefix = "Notes\n\n";

std::string writer_of(int thread) { return thread % 2 == 0 ? "main" : "settings"; }
std::string own_id(int thread, int round) { return "t" + std::to_string(thread) + "-" + std::to_string(round); }

const StoredSession& shared_of(const SessionsState& state) {
  for (const StoredSession& s : state.sessions) {
    if (s.id == "shared") return s;
  }
  static const StoredSession none;
  ADD_FAILURE() << "no shared session";
  return none;
}

// What the captures of the shared session must be after a batch of `writer` that sent `copy` to a
// store holding `before`.
std::vector<std::string> expected_captures(const StoredSession& before, const StoredSession& copy,
                                           const std::string& writer) {
  std::vector<std::string> expected = copy.capture_session_timestamps;
  const std::set<std::string> in_copy(expected.begin(), expected.end());
  for (std::size_t j = 0; j < before.capture_session_timestamps.size(); ++j) {
    const std::string& time = before.capture_session_timestamps[j];
    if (!in_copy.contains(time) && before.capture_session_revisions.at(j).writer != writer) {
      expected.push_back(time);
    }
  }
  return expected;
}

TEST(SessionsConcurrency, InterleavedBatchesOfTwoWritersKeepWhatTheMergeKeeps) {
  testing::TempFolder folder;
  auto host = std::make_shared<testing::FakeSessionsHost>();
  time::ManualClock clock;
  testing::StoreRuntime runtime;
  std::shared_ptr<SessionsStore> store = runtime.make_store();
  SessionsContext context{folder.path(), store, host};
  context.clock = &clock;
  const auto apply = [&](const std::string& writer, const std::vector<SessionsMutation>& batch,
                         const std::optional<SessionsState>& initial) {
    return testing::on_sequence(*store,
                                [&] { return apply_sessions_mutations_blocking(context, writer, batch, initial); });
  };

  // Created through a batch, the shared session carries a revision, and so does every copy.
  auto first = apply("main", {CreateSession{testing::session("shared", kPrefix)}}, testing::document({}));
  ASSERT_TRUE(first.ok()) << first.error();
  const StoredSession initial = shared_of(*first);

  // What each thread sent, by the id of the session it created in that batch.
  std::mutex sent_lock;
  std::map<std::string, StoredSession> sent;
  std::vector<SessionsState> replies;
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      StoredSession copy = initial;
      for (int n = 0; n < kRounds; ++n) {
        const std::string time = std::to_string(k) + "-" + std::to_string(n);
        copy.capture_session_starts.push_back(text::utf16_length(copy.text));
        copy.text += "cap " + time + "\n\n";
        copy.capture_session_timestamps.push_back(time);
        copy.capture_session_kinds.push_back("screen");
        copy.capture_session_durations_ms.push_back(std::nullopt);
        std::vector<SessionsMutation> batch{UpdateSession{copy}, CreateSession{testing::session(own_id(k, n))},
                                            RenameSession{own_id(k, n), "Round " + time, "u"}};
        if (n > 0) batch.push_back(DeleteSessions{{own_id(k, n - 1)}});
        {
          std::lock_guard lock(sent_lock);
          sent[own_id(k, n)] = copy;
        }
        auto reply = apply(writer_of(k), batch, std::nullopt);
        if (!reply.ok()) {
          ADD_FAILURE() << reply.error();
          return;
        }
        copy = shared_of(*reply);
        std::lock_guard lock(sent_lock);
        replies.push_back(*reply);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(replies.size(), std::size_t{kThreads * kRounds});

  // The events, in write order: each batch against the shared session as the previous one left it.
  ASSERT_EQ(host->emitted.size(), std::size_t{kThreads * kRounds + 1});
  StoredSession before = initial;
  std::set<std::string> every_capture;
  for (std::size_t e = 1; e < host->emitted.size(); ++e) {
    auto echo = json::from_value<std::vector<SessionsMutation>>(host->emitted[e].payload);
    ASSERT_TRUE(echo.ok()) << echo.error();
    ASSERT_GE(echo->size(), 3u);
    const auto& rename = std::get<RenameSession>((*echo)[2]);
    const int k = rename.session_id[1] - '0';
    const StoredSession& copy = sent.at(rename.session_id);
    const StoredSession& merged = std::get<UpdateSession>((*echo)[0]).session;
    SCOPED_TRACE("batch " + std::to_string(e) + " of " + rename.session_id);

    EXPECT_EQ(merged.revision, before.revision.value_or(0) + 1);
    EXPECT_EQ(merged.capture_session_timestamps, expected_captures(before, copy, writer_of(k)));
    // The rebuilt text still holds every capture whole at its start.
    auto texts = capture_texts(merged);
    ASSERT_TRUE(texts.has_value());
    EXPECT_EQ(texts->prefix, kPrefix);
    ASSERT_EQ(texts->captures.size(), merged.capture_session_timestamps.size());
    for (std::size_t i = 0; i < texts->captures.size(); ++i) {
      EXPECT_EQ(texts->captures[i], "cap " + merged.capture_session_timestamps[i] + "\n\n");
    }
    const StoredSession& created = std::get<CreateSession>((*echo)[1]).session;
    EXPECT_EQ(created.id, rename.session_id);
    EXPECT_EQ(created.revision, 1u);
    for (const std::string& t : merged.capture_session_timestamps) every_capture.insert(t);
    before = merged;
  }

  // The last write is the document that reads back, with each thread's last session renamed.
  auto read = testing::on_sequence(*store, [&] { return read_sessions_state(context); });
  ASSERT_TRUE(read.ok() && read->has_value());
  const SessionsState& final_state = **read;
  EXPECT_EQ(shared_of(final_state), before);
  EXPECT_EQ(shared_of(final_state).revision, initial.revision.value_or(0) + kThreads * kRounds);
  std::set<std::string> ids;
  for (const StoredSession& s : final_state.sessions) {
    ids.insert(s.id);
    if (s.id != "shared") {
      EXPECT_EQ(s.title, "Round " + s.id.substr(1));
    }
  }
  std::set<std::string> expected_ids{"shared"};
  for (int k = 0; k < kThreads; ++k) expected_ids.insert(own_id(k, kRounds - 1));
  EXPECT_EQ(ids, expected_ids);
  // Every capture reached the store at least once.
  EXPECT_EQ(every_capture.size(), std::size_t{kThreads * kRounds});
}

}  // namespace
}  // namespace kestro::storage
