/*
 * Drives the sessions store through load and save_with_limit on files in a temporary folder and
 * checks both the returned document and the exact bytes left on disk. A save either writes a whole
 * checkpoint with a new generation id and an empty journal, or appends one line with the changed
 * sessions and the full order. A load takes the checkpoint and replays the journal lines that
 * carry its generation. The Cache passed to both calls lets a load skip the disk, and its
 * disk_replays counter shows whether it did. Hand-written journals need a save first, because the
 * generation they must quote is read from the checkpoint that save wrote.
 */
#include "src/storage/sessions/sessions_storage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec/uuid.h"
#include "base/core/os_error.h"
#include "base/files/fault_injection.h"
#include "src/storage/notes_storage.h"
#include "src/storage/sessions/errors.h"
#include "tests/src/storage/sessions/store_files.h"

namespace kestro::storage::sessions_storage {
namespace {

using storage::testing::document;
using storage::testing::read_text;
using storage::testing::session;
using storage::testing::TempFolder;
using storage::testing::whole_lines;
using storage::testing::write_text;

// Compared with the whole of the captured error output, line feed included, so a second message or
// a changed word fails the test. A load reports this one.
constexpr std::string_view kDamaged =
    "Sessions journal has a damaged record; later records are ignored\n";
// Reported by the save that cuts the damaged lines off, not by the load that found them.
constexpr std::string_view kDropping = "Dropping damaged sessions journal records\n";

// One store per test: the checkpoint, its journal beside it and the cache that goes with them.
// Tests that loop over cases with folders of their own still use this one cache, so it also has to
// cope with a change of path.
class SessionsJournal : public ::testing::Test {
 protected:
  // Hands back the raw result, for tests where an error or an absent document is what they expect.
  Result<std::optional<SessionsState>> load_now() { return load(cache_, checkpoint_); }

  // The stored document; fails the test when there is none.
  SessionsState loaded() {
    auto result = load(cache_, checkpoint_);
    // EXPECT rather than ASSERT, since a fatal assertion can only stand in a function returning
    // void. The test therefore runs on with an empty document after a failure. The error text is
    // only asked for when the check fails.
    EXPECT_TRUE(result.ok()) << result.error();
    if (!result.ok() || !result->has_value()) {
      ADD_FAILURE() << "no stored document";
      return {};
    }
    return **result;
  }

  // The document stored at `checkpoint`; fails the test when there is none.
  SessionsState loaded_from(const Path& checkpoint) {
    auto result = load(cache_, checkpoint);
    EXPECT_TRUE(result.ok()) << result.error();
    if (!result.ok() || !result->has_value()) {
      ADD_FAILURE() << "no stored document";
      return {};
    }
    return **result;
  }

  void save(const SessionsState& state, bool force = false) {
    Status saved = save_with_limit(cache_, checkpoint_, state, force);
    // A fatal failure leaves this helper only; the calling test continues with its next line.
    ASSERT_TRUE(saved.ok()) << saved.error();
  }

  // The generation as JSON text, quotes included, so it can be pasted into an expected journal
  // line as it is. It reads the file rather than the cache.
  std::string generation() {
    auto value = json::parse(read_text(checkpoint_));
    if (!value.ok() || !value->contains("journalGeneration")) return "(none)";
    return (*value)["journalGeneration"].dump();
  }

  std::vector<std::string> journal_lines() { return whole_lines(read_text(journal_)); }

