// A data directory in a temporary folder, a runtime to run the store's coroutines on, and the
// library state they share.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/codec/uuid.h"
#include "base/time/clock.h"
#include "src/voice/transcripts/transcript_reads.h"
#include "src/voice/transcripts/transcript_store.h"
#include "tests/support/temp_folder.h"

namespace kestro::voice::testing {

// Meant for literals known to parse: the result is unwrapped without a check, and the constants
// below do so during static initialization, before a test runs.
inline codec::Uuid uuid(std::string_view text) { return codec::Uuid::parse(text).value(); }

inline const codec::Uuid kOwner = uuid("11111111-2222-4333-8444-555555555555");
inline const codec::Uuid kOther = uuid("99999999-2222-4333-8444-555555555555");
inline const codec::Uuid kSession = uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// Members are destroyed in reverse order, so the runtime goes before the folder its work writes
// to. Journals get a pointer to `clock_` and must not outlive the fixture.
class TranscriptTest : public ::testing::Test {
 protected:
  const Path& root() const { return folder_.path(); }
  Path file(const codec::Uuid& session = kSession, const codec::Uuid& owner = kOwner) const {
    return transcript_store::path(root(), owner, session);
  }

  // The work's Result (a runtime failure, such as the time limit, as its error).
  template <class T>
  auto run(asio::awaitable<T> work) {
    // Blocks the calling test thread for up to 30 s, so a coroutine that hangs fails its test.
    return async::block_on(runtime_, std::move(work), std::chrono::seconds(30));
  }

  // A failure is recorded and gives null, so callers check the pointer before they use it.
  std::unique_ptr<TranscriptJournal> create(const codec::Uuid& session = kSession,
                                            const codec::Uuid& owner = kOwner,
                                            std::string project = "project-1") {
    auto journal = run(TranscriptJournal::create(library_, root(), session, owner, std::move(project),
                                                 &clock_));
    EXPECT_TRUE(journal.ok()) << journal.error();
    return journal.ok() ? std::move(journal).value() : nullptr;
  }

  // The source is fixed to system; a microphone turn has to call the journal directly.
  Result<SpokenTurn> append(TranscriptJournal& journal, std::string text,
                            std::uint64_t start_ms = 0, std::uint64_t end_ms = 10) {
    return run(journal.append(Source::system, start_ms, end_ms, std::move(text)));
  }

  test_support::TempFolder folder_;
  async::Runtime runtime_{async::RuntimeOptions{.async_threads = 2}};
  std::shared_ptr<TranscriptLibrary> library_ = std::make_shared<TranscriptLibrary>();
  // This instant is 2024-03-01T12:00:00.250Z, which the journal test expects as started_at in the
  // header.
  time::ManualClock clock_{time::WallTime{std::chrono::milliseconds{1'709'294'400'250}}};
};

}  // namespace kestro::voice::testing
