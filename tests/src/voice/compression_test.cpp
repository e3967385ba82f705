// Context compression against a scripted coordinator host: which turns a compression covers, the
// request it sends, when compressed_through moves, and how new speech cancels it without ending
// the session.
#include "src/voice/session/compression.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "src/cloud_actions/errors.h"
#include "tests/support/eventually.h"

namespace kestro::voice {
namespace {

// Runs compress_context to its end on a real runtime, with a dialogue filled by record and a host
// whose answers the test chooses. A run asks wait_for_turn for admission, sends one action through
// run_action and then reports to completed_turn; fail is reached here only by a pacing error. The
// tests then compare the calls the host recorded with compressed_through, which moves only after a
// completed snapshot that has a result. The stop signal is a watch channel in the fixture, so once
// a test raises it, later runs in that test see it raised too. The last test checks cloud_outcome
// by itself.
const codec::Uuid kListenSession = codec::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee").value();

cloud_actions::ActionSnapshot finished_snapshot(const cloud_actions::ActionRequest& request, cloud_actions::ActionStatus status,
                                       std::optional<std::string> result) {
  cloud_actions::ActionSnapshot out;
  out.id = request.id;
  out.status = status;
  out.result = std::move(result);
  return out;
}

// The host operations compression uses; each answer is scripted and each call recorded.
class ScriptedHost {
 public:
  codec::Uuid session_uuid() { return kListenSession; }

  // Answers at once with the scripted admission and ignores the stop receiver, so a test that
  // wants a cancelled wait has to script that error itself.
  asio::awaitable<Status> wait_for_turn(bool auto_answer, const async::WatchReceiver<bool>&) {
    std::lock_guard lock(mutex);
    waits.push_back(auto_answer);
    co_return admission;
  }

  asio::awaitable<void> completed_turn(bool auto_answer) {
    std::lock_guard lock(mutex);
    completed.push_back(auto_answer);
    co_return;
  }

  asio::awaitable<Result<cloud_actions::ActionSnapshot>> run_action(cloud_actions::ActionRequest request,
                                                                    async::WatchReceiver<bool> stop,
                                                                    cloud_actions::ProgressSink progress,
                                                                    std::optional<int> question) {
    // Checked on each action: a compression passes no question but does pass a progress sink.
    EXPECT_FALSE(question);
    EXPECT_TRUE(progress);
    {
      // The inner scope frees the mutex before the co_await below. The coroutine may resume on the
      // runtime's other thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    if (wait_for_stop) {
      // Set after the request is recorded and before the first wait, so a test that sees it knows
      // the action has begun.
      running = true;
      // Like the cloud-action layer: a raised stop signal cancels the action.
      while (!*stop.borrow()) {
        auto changing = stop.changed();
        auto changed = co_await std::move(changing);
        // An error from the watch ends the wait as well, and the action is then reported as
        // cancelled just as for a raised stop.
        if (!changed.ok()) break;
      }
      co_return Err(std::string(cloud_actions::kActionCancelled));
    }
    co_return reply(request);
  }

  asio::awaitable<void> fail(std::string error) {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(error));
    co_return;
  }

  // Guards the four vectors while a compression runs. The tests read them without it, but only
  // after the run has been joined.
  std::mutex mutex;
  Status admission;
  std::function<Result<cloud_actions::ActionSnapshot>(const cloud_actions::ActionRequest&)> reply =
      [](const cloud_actions::ActionRequest& request) {
        return finished_snapshot(request, cloud_actions::ActionStatus::kCompleted, "summary");
      };
  bool wait_for_stop = false;
  // Atomic because the test thread polls it while the action is still running on the runtime.
  std::atomic<bool> running{false};
  std::vector<bool> waits;
  std::vector<bool> completed;
  std::vector<cloud_actions::ActionRequest> requests;
  std::vector<std::string> failures;
};

class CompressionTest : public ::testing::Test {
 protected:
  // The tests reach compression by either measure: 250 turns of 1 character are due by their
  // number, and 20 turns of 100 by their 2,000 characters.
  void record(std::size_t turns, std::size_t chars_each = 10) {
    auto locked = dialogue->blocking_lock();
    for (std::size_t n = 0; n < turns; ++n) {
      locked->ledger.record_source(std::string(chars_each, 'a'), Source::system, 0, 10, std::chrono::seconds(1));
    }
    // Dealt with, so that none of them is kept past the trim bound on account of the cursor.
    locked->ledger.cursor = locked->ledger.next_number;
  }