  // Must stay above the two paths: members are initialized in the order of their declaration, and
  // both paths are built from this folder.
  TempFolder folder_;
  Path checkpoint_ = folder_.path() / "sessions.json";
  Path journal_ = folder_.path() / "sessions.journal";
  // One store's cache, as the sessions store keeps it.
  Cache cache_;
};

TEST_F(SessionsJournal, FirstSaveWritesACompactCheckpointWithANewGenerationAndAnEmptyJournal) {
  const SessionsState state = document({session("a"), session("b")});
  save(state);
  const std::string text = read_text(checkpoint_);
  const std::string body = json::to_compact(state);
  // The checkpoint is the plain compact document with one more member at its end: 23 characters of
  // key, punctuation and quotes, plus a 36-character id.
  ASSERT_EQ(text.size(), body.size() + std::string_view(R"(,"journalGeneration":"")").size() + 36);
  EXPECT_EQ(text.substr(0, body.size() - 1), body.substr(0, body.size() - 1));
  // The id starts after the body without its closing brace (body.size() - 1) and the 22 characters
  // from the comma to the opening quote, which gives body.size() + 21.
  const std::string id = text.substr(body.size() + 21, 36);
  auto uuid = codec::Uuid::parse(id);
  ASSERT_TRUE(uuid.ok()) << id;
  EXPECT_EQ(uuid->version(), 4);
  // Printing the parsed id must give the same text again, which pins its spelling as well as its
  // value.
  EXPECT_EQ(uuid->to_string(), id);
  EXPECT_TRUE(text.ends_with("\"}"));
  EXPECT_EQ(read_text(journal_), "");
  EXPECT_EQ(loaded(), state);
}

TEST_F(SessionsJournal, EachSaveAppendsOneRecordWithOnlyTheChangedSessions) {
  SessionsState state = document({session("a"), session("b"), session("c")});
  save(state);
  const std::string g = generation();
  // Saving an unchanged document still appends a record: metadata and order are written in full,
  // and only the upserts are empty.
  save(state);
  ASSERT_EQ(journal_lines().size(), 1u);
  EXPECT_EQ(journal_lines()[0],
            R"({"generation":)" + g +
                R"(,"metadata":{"activeSessionId":"a","orderInitialized":true,)"
                R"("analysisBackfillVersion":0,"seededSessionIds":[]},"order":["a","b","c"],)"
                R"("upserts":[]})");

  // b changes, c goes, d comes first.
  state.sessions[1].text = "changed";
  // Removes c, the last session. A removal has no entry of its own in the record; c is simply
  // missing from the order.
  state.sessions.pop_back();
  state.sessions.insert(state.sessions.begin(), session("d"));
  state.seeded_session_ids = {"d"};
  save(state);
  ASSERT_EQ(journal_lines().size(), 2u);
  EXPECT_EQ(journal_lines()[1],
            R"({"generation":)" + g +
                R"(,"metadata":{"activeSessionId":"a","orderInitialized":true,)"
                R"("analysisBackfillVersion":0,"seededSessionIds":["d"]},"order":["d","a","b"],)"
                R"("upserts":[)" + json::to_compact(state.sessions[0]) + "," +
                json::to_compact(state.sessions[2]) + "]}");
  EXPECT_EQ(generation(), g);
  EXPECT_EQ(loaded(), state);
}

TEST_F(SessionsJournal, AJournalWithoutCheckpointLoadsNothing) {
  // The line is well formed and ends in a line feed, so only the absent checkpoint can be the
  // reason that nothing loads.
  write_text(journal_, R"({"generation":null,"metadata":{},"order":[],"upserts":[]})" "\n");
  auto result = load_now();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(result->has_value());
}

TEST_F(SessionsJournal, TwoSessionsWithOneIdAreStoredWithTheFirstOnly) {
  SessionsState state = document({session("a", "first"), session("b"), session("a", "second")});
  save(state);
  EXPECT_EQ(loaded().sessions, (std::vector<StoredSession>{session("a", "first"), session("b")}));
}

// Journals written by hand over a checkpoint of the sessions a and b ("base"): what a replay
// makes of them, what it reports, and which lines the next save keeps.
TEST_F(SessionsJournal, ReplayAppliesWholeRecordsOfItsGenerationAndTheNextSaveRepairsTheRest) {
  // The lines come from a function because the generation is known only once the case's checkpoint
  // has been written.
  struct Case {
    std::string_view name;
    // The journal's lines, each followed by a line feed unless the case says otherwise.
    std::function<std::vector<std::string>(const std::string& generation)> lines;
    // Leaves the line feed off the last line, as an append cut short would.
    bool last_line_unfinished;
    std::vector<std::string> texts;  // "id:text" of the replayed sessions, in order
    bool damaged;
    std::vector<std::size_t> kept;  // indexes of the lines the next save keeps
  };
  // The generation goes in as JSON text, so a caller can pass a quoted id or a bare null.
  auto record = [](const std::string& generation, std::string_view order, std::string_view upserts) {
    return R"({"generation":)" + generation + R"(,"metadata":{"activeSessionId":"b","orderInitialized":true},"order":)" +
           std::string(order) + R"(,"upserts":)" + std::string(upserts) + "}";
  };
  const std::string a2 = json::to_compact(session("a", "a2"));
  const std::string c1 = json::to_compact(session("c", "c1"));
  const Case cases[] = {
      {"a whole record", [&](const std::string& g) { return std::vector{record(g, R"(["a","b"])", "[" + a2 + "]")}; },
       false, {"a:a2", "b:note"}, false, {0}},
      {"a last line without its line feed",
       [&](const std::string& g) {
         // The second record is complete JSON and would apply; the missing line feed alone makes
         // it count as unfinished. That is not damage: nothing is reported, and the next save
         // drops it silently.
         return std::vector{record(g, R"(["a","b"])", "[" + a2 + "]"), record(g, R"(["c"])", "[" + c1 + "]")};
       },
       true, {"a:a2", "b:note"}, false, {0}},
      {"an unparsable second of three lines",
       [&](const std::string& g) {
         return std::vector{record(g, R"(["a","b"])", "[" + a2 + "]"), std::string("{\"generation\":"),
                            record(g, R"(["c"])", "[" + c1 + "]")};
       },
       false, {"a:a2", "b:note"}, true, {0}},
      {"an order naming an id neither upserted nor present",
       [&](const std::string& g) {
         // A record applies whole or not at all: the unknown x also keeps the valid a from taking
         // effect, and the good record after it is ignored too. The checkpoint's a and b remain.
         return std::vector{record(g, R"(["a","x"])", "[]"), record(g, R"(["a"])", "[]")};
       },
       false, {"a:note", "b:note"}, true, {}},
      {"upserts without ids", [&](const std::string& g) { return std::vector{record(g, R"(["a"])", R"([{"title":"t"}])")}; },
       false, {"a:note", "b:note"}, true, {}},
      {"a session left out of the order",
       [&](const std::string& g) { return std::vector{record(g, R"(["b"])", "[]")}; },
       false, {"b:note"}, false, {0}},
      {"new sessions in the record's order",
       [&](const std::string& g) {
         // The first record gives c, b, a. The second names c twice, and its first place counts:
         // b, c, a.
         return std::vector{record(g, R"(["c","b","a"])", "[" + c1 + "]"), record(g, R"(["b","c","a","c"])", "[]")};
       },
       false, {"b:note", "c:c1", "a:note"}, false, {0, 1}},
      {"records of another generation",
       [&](const std::string& g) {
         // Foreign records before and after the matching one are passed over without a message and
         // stay in the journal; only the middle line changes the document.
         return std::vector{record(R"("0d8e1a4c-0000-4000-8000-000000000000")", R"(["c"])", "[" + c1 + "]"),
                            record(g, R"(["a","b"])", "[" + a2 + "]"),
                            record("null", R"(["c"])", "[" + c1 + "]")};
       },
       false, {"a:a2", "b:note"}, false, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const Path checkpoint = folder.path() / "sessions.json";
    const Path journal = folder.path() / "sessions.journal";
    // Not forced, yet it writes a checkpoint, because the case's folder is new and holds no store.
    ASSERT_TRUE(save_with_limit(cache_, checkpoint, document({session("a"), session("b")}), false).ok());
    const std::string g = (*json::parse(read_text(checkpoint)))["journalGeneration"].dump();
    const std::vector<std::string> lines = c.lines(g);
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      text += lines[i];
      if (i + 1 < lines.size() || !c.last_line_unfinished) text += '\n';
    }
    write_text(journal, text);

    ::testing::internal::CaptureStderr();
    auto result = load(cache_, checkpoint);
    const std::string replay_messages = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(result->has_value());
    std::vector<std::string> texts;
    for (const StoredSession& s : (*result)->sessions) texts.push_back(s.id + ":" + s.text);
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(replay_messages, c.damaged ? std::string(kDamaged) : "");

    SessionsState next = **result;
    // Changes one session, so that the next save has something to append.
    next.sessions.back().text += "+";
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_with_limit(cache_, checkpoint, next, false).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.damaged ? std::string(kDropping) : "");
    std::vector<std::string> expected;
    for (std::size_t i : c.kept) expected.push_back(lines[i]);
    std::vector<std::string> after = whole_lines(read_text(journal));
    // The kept lines plus exactly one new record. An unfinished or damaged tail left in place
    // would show here, and the new record could not be read after it.
    ASSERT_EQ(after.size(), expected.size() + 1);
    after.pop_back();
    EXPECT_EQ(after, expected);
    ::testing::internal::CaptureStderr();
    auto again = load(cache_, checkpoint);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(again.ok() && again->has_value());
    EXPECT_EQ(**again, next);
  }
}

TEST_F(SessionsJournal, CheckpointsWhenForcedOrWhenTheJournalWouldPassFourMebibytes) {
  SessionsState state = document({session("a")});
  save(state);
  const std::string first = generation();

  state.sessions[0].text = "forced";
  save(state, /*force=*/true);
  EXPECT_NE(generation(), first);
  EXPECT_EQ(read_text(journal_), "");
  EXPECT_EQ(loaded(), state);

  // Two records that fill the journal to exactly 4,194,304 bytes, then one more.
  const std::string before = generation();
  state.sessions[0].text = std::string(1000, 'x');
  save(state);
  const std::size_t first_line = read_text(journal_).size();
  // The bytes of a record apart from its text, line feed included. The text is plain letters,
  // which JSON does not escape, so one character is one byte.
  const std::size_t overhead = first_line - 1000;
  // The second line is the text plus the same overhead, that is kJournalLimit - first_line bytes,
  // and both lines together reach the limit exactly. Reaching it is allowed; only passing it
  // forces a checkpoint.
  state.sessions[0].text = std::string(kJournalLimit - first_line - overhead, 'y');
  save(state);
  EXPECT_EQ(read_text(journal_).size(), kJournalLimit);
  EXPECT_EQ(generation(), before);
  EXPECT_EQ(loaded(), state);

  // Even this short record no longer fits, so the save writes a new checkpoint and empties the
  // journal.
  state.sessions[0].text = "z";
  save(state);
  EXPECT_EQ(read_text(journal_), "");
  EXPECT_NE(generation(), before);
  EXPECT_EQ(loaded(), state);
}

TEST_F(SessionsJournal, DocumentsPastTheSizeLimitAreRefusedUnlessTheStoredOneIsLarger) {
#ifdef __SANITIZE_THREAD__
  // Documents of many mebibytes saved on one thread: three minutes under ThreadSanitizer with
  // nothing to check. The AddressSanitizer runner runs it.
  GTEST_SKIP() << "single-threaded";
#endif
  const std::string limit_message(kNotesLimitReached);
  // Compact text of one session with an empty text, then the text that makes it `bytes` long.
  auto of_size = [](std::uint64_t bytes, bool stored) {
    SessionsState state = document({session("a", "")});
    json::Value value = *prepared(state);
    // The generation counts towards the size: null takes 4 bytes, a quoted 36-character id 38. The
    // filler is then measured against a document with an empty text, so the total is `bytes`
    // exactly.
    value["journalGeneration"] = stored ? json::Value(std::string(36, '0')) : json::Value();
    state.sessions[0].text.assign(bytes - *compact_size(value), 'n');
    return state;
  };
  constexpr std::uint64_t kMiB = 1024 * 1024;

  // One byte too many even with a null generation, and no stored document to compare with. The
  // refusal must come before a file is created.
  Status refused = save_with_limit(cache_, checkpoint_, of_size(kSizeLimit + 1, false), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), limit_message);
  EXPECT_FALSE(std::filesystem::exists(checkpoint_));

