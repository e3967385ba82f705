// Finding and removing the transcripts of stored sessions, and when that is refused.
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/voice/transcripts/transcript_errors.h"
#include "src/voice/session/session_recordings.h"
#include "src/voice/session/voice_store.h"
#include "tests/src/voice/transcript_fixture.h"
#include "tests/src/voice/voice_store_access.h"

namespace kestro::voice::testing {
namespace {

namespace fs = std::filesystem;
namespace errors = transcript_errors;

// The start of the capture in the scopes below. `at()` counts from here, so a header at 0 lies
// exactly on the lower end of the span.
constexpr std::int64_t kStartMs = 1'709'294'400'000;
// Fixed ids make the file names known in advance, so the tests can compare whole sets of paths.
const codec::Uuid kS1 = uuid("00000001-0000-4000-8000-000000000000");
const codec::Uuid kS2 = uuid("00000002-0000-4000-8000-000000000000");
const codec::Uuid kS3 = uuid("00000003-0000-4000-8000-000000000000");
const codec::Uuid kS4 = uuid("00000004-0000-4000-8000-000000000000");
const codec::Uuid kS5 = uuid("00000005-0000-4000-8000-000000000000");
const codec::Uuid kS6 = uuid("00000006-0000-4000-8000-000000000000");
const codec::Uuid kS7 = uuid("00000007-0000-4000-8000-000000000000");

// A negative offset gives a time before the start. The nanoseconds are added without a carry, so
// together with the offset's own fraction they must stay below one second.
time::Timestamp at(std::int64_t offset_ms, std::uint32_t extra_nanos = 0) {
  auto t = time::Timestamp::from_unix_ms(kStartMs + offset_ms);
  t.nanos += extra_nanos;
  return t;
}

// The scope still has a span of 60 seconds, which kS1 would match. If the ids were ignored in
// favour of the time, a case naming another id would remove kS1 and fail.
RecordingScope by_ids(RecordingIds ids, std::string project = "p") {
  return RecordingScope{std::move(ids), 60'000, at(0), std::move(project)};
}
RecordingScope by_time(std::uint64_t duration_ms, std::string project = "p") {
  return RecordingScope{std::nullopt, duration_ms, at(0), std::move(project)};
}

// Scopes are matched against the folder and the header of a transcript, so the files written here
// have a header line and no turns.
class TranscriptRecordingsTest : public TranscriptTest {
 protected:
  // The transcript of `session` in `folder`, with a header saying what the arguments say.
  Path put(const std::string& folder, const codec::Uuid& session, std::optional<codec::Uuid> owner,
           std::string project, time::Timestamp started, std::uint8_t version = 1) {
    // The folder is given apart from the header's owner, because ownerless transcripts lie in
    // "local" and not in a folder named after an account.
    const Path path = root() / "transcripts" / folder / (session.to_string() + ".jsonl");
    fs::create_directories(path.parent_path());
    TranscriptHeader header{version, session, owner, std::move(project), started};
    test_support::write_text(path, json::to_compact(header) + "\n");
    return path;
  }

  // The library the cases below start from.
  void library() {
    const std::string mine = kOwner.to_string();
    put(mine, kS1, kOwner, "p", at(0));
    // Still inside a span of 60'000 ms, so the comparison must be in whole milliseconds; kS5, one
    // millisecond later, is outside.
    put(mine, kS2, kOwner, "p", at(60'000, 999'999));  // 60000.999 ms after the start
    put(mine, kS3, kOwner, "p", at(-1));
    put(mine, kS4, kOwner, "q", at(0));
    put(mine, kS5, kOwner, "p", at(60'001));
    // The readers refuse version 2, but removal has to find such a file all the same.
    put(mine, kS6, kOwner, "p", at(1'000), /*version=*/2);
    // The same session id as the first file, under another account. Removing kS1 for `kOwner` must
    // leave this one alone.
    put(kOther.to_string(), kS1, kOther, "p", at(0));
    put("local", kS7, std::nullopt, "p", at(0));
    // Another account's folder whose unreadable file is never looked at for this owner.
    test_support::write_text(root() / "transcripts" / kOther.to_string() / "broken.jsonl", "{");
  }

  // Paths are relative to the transcripts folder, the form that `mine()` gives too. The folder has
  // to exist, since the iterator throws otherwise.
  std::set<std::string> remaining() const {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root() / "transcripts")) {
      if (entry.is_regular_file()) {
        files.insert(fs::relative(entry.path(), root() / "transcripts").string());
      }
    }
    return files;
  }

  // With `remove` false the call goes through the same checks but leaves the files in place.
  Status recordings(const std::vector<RecordingScope>& scopes,
                    std::optional<std::string> owner = kOwner.to_string(), bool remove = true) {
    return transcript_store::session_recordings(store_, root(), scopes, owner, remove);
  }

  static std::string mine(const codec::Uuid& session) {
    return kOwner.to_string() + "/" + session.to_string() + ".jsonl";
  }

  // `runtime_` belongs to the base class, so it is built before the store and outlives it.
  VoiceStore store_{runtime_};
};

// Waits until `store`'s sequence is idle: the thread that ran its last job lets it go just after
// that job returned.
void wait_idle(VoiceStore& store) {
  // After 30 seconds the wait gives up without a word, and the check that follows in the test
  // fails instead of the run hanging.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!store.try_now([] {}) && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
}

// Sets the installed session's id in a job, and waits until the store is idle again.
std::shared_ptr<void> installed(VoiceStore& store, const codec::Uuid& session) {
  on_store(store, [&](VoiceRuntime& state) { state.session.emplace().id = session.to_string(); });
  wait_idle(store);
  // The session stays in the store, so there is nothing to release, and resetting the null pointer
  // does nothing.
  return nullptr;
}

// Keeps a job of `store`'s sequence running until it is dropped, then waits until the store is
// idle again.
std::shared_ptr<void> running_job(VoiceStore& store) {
  struct Held {
    VoiceStore* store;
    std::latch release{1};
    ~Held() {
      // The latch has to open before the wait, or the job could not end and the wait would run to
      // its limit. Waiting here also keeps the latch alive until the job has left it, since
      // members are destroyed after this body.
      release.count_down();
      wait_idle(*store);
    }
  };
  auto held = std::make_shared<Held>();
  held->store = &store;
  // The job gets a plain pointer. A shared one would keep `Held` alive from inside the job, and
  // the destructor that opens the latch would not run.
  EXPECT_TRUE(store.sequence().post([held = held.get()] { held->release.wait(); }));
  return held;
}

TEST_F(TranscriptRecordingsTest, RemovesTheFilesOfTheSessionsScopesOnly) {
  struct Case {
    const char* name;
    std::vector<RecordingScope> scopes;
    std::optional<std::string> owner;
    std::set<std::string> removed;
  };
  // For the span of 60'000 ms, kS1 at 0 and kS2 at 60'000.999 are in, kS3 at -1 and kS5 at 60'001
  // are out, and kS4 is out because of its project. In the case with two scopes, a span of 0 still
  // takes kS4, which started exactly at the start, and kS5 is taken by its id although it lies
  // outside the span.
  const std::vector<Case> cases = {
      {"one recording id", {by_ids(RecordingIds(kS1))}, kOwner.to_string(), {mine(kS1)}},
      {"a list of ids, one of another project",
       {by_ids(RecordingIds(std::vector<codec::Uuid>{kS2, kS4}))}, kOwner.to_string(), {mine(kS2)}},
      {"ids decide when a scope has them", {by_ids(RecordingIds(kS7))}, kOwner.to_string(), {}},
      {"the capture's time span, ends included; any version",
       {by_time(60'000)}, kOwner.to_string(), {mine(kS1), mine(kS2), mine(kS6)}},
      {"the first matching scope of several",
       {by_time(0, "q"), by_ids(RecordingIds(kS5))}, kOwner.to_string(), {mine(kS4), mine(kS5)}},
      {"a session without an owner reaches only ownerless transcripts",
       {by_time(60'000)}, std::nullopt, {"local/" + kS7.to_string() + ".jsonl"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "transcripts");
    library();
    const auto before = remaining();

    // The run without removal comes first, on the full library, so a file lost there is noticed
    // before the real removal.
    ASSERT_TRUE(recordings(c.scopes, c.owner, /*remove=*/false).ok());
    EXPECT_EQ(remaining(), before);

    Status removed = recordings(c.scopes, c.owner);
    ASSERT_TRUE(removed.ok()) << removed.error();
    // Taking the removed files from the earlier listing means that the other account's files, the
    // broken one included, must still be there.
    std::set<std::string> expected;
    for (const auto& file : before) {
      if (!c.removed.contains(file)) expected.insert(file);
    }
    EXPECT_EQ(remaining(), expected);
  }
}

TEST_F(TranscriptRecordingsTest, RefusesWithoutWaitingAndRemovesNothing) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>(VoiceStore&)> hold;
    std::vector<RecordingScope> scopes;
    std::string error;  // empty: succeeds
  };
  // Moves a guard into shared ownership so that it fits the common return type of `hold`; dropping
  // the pointer then releases the guard.
  const auto held = [](auto guard) { return std::make_shared<decltype(guard)>(std::move(guard)); };
  const std::vector<Case> cases = {
      {"a job of the Listen store is running", [](VoiceStore& store) { return running_job(store); },
       {by_time(60'000)}, std::string(errors::kListenBusy)},
      {"a transcript is being written",
       [&](VoiceStore& store) { return held(*store.transcripts()->write_permit().try_lock()); },
       {by_time(60'000)}, std::string(errors::kStorageBusy)},
      {"no scopes while Listen is busy", [](VoiceStore& store) { return running_job(store); }, {}, ""},
      {"a matching transcript is the active session's", [](VoiceStore& store) { return installed(store, kS2); },
       {by_time(60'000)}, std::string(errors::kStopListenFirst)},
      {"the active session's transcript does not match", [](VoiceStore& store) { return installed(store, kS3); },
       {by_ids(RecordingIds(kS1))}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "transcripts");
    library();
    const auto before = remaining();
    // A new store for each case, so a session installed by one case is not active in the next.
    VoiceStore store(runtime_);
    auto holding = c.hold(store);
    // The held job or permit is released further down on this same thread, so a call that waited
    // for it would never return.
    Status result = transcript_store::session_recordings(store, root(), c.scopes, kOwner.to_string(), true);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
      // With kS2 active, the scope also matches kS1 and kS6. They have to stay as well: a refusal
      // removes nothing at all.
      EXPECT_EQ(remaining(), before);
    }
    // Nothing is left held.
    holding.reset();
    EXPECT_TRUE(store.try_now([] {}).has_value());
    // Getting the permit shows that the call gave back its own hold on it, after success and after
    // refusal.
    EXPECT_TRUE(store.transcripts()->write_permit().try_lock());
  }
}

TEST_F(TranscriptRecordingsTest, FilesThatAreNoTranscriptsInAScannedFolder) {
  const std::string folder = kOwner.to_string();
  struct Case {
    const char* name;
    std::string file;
    std::string content;
    std::string error;  // empty: the matching transcript is removed
  };
  // What decides is whether the first line is whole. One that ends in a line feed but is no header
  // refuses the call, while an empty or cut-off one is passed over and its file is kept.
  const std::vector<Case> cases = {
      {"a first line that is no header", "x.jsonl", "{\"version\":1}\n",
       std::string(errors::kUnreadableHeader)},
      {"an empty transcript left by a crash", "y.jsonl", "", ""},
      {"a header cut off by a crash", "y.jsonl", "{\"version\":1,\"sess", ""},
      {"another extension is never opened", "notes.txt", "not json", ""},
      {"a name ending in jsonl without the extension", "x-jsonl", "not json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "transcripts");
    put(folder, kS1, kOwner, "p", at(0));
    test_support::write_text(root() / "transcripts" / folder / c.file, c.content);
    // A link to a transcript and a folder inside the account's folder are passed over.
    fs::create_directories(root() / "transcripts" / folder / "nested");
    test_support::write_text(root() / "transcripts" / folder / "nested" / "z.jsonl", "{");
    // The target is resolved from the link's own folder, so the link leads to a file in the first
    // case and to nothing in the others.
    fs::create_symlink("x.jsonl", root() / "transcripts" / folder / "link.jsonl");
    Status result = recordings({by_ids(RecordingIds(kS1))});
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_FALSE(fs::exists(root() / "transcripts" / mine(kS1)));
      EXPECT_TRUE(fs::exists(root() / "transcripts" / folder / c.file));
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
      // Folder entries come in no fixed order, so the unreadable header has to stop the call
      // before the first removal, even if the matching file was seen earlier.
      EXPECT_TRUE(fs::exists(root() / "transcripts" / mine(kS1)));
    }
  }
  // No transcripts folder: nothing to find.
  fs::remove_all(root() / "transcripts");
  EXPECT_TRUE(recordings({by_time(10)}).ok());
}

}  // namespace
}  // namespace kestro::voice::testing