  // Blocks the test thread until the compression ends, so its effects can be checked straight
  // afterwards. A failed ASSERT_TRUE leaves only this helper, and the calling test goes on.
  void compress() {
    auto done = async::block_on(runtime, compress_context(host, dialogue, stop_early.second), std::chrono::seconds(60));
    ASSERT_TRUE(done.ok()) << done.error();
  }

  std::uint64_t compressed_through() { return dialogue->blocking_lock()->compressed_through; }

  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2}};
  ScriptedHost host;
  SharedDialogue dialogue = std::make_shared<async::Mutex<Dialogue>>();
  // The first member raises the signal and the second is what a compression watches. It starts
  // lowered.
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> stop_early = async::watch(false);
};

TEST_F(CompressionTest, NothingDueSendsNothing) {
  // Just short on both measures: 99 turns, and 99 × 15 = 1,485 characters. Pacing is not even
  // asked for a turn.
  record(99, 15);
  compress();
  EXPECT_TRUE(host.waits.empty());
  EXPECT_TRUE(host.requests.empty());
}

TEST_F(CompressionTest, SuccessMovesPastTheFirstHundredTurns) {
  // One request covers at most 100 of these turns, so the 250 take the range 0 to 100 first, then
  // 100 to 200, and the last 50 stay uncompressed.
  record(250, 1);
  compress();
  ASSERT_EQ(host.requests.size(), 1u);
  const cloud_actions::ActionRequest& request = host.requests[0];
  EXPECT_EQ(request.kind, cloud_actions::ActionKind::kContextCompression);
  EXPECT_EQ(request.session_id, kListenSession);
  EXPECT_EQ(request.id.version(), 4);
  EXPECT_FALSE(request.text);
  EXPECT_FALSE(request.local_content);
  ASSERT_TRUE(request.audio);
  EXPECT_EQ(request.audio->after_seq, 0u);
  EXPECT_EQ(request.audio->through_seq, 100u);
  EXPECT_EQ(request.audio->context, "");
  EXPECT_FALSE(request.audio->final.value);
  EXPECT_FALSE(request.audio->question);
  EXPECT_EQ(compressed_through(), 100u);
  // The classification window paced it, and counted it.
  EXPECT_EQ(host.waits, std::vector<bool>{false});
  EXPECT_EQ(host.completed, std::vector<bool>{false});

  compress();
  ASSERT_EQ(host.requests.size(), 2u);
  EXPECT_EQ(host.requests[1].audio->after_seq, 100u);
  EXPECT_EQ(host.requests[1].audio->through_seq, 200u);
  // Each attempt has an id of its own, so the second range is not taken for a repeat of the first.
  EXPECT_NE(host.requests[1].id, host.requests[0].id);
  EXPECT_EQ(compressed_through(), 200u);
  EXPECT_TRUE(host.failures.empty());
}

TEST_F(CompressionTest, AnUnusableOutcomeLeavesTheSameTurnsForTheNextAttempt) {
  using Reply = std::function<Result<cloud_actions::ActionSnapshot>(const cloud_actions::ActionRequest&)>;
  // An error instead of a snapshot, a completed snapshot without a result, and a failed one that
  // does carry text. The last shows that a result counts only with the completed status.
  const std::vector<Reply> replies = {
      [](const cloud_actions::ActionRequest&) -> Result<cloud_actions::ActionSnapshot> {
        return Err(std::string("PLATFORM_UNAVAILABLE"));
      },
      [](const cloud_actions::ActionRequest& request) -> Result<cloud_actions::ActionSnapshot> {
        return finished_snapshot(request, cloud_actions::ActionStatus::kCompleted, std::nullopt);
      },
      [](const cloud_actions::ActionRequest& request) -> Result<cloud_actions::ActionSnapshot> {
        return finished_snapshot(request, cloud_actions::ActionStatus::kFailed, "partial");
      },
  };
  record(20, 100);
  // The attempts share one dialogue and one host, so each starts from what the one before left
  // behind.
  for (const Reply& reply : replies) {
    host.reply = reply;
    compress();
    EXPECT_EQ(compressed_through(), 0u);
  }
  ASSERT_EQ(host.requests.size(), 3u);
  for (const auto& request : host.requests) EXPECT_EQ(request.audio->through_seq, 20u);
  // An attempt that brought nothing usable is still counted as a completed turn, and it does not
  // end the session.
  EXPECT_EQ(host.completed.size(), 3u);
  EXPECT_TRUE(host.failures.empty());
}

