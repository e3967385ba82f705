// A journal whose writes fail or whose process dies: the file keeps whole lines, and loses at most
// the line being written. Each writer runs in a forked child with a runtime of its own.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "src/voice/transcripts/transcript_errors.h"
#include "tests/src/voice/transcript_fixture.h"
#include "tests/support/forked_child.h"

namespace kestro::voice::testing {
namespace {

namespace fs = std::filesystem;
using test_support::ForkedChild;

// The text of turn `seq`: its number, then a length that varies from turn to turn.
std::string text_of(std::uint64_t seq) {
  return std::to_string(seq) + " " + std::string(1 + (seq * 7919) % 30'000, 'a' + seq % 26);
}

// A journal in a forked child.
struct ChildJournal {
  explicit ChildJournal(const Path& root, const codec::Uuid& session) {
    auto created = async::block_on(runtime, TranscriptJournal::create(library, root, session, kOwner,
                                                                      "p", &time::system_clock()),
                                   std::chrono::seconds(30));
    if (created.ok()) journal = std::move(created).value();
  }
  Result<SpokenTurn> append(std::string text) {
    return async::block_on(runtime, journal->append(Source::system, 0, 1, std::move(text)),
                           std::chrono::seconds(30));
  }

  async::Runtime runtime{async::RuntimeOptions{.async_threads = 1}};
  std::shared_ptr<TranscriptLibrary> library = std::make_shared<TranscriptLibrary>();
  std::unique_ptr<TranscriptJournal> journal;
};

using TranscriptCrashTest = TranscriptTest;

TEST_F(TranscriptCrashTest, AFailedWriteIsCutBackSoTheNextLineStartsWhole) {
  if (test_support::fork_may_deadlock()) GTEST_SKIP() << "forking here may hang under the sanitizer";
  const Path data = root();
  const std::string outcome = test_support::run_in_child([&]() -> std::string {
    ChildJournal child(data, kSession);
    if (!child.journal) return "no journal";
    if (!child.append(text_of(1)).ok()) return "first append failed";
    // Room for part of the next line only: its write stops part-way, further than the end of
    // the shorter line written after it.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = child.journal->bytes_written() + 5000;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto failed = child.append(std::string(20'000, 'b'));
    limit.rlim_cur = unlimited;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    if (failed.ok()) return "the limited append succeeded";
    auto next = child.append("three");
    if (!next.ok()) return "the append after the failure failed: " + next.error();
    return failed.error() + "|" + std::to_string(next->seq);
  });
  EXPECT_EQ(outcome, std::string(transcript_errors::kStoragePrefix) + "File too large (os error 27)|2");

  auto saved = transcript_store::read_blocking(root(), kOwner, kSession);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_FALSE(saved->partial_tail);
  ASSERT_EQ(saved->turns.size(), 2u);
  EXPECT_EQ(saved->turns[0].text, text_of(1));
  EXPECT_EQ(saved->turns[1].text, "three");
}

TEST_F(TranscriptCrashTest, AWriterKilledAtAnyMomentLeavesWholeLines) {
  if (test_support::fork_may_deadlock()) GTEST_SKIP() << "forking here may hang under the sanitizer";
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 6; ++round) {
    const codec::Uuid session = codec::Uuid::v4();
    // The child reports each committed turn; it is killed once `committed` were reported, while
    // it goes on writing.
    const std::uint64_t committed = std::uniform_int_distribution<std::uint64_t>(1, 40)(random);
    SCOPED_TRACE("killed after " + std::to_string(committed) + " committed turns");
    const auto deadline = ForkedChild::Clock::now() + test_support::kChildPatience;
    const Path data = root();
    ForkedChild child([&](int out) {
      ChildJournal writer(data, session);
      if (!writer.journal) return;
      for (std::uint64_t seq = 1;; ++seq) {
        if (!writer.append(text_of(seq)).ok()) return;
        ForkedChild::send(out, ";" + std::to_string(seq) + "\n");
      }
    });
    ASSERT_EQ(child.error(), "");
    const std::string mark = ";" + std::to_string(committed) + "\n";
    const std::string reported = child.read_until(mark, deadline);
    ASSERT_TRUE(reported.ends_with(mark)) << reported;
    ASSERT_EQ(child.kill_and_reap(deadline), "");

    auto saved = transcript_store::read_blocking(root(), kOwner, session);
    ASSERT_TRUE(saved.ok()) << saved.error();
    ASSERT_GE(saved->turns.size(), committed);
    for (const SpokenTurn& turn : saved->turns) EXPECT_EQ(turn.text, text_of(turn.seq));
    // The window reader agrees, cut-off tail or not.
    auto window = transcript_store::read_window_blocking(
        *library_, transcript_store::path(root(), kOwner, session), kOwner, session, {});
    ASSERT_TRUE(window.ok()) << window.error();
    EXPECT_EQ(window->size(), saved->turns.size());
  }
}

}  // namespace
}  // namespace kestro::voice::testing