  // A stored document of 70 MiB, left by an older version.
  json::Value stored = *prepared(of_size(70 * kMiB, true));
  stored["journalGeneration"] = std::string(36, '0');
  write_text(checkpoint_, json::write_compact(stored));
  // Accepted because it is smaller than the 70 MiB stored. The file then measures 69 MiB, so the
  // save rewrote the checkpoint.
  save(of_size(69 * kMiB, true));
  EXPECT_EQ(std::filesystem::file_size(checkpoint_), 69 * kMiB);
  // The bar has moved down with the last save: 71 MiB is now compared with the stored 69 MiB.
  refused = save_with_limit(cache_, checkpoint_, of_size(71 * kMiB, true), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), limit_message);
}

TEST_F(SessionsJournal, OnlyAnOutsideChangeToEitherFileMakesTheNextLoadReadTheDisk) {
  struct Case {
    std::string_view name;
    std::function<void(const Path& checkpoint, const Path& journal)> change;
    // Disk reads expected over two loads in a row: 1 means the first load read the files and
    // filled the cache for the second.
    std::uint64_t replays;
    bool journal_kept = true;
  };
  auto set_mtime = [](const Path& path) {
    // Leaves the access time alone and sets the modification time to a fixed past moment, so the
    // file differs from what the cache remembers in its time only.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const Case cases[] = {
      {"nothing", [](const Path&, const Path&) {}, 0},
      {"the checkpoint's time", [&](const Path& c, const Path&) { set_mtime(c); }, 1},
      {"the journal's time", [&](const Path&, const Path& j) { set_mtime(j); }, 1},
      {"the journal's size", [](const Path&, const Path& j) { storage::testing::append_text(j, "{"); }, 1},
      {"the journal removed", [](const Path&, const Path& j) { std::filesystem::remove(j); }, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionsState checkpointed = document({session("a"), session("b")});
    // Forced, so each case starts from a fresh checkpoint and an empty journal, whatever the case
    // before did to the files.
    save(checkpointed, /*force=*/true);
    SessionsState state = checkpointed;
    state.sessions[1].text = "journal";
    save(state);
    c.change(checkpoint_, journal_);
    const std::uint64_t before = cache_.disk_replays;
    // The changed text of b is only in the journal; with the journal gone, the load falls back to
    // the checkpoint.
    const SessionsState expected = c.journal_kept ? state : checkpointed;
    EXPECT_EQ(loaded(), expected);
    EXPECT_EQ(loaded(), expected);
    EXPECT_EQ(cache_.disk_replays - before, c.replays);
  }
}

TEST_F(SessionsJournal, AFailedJournalFlushIsReturnedAndLeavesNothingCached) {
  SessionsState state = document({session("a")});
  save(state);
  state.sessions[0].text = "b";
  {
    // The fault ends with this block, so the load below meets a working disk.
    files::testing::FaultScope faults({.file_sync = EIO});
    Status saved = save_with_limit(cache_, checkpoint_, state, false);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), os_error_text(EIO));
  }
  // Read after the failed save, so the count covers the load alone. A failed flush leaves it open
  // what reached the disk, which is why the cache may not answer.
  const std::uint64_t before = cache_.disk_replays;
  (void)loaded();
  EXPECT_EQ(cache_.disk_replays - before, 1u);
}