TEST_F(CompressionTest, ANewTurnCancelsTheCompressionWithoutFailingTheSession) {
  record(20, 100);
  host.wait_for_stop = true;
  // Spawned rather than run by compress, which would block the thread that has to raise the stop.
  auto compressing = async::spawn_joinable(runtime, compress_context(host, dialogue, stop_early.second));
  // Without this wait the stop could be raised before the action starts, and the cancelling of a
  // running action would go untested.
  ASSERT_TRUE(test_support::eventually([&] { return host.running.load(); }));
  stop_early.first.send_replace(true);
  ASSERT_TRUE(async::block_on(runtime, compressing.join(), std::chrono::seconds(60)).ok());
  EXPECT_EQ(compressed_through(), 0u);
  EXPECT_TRUE(host.failures.empty());
  // The cancelled action had already been admitted, so it is counted like one that finished.
  EXPECT_EQ(host.completed, std::vector<bool>{false});
}

TEST_F(CompressionTest, APacingFailureEndsTheSessionUnlessStoppingEarly) {
  record(20, 100);
  host.admission = Err(std::string("INVALID_RATE_LIMIT"));
  compress();
  // The host's error reaches fail unchanged, and no action is sent after it.
  EXPECT_EQ(host.failures, std::vector<std::string>{"INVALID_RATE_LIMIT"});
  EXPECT_TRUE(host.requests.empty());

  host.failures.clear();
  host.admission = Err(std::string(cloud_actions::kActionCancelled));
  // The second half pairs a cancelled admission with a raised stop; together they end the
  // compression quietly. It comes last because the signal stays raised.
  stop_early.first.send_replace(true);
  compress();
  EXPECT_TRUE(host.failures.empty());
  EXPECT_TRUE(host.requests.empty());
  EXPECT_EQ(compressed_through(), 0u);
}

TEST(CloudOutcome, SnapshotsAreClassifiedByStatusResultAndCode) {
  using cloud_actions::ActionStatus;
  struct Case {
    ActionStatus status;
    std::optional<std::string> result;
    std::optional<std::string> error_code;
    std::size_t kind;  // index in CloudOutcome
    std::string code;
  };
  // A completed snapshot with a result ignores its error code. Without a result it gives index 1
  // with its own code, or RESULT_EXPIRED when it has none. A running snapshot without a code
  // becomes CLOUD_ACTION_PENDING at index 2.
  const std::vector<Case> cases = {
      {ActionStatus::kCompleted, "{}", "IGNORED", 0, ""},
      {ActionStatus::kCompleted, std::nullopt, std::nullopt, 1, "RESULT_EXPIRED"},
      {ActionStatus::kCompleted, std::nullopt, "SOME_CODE", 1, "SOME_CODE"},
      {ActionStatus::kFailed, std::nullopt, "ACTION_NOT_ADMITTED", 1, "ACTION_NOT_ADMITTED"},
      {ActionStatus::kFailed, "{}", "action_not_admitted", 2, "action_not_admitted"},
      {ActionStatus::kCancelled, std::nullopt, "MODEL_REFUSED", 2, "MODEL_REFUSED"},
      {ActionStatus::kRunning, std::nullopt, std::nullopt, 2, "CLOUD_ACTION_PENDING"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cloud_actions::ActionSnapshot reported;
    reported.status = cases[i].status;
    reported.result = cases[i].result;
    reported.error_code = cases[i].error_code;
    const CloudOutcome classified = cloud_outcome(reported);
    // A wrong index stops the whole test, so the code is compared only in the expected
    // alternative.
    ASSERT_EQ(classified.index(), cases[i].kind) << "case " << i;
    if (const auto* retry = std::get_if<outcome::Retry>(&classified)) {
      EXPECT_EQ(retry->code, cases[i].code);
    }
    if (const auto* unavailable = std::get_if<outcome::Unavailable>(&classified)) {
      EXPECT_EQ(unavailable->code, cases[i].code);
    }
  }
}

}  // namespace
}  // namespace kestro::voice