// A journal that this store cannot have written: it is ignored unread, the load gives the
// checkpoint, and the next save writes a checkpoint and a new, regular journal.
TEST_F(SessionsJournal, AJournalThatIsNoRegularFileOfBoundedSizeIsIgnoredAndReplacedAtTheNextSave) {
  struct Case {
    std::string_view name;
    // Puts the journal in place; `record` is a whole line of the checkpoint's generation.
    std::function<void(const Path& journal, const Path& outside, const std::string& record)> plant;
  };
  const Case cases[] = {
      {"over twice the writer's limit",
       [](const Path& journal, const Path&, const std::string& record) {
         // Begins with a record that would apply, then grows with foreign ones until it is past
         // the limit. Reading even the first line would remove b and show in the result.
         std::string text = record;
         const std::string other = R"({"generation":null,"metadata":{},"order":[],"upserts":[]})" "\n";
         while (text.size() <= kJournalReadLimit) text += other;
         write_text(journal, text);
       }},
      {"a named pipe", [](const Path& journal, const Path&, const std::string&) {
         // Opening a pipe for reading normally waits for a writer, and there is none here: a load
         // that opened it that way would hang.
         ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
       }},
      {"a symbolic link to a journal elsewhere",
       [](const Path& journal, const Path& outside, const std::string& record) {
         write_text(outside, record);
         std::filesystem::create_symlink(outside, journal);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const Path checkpoint = folder.path() / "data" / "sessions.json";
    const Path journal = folder.path() / "data" / "sessions.journal";
    const Path outside = folder.path() / "outside.journal";
    const SessionsState checkpointed = document({session("a"), session("b")});
    ASSERT_TRUE(save_with_limit(cache_, checkpoint, checkpointed, true).ok());
    const std::string g = (*json::parse(read_text(checkpoint)))["journalGeneration"].dump();
    // The order leaves out b, so a journal that was read after all gives a document different from
    // the checkpoint.
    const std::string record = R"({"generation":)" + g +
                               R"(,"metadata":{},"order":["a"],"upserts":[]})" "\n";
    // The path must be free, since mkfifo and create_symlink fail on an existing name.
    std::filesystem::remove(journal);
    c.plant(journal, outside, record);
    const std::string outside_before = std::filesystem::exists(outside) ? read_text(outside) : "";

    ::testing::internal::CaptureStderr();
    auto result = load(cache_, checkpoint);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kJournalUnusable) + "\n");
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, checkpointed);

    SessionsState next = checkpointed;
    next.sessions[0].text = "next";
    ASSERT_TRUE(save_with_limit(cache_, checkpoint, next, false).ok());
    // A save that was not forced still has to start a new generation, as there is no usable
    // journal to append to.
    EXPECT_NE((*json::parse(read_text(checkpoint)))["journalGeneration"].dump(), g);
    struct stat st {};
    // lstat looks at the name itself; stat would follow a link and report its target as a regular
    // file.
    ASSERT_EQ(::lstat(journal.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    if (std::filesystem::exists(outside)) {
      EXPECT_EQ(read_text(outside), outside_before);
    }
    auto again = load(cache_, checkpoint);
    ASSERT_TRUE(again.ok() && again->has_value());
    EXPECT_EQ(**again, next);
  }
}

// A symbolic link where the journal lies is never written through: whether the save appends,
// writes the first checkpoint or a forced one, the file it points to stays as it was.
TEST_F(SessionsJournal, ALinkPlantedAtTheJournalsPathNeverLetsASaveWriteOutside) {
  struct Case {
    std::string_view name;
    bool stored_first;  // a checkpoint and one journal record exist before the link is planted
    bool move_journal_outside;  // the link points to the store's own journal, moved outside
    bool force;
  };
  const Case cases[] = {
      {"the first save", false, false, false},
      {"a journal record, the cache still valid", true, true, false},
      {"a forced checkpoint", true, false, true},
      {"a journal record after another program's link", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const Path checkpoint = folder.path() / "data" / "sessions.json";
    const Path journal = folder.path() / "data" / "sessions.journal";
    const Path outside = folder.path() / "outside";
    // The link is planted before the first save in one case, so the folder has to exist already.
    std::filesystem::create_directories(checkpoint.parent_path());
    SessionsState state = document({session("a"), session("b")});
    if (c.stored_first) {
      ASSERT_TRUE(save_with_limit(cache_, checkpoint, state, true).ok());
      state.sessions[0].text = "journal";
      ASSERT_TRUE(save_with_limit(cache_, checkpoint, state, false).ok());
    }
    if (c.move_journal_outside) {
      // Through the link, the store's own file shows the same size and modification time as
      // before. Only a check of the path itself can notice the change.
      std::filesystem::rename(journal, outside);
    } else {
      // Removing a missing file is no error, which the first-save case relies on.
      std::filesystem::remove(journal);
      write_text(outside, "a file of another program\n");
    }
    std::filesystem::create_symlink(outside, journal);
    const std::string outside_before = read_text(outside);

    state.sessions[1].text = "saved";
    ::testing::internal::CaptureStderr();
    Status saved = save_with_limit(cache_, checkpoint, state, c.force);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(read_text(outside), outside_before);
    struct stat st {};
    ASSERT_EQ(::lstat(journal.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(loaded_from(checkpoint), state);
  }
}

TEST_F(SessionsJournal, AReplayNeedsACheckpointWithSessionIdsOnlyWhenARecordApplies) {
  struct Case {
    std::string_view name;
    std::string checkpoint;
    std::string journal;
    std::string outcome;  // "ok" or the error
  };
  // The record carries no ids, so an error about sessions or ids can only stem from the checkpoint
  // it is applied to.
  const std::string record = R"({"generation":"g","metadata":{},"order":[],"upserts":[]})" "\n";
  const Case cases[] = {
      {"sessions not a list, no record", R"({"sessions":{},"journalGeneration":"g"})", "", "expected"},
      {"sessions not a list", R"({"sessions":{},"journalGeneration":"g"})", record, "Invalid sessions"},
      {"a session without id", R"({"sessions":[{"id":1}],"journalGeneration":"g"})", record,
       "Invalid session id"},
      {"only other generations", R"({"sessions":[{"id":1}],"journalGeneration":"h"})", record, "expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(checkpoint_, c.checkpoint);
    write_text(journal_, c.journal);
    auto result = load_now();
    ASSERT_FALSE(result.ok());
    // Without an applied record the checkpoint reaches the document reader, which refuses it.
    if (c.outcome == "expected") {
      // Here the case's outcome is a word to look for in the reader's message, not the whole
      // error.
      EXPECT_NE(result.error().find("expected"), std::string::npos) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.outcome);
    }
  }
}

}  // namespace
}  // namespace kestro::storage::sessions_storage
