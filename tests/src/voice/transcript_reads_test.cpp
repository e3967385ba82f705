// Reading transcripts back: windows and their index, whole transcripts, and the outbox behind a
// live journal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/watch.h"
#include "src/voice/transcripts/transcript_errors.h"
#include "tests/src/voice/transcript_fixture.h"

namespace kestro::voice::testing {
namespace {

namespace fs = std::filesystem;
namespace errors = transcript_errors;

// The defaults make a header that both readers accept for `kOwner` and `kSession`, so a case that
// changes one argument has one cause for its refusal. The start second is written out as
// 2024-03-01T12:00:00Z, and the offset check in the strict readers' test searches for exactly that
// text; with another start, `find` would return npos and `replace` would throw.
std::string header_line(std::uint8_t version = 1, std::optional<codec::Uuid> owner = kOwner,
                        codec::Uuid session = kSession) {
  TranscriptHeader header{version, session, owner, "p", time::Timestamp{1'709'294'400, 0}};
  return json::to_compact(header) + "\n";
}

// The text repeats the number, so a test can tell which line was parsed. The id is random, so two
// calls with the same arguments give different lines; a test that writes a line in pieces has to
// keep the string.
std::string turn_line(std::uint64_t seq, std::uint64_t start_ms = 0, std::uint64_t end_ms = 1) {
  SpokenTurn turn{codec::Uuid::v4(), seq, Source::system, start_ms, end_ms, "turn " + std::to_string(seq)};
  return json::to_compact(turn) + "\n";
}

// Numbers run from 1 without a gap, which the readers insist on. Zero turns give a file with just
// its header line.
std::string transcript(std::uint64_t turns) {
  std::string text = header_line();
  for (std::uint64_t seq = 1; seq <= turns; ++seq) text += turn_line(seq);
  return text;
}

std::vector<std::uint64_t> seqs(const std::vector<SpokenTurn>& turns) {
  std::vector<std::uint64_t> out;
  for (const auto& turn : turns) out.push_back(turn.seq);
  return out;
}

// Both ends are included, so range(6, 8) is 6, 7, 8, and a `first` above `last` gives an empty
// list. `last` must stay below the largest 64-bit value, or the loop condition could not become
// false.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t seq = first; seq <= last; ++seq) out.push_back(seq);
  return out;
}

// Raises the stop signal, opens `gate`, and then waits until it is cancelled.
asio::awaitable<void> stop_meanwhile(async::WatchSender<bool> stop, std::shared_ptr<std::latch> gate,
                                     async::WatchReceiver<bool> never) {
  // The stop goes up before the gate opens. In the other order the freed worker could finish the
  // read before the stop was raised, and the test would no longer cover a stop during a read.
  stop.send_replace(true);
  gate->count_down();
  // The caller keeps the sender of `never` alive and sends nothing through it, so this coroutine
  // cannot finish and win the race. It is there to be cancelled when the read completes.
  auto waiting = never.changed();
  (void)co_await std::move(waiting);
}

// The outbox's next turn, with the stop raised while that turn's line is being read: both run on
// one strand, and the read goes first, so the stop comes only once the read is waiting for the
// blocking worker that `gate` holds.
asio::awaitable<Result<std::optional<SpokenTurn>>> next_stopped_meanwhile(
    TranscriptOutbox outbox, async::WatchReceiver<bool> stop_rx, async::WatchSender<bool> stop_tx,
    std::shared_ptr<std::latch> gate, async::WatchReceiver<bool> never) {
  auto reading = outbox.next(stop_rx);
  auto stopping = stop_meanwhile(std::move(stop_tx), std::move(gate), std::move(never));
  auto first = co_await async::race(std::move(reading), std::move(stopping));
  // The index says which coroutine finished first: 0 is the read, 1 the stop. Turning 1 into an
  // error gives the test a readable failure, where `std::get<0>` would throw.
  if (first.index() != 0) co_return Err(std::string("the stop ended first"));
  co_return std::get<0>(std::move(first));
}

// The two readers are reached differently: `window()` goes through `library_`, whose index lives
// on between calls within a test, while `read()` gets just the root folder and parses the whole
// file.
class TranscriptReadsTest : public TranscriptTest {
 protected:
  // A new file each time (a transcript is never rewritten in place).
  void put(const std::string& text, const codec::Uuid& session = kSession) {
    fs::create_directories(file(session).parent_path());
    // Without the removal, the write would reuse the existing file and keep its creation time, by
    // which the index tells a replaced file apart. Removing a file that is not there does nothing,
    // so the first call works too.
    fs::remove(file(session));
    test_support::write_text(file(session), text);
  }
  // Appends in place, so the file stays the same one to the index and just grows. The stream
  // closes on return, so the bytes are in the file before the next read.
  void add(const std::string& text) {
    std::ofstream out(file(), std::ios::binary | std::ios::app);
    out << text;
  }
  // `session` picks the path and is also the session the header must name. The owner is fixed to
  // `kOwner`, so a header with another owner has to be refused.
  Result<std::vector<SpokenTurn>> window(TranscriptWindow window = {},
                                         const codec::Uuid& session = kSession) {
    return transcript_store::read_window_blocking(*library_, file(session), kOwner, session, window);
  }
  Result<SavedTranscript> read() { return transcript_store::read_blocking(root(), kOwner, kSession); }
};

TEST_F(TranscriptReadsTest, WindowsTakeTheNewestTurnsOrARange) {
  put(transcript(30));
  struct Case {
    const char* name;
    // The values are, in order, how many of the newest turns to take, the last number included,
    // and the number after which the window starts. With 30 turns, {5, none, 0} starts at 30 - 5 +
    // 1 = 26 and gives 26 to 30, and {nullopt, 8, 5} gives 6 to 8. The upper end applies before
    // the count: the newest 100 through 10 are 1 to 10.
    TranscriptWindow window;
    std::vector<std::uint64_t> expected;
  };
  // As an upper end, the largest value leaves the window open towards the newest turn.
  const std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {"newest 100 of 30", {100, none, 0}, range(1, 30)},
      {"newest 100 through 10", {100, 10, 0}, range(1, 10)},
      {"newest 5", {5, none, 0}, range(26, 30)},
      {"newest 0", {0, none, 0}, {}},
      {"after 12 through 12", {std::nullopt, 12, 12}, {}},
      {"after the last turn", {std::nullopt, none, 40}, {}},
      {"after 5 through 8", {std::nullopt, 8, 5}, range(6, 8)},
      {"everything", {std::nullopt, none, 0}, range(1, 30)},
  };
  // The cases share one file and one library, so those after the first also check that an earlier
  // window does not affect a later one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto turns = window(c.window);
    ASSERT_TRUE(turns.ok()) << turns.error();
    EXPECT_EQ(seqs(*turns), c.expected);
  }
}

TEST_F(TranscriptReadsTest, ACutOffLastLineIsLeftForALaterWindow) {
  put(transcript(3));
  // Built once and then split: a second `turn_line(4)` would carry another random id, and the two
  // pieces would not form one line.
  const std::string fourth = turn_line(4);
  // Twenty characters hold no line feed, so the line counts as not yet written. The window has to
  // end at turn 3 without an error.
  add(fourth.substr(0, 20));
  auto before = window();
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_EQ(seqs(*before), range(1, 3));

  add(fourth.substr(20));
  auto after = window();
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(seqs(*after), range(1, 4));
  EXPECT_EQ(after->back().text, "turn 4");

  // The whole reader ignores a cut-off tail and says so.
  add(turn_line(5).substr(0, 10));
  auto saved = read();
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(seqs(saved->turns), range(1, 4));
  EXPECT_TRUE(saved->partial_tail);
}

TEST_F(TranscriptReadsTest, AnUnchangedFileIsNotIndexedAgainAndAReplacedOneIsIndexedAnew) {
  put(transcript(10));
  // This first window fills the index that the following steps rely on.
  ASSERT_TRUE(window().ok());

  // Spoil turn 2 in place, keeping the length and the modification time: only the window's own
  // lines are parsed again, so a window that leaves turn 2 out still reads.
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  std::string text = test_support::read_text(file());
  // Among turns 1 to 10 the first match is turn 2. The search text and its replacement are both 7
  // characters long, so the offsets of the later lines stay right.
  const std::size_t second = text.find("\"seq\":2");
  text.replace(second, 7, "\"seq\":X");
  {
    // Opened without O_TRUNC, so the same file is overwritten byte for byte and its length does
    // not change.
    const int fd = ::open(file().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    // The write has just moved the modification time, so the old times can be put back only after
    // it.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  // The newest 3 of 10 are 8 to 10, which leaves the spoiled turn 2 outside the window.
  auto newest = window({3});
  ASSERT_TRUE(newest.ok()) << newest.error();
  EXPECT_EQ(seqs(*newest), range(8, 10));

  // A new file in its place, longer and laid out differently, is read from its start: told
  // apart by its creation time, which some file systems do not keep.
  struct statx birth {};
  // statx can return 0 without having filled in the creation time, so the mask has to be checked
  // as well.
  ASSERT_EQ(::statx(AT_FDCWD, file().c_str(), 0, STATX_BTIME, &birth), 0);
  // Skipping returns from the test here, after the checks on the unchanged file have already run.
  if (!(birth.stx_mask & STATX_BTIME)) GTEST_SKIP() << "the file system keeps no creation times";
  const Path fresh = file().string() + ".new";
  std::string replacement = header_line();
  // Start times such as 12000 make these lines longer than those of `transcript()`, which leaves
  // them at 0. Offsets kept from the old file would therefore miss the line starts, and the start
  // time of the last turn shows which file was read.
  for (std::uint64_t seq = 1; seq <= 12; ++seq) replacement += turn_line(seq, seq * 1000, seq * 1000 + 5);
  // The new file is written while the old one still exists, so the two cannot share an inode. The
  // rename then swaps it in at the same path.
  test_support::write_text(fresh, replacement);
  fs::rename(fresh, file());
  auto replaced = window({2});
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(seqs(*replaced), range(11, 12));
  EXPECT_EQ(replaced->back().start_ms, 12000u);
}

TEST_F(TranscriptReadsTest, TheIndexKeepsEightFilesAndANinthEmptiesIt) {
  std::vector<codec::Uuid> sessions;
  for (int i = 0; i < 9; ++i) {
    sessions.push_back(codec::Uuid::v4());
    // The header has to name the file's own session, since a window refuses a header that names
    // another.
    put(header_line(1, kOwner, sessions.back()) + turn_line(1), sessions.back());
  }
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(window({}, sessions[i]).ok());
  {
    // The count is read under the index's mutex, and the block ends the lock before the next
    // `window()` works on the same index.
    ThreadLock lock(library_->index_mutex());
    EXPECT_EQ(library_->indexed_paths(), 8u);
  }
  ASSERT_TRUE(window({}, sessions[0]).ok());  // known: nothing is dropped
  // The ninth file finds eight entries, so the index is emptied and then takes this one: the count
  // goes from 8 to 1, not to 9 or 0.
  ASSERT_TRUE(window({}, sessions[8]).ok());
  ThreadLock lock(library_->index_mutex());
  EXPECT_EQ(library_->indexed_paths(), 1u);
}

TEST_F(TranscriptReadsTest, StrictReadersRefuseOtherFilesAsTheirRulesSay) {
  struct Case {
    const char* name;
    std::string text;
    std::string window_error;  // empty: the window reads
    std::string read_error;    // empty: the whole read succeeds
  };
  const std::string ownership(errors::kOwnershipMismatch);
  // The readers differ in three cases: a header without its line feed, a blank line between turns,
  // and a file of blank lines. In the texts, `size() - 1` cuts off the line feed, and `size() - 2`
  // cuts off the closing brace too, so that another key can be added before the object is closed
  // again.
  const std::vector<Case> cases = {
      {"version 2", header_line(2) + turn_line(1), ownership, ownership},
      {"another owner", header_line(1, kOther) + turn_line(1), ownership, ownership},
      {"no owner", header_line(1, std::nullopt) + turn_line(1), ownership, ownership},
      {"another session", header_line(1, kOwner, kOther) + turn_line(1), ownership, ownership},
      {"a header without its line feed", header_line().substr(0, header_line().size() - 1),
       ownership, std::string(errors::kIncompleteHeader)},
      {"a header that is no header", "{\"version\":1}\n" + turn_line(1),
       std::string(errors::kInvalidHeader), std::string(errors::kInvalidHeader)},
      {"a key given twice", header_line().substr(0, header_line().size() - 2) + ",\"version\":1}\n",
       std::string(errors::kInvalidHeader), std::string(errors::kInvalidHeader)},
      {"a blank line between turns", header_line() + turn_line(1) + "\n" + turn_line(2),
       std::string(errors::kCorrupt), ""},
      {"a turn that is no turn", header_line() + "{\"seq\":1}\n", std::string(errors::kCorrupt),
       std::string(errors::kCorrupt)},
      {"a gap in the numbers", header_line() + turn_line(1) + turn_line(3),
       std::string(errors::kInvalidSequence), std::string(errors::kInvalidSequence)},
      {"a turn ending before it starts", header_line() + turn_line(1, 5, 4),
       std::string(errors::kInvalidSequence), std::string(errors::kInvalidSequence)},
      {"only blank lines", "\n\n", std::string(errors::kInvalidHeader),
       std::string(errors::kMissingHeader)},
      {"unknown keys", header_line().substr(0, header_line().size() - 2) + ",\"x\":[1]}\n" +
                           turn_line(1), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path and one library, so a window answered from the previous case's
    // index would show up here as a wrong result.
    put(c.text);
    auto turns = window();
    if (c.window_error.empty()) {
      EXPECT_TRUE(turns.ok()) << turns.error();
    } else {
      ASSERT_FALSE(turns.ok());
      EXPECT_EQ(turns.error(), c.window_error);
    }
    auto saved = read();
    if (c.read_error.empty()) {
      ASSERT_TRUE(saved.ok()) << saved.error();
      // The texts that the whole reader accepts end with a line feed, so no tail may be reported.
      EXPECT_FALSE(saved->partial_tail);
    } else {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error(), c.read_error);
    }
  }
  // Blank lines are skipped by the whole reader, and a start time with an offset is read as UTC.
  std::string offset = header_line();
  // The replaced text is 20 characters long. 14:30:00.5 at +02:30 is 12:00:00.5 in UTC, so the
  // seconds equal those of the default header and the half second becomes 500'000'000 nanoseconds.
  offset.replace(offset.find("2024-03-01T12:00:00Z"), 20, "2024-03-01T14:30:00.5+02:30");
  put(offset + "\n" + turn_line(1) + "\n\n" + turn_line(2));
  auto saved = read();
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(seqs(saved->turns), range(1, 2));
  EXPECT_EQ(saved->header.started_at, (time::Timestamp{1'709'294'400, 500'000'000}));
}

TEST_F(TranscriptReadsTest, FilesOver64MiBAndMissingFilesAreRefused) {
  put(transcript(1));
  // Truncating to a larger size extends the file with zero bytes and writes no 64 MiB of data. It
  // is one byte over the limit, and the size has to be refused before the zeros are parsed, or
  // another error would come back.
  ASSERT_EQ(::truncate(file().c_str(), static_cast<off_t>(kTranscriptFileLimit + 1)), 0);
  auto turns = window();
  ASSERT_FALSE(turns.ok());
  EXPECT_EQ(turns.error(), errors::kTooLarge);
  auto saved = read();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), errors::kTooLarge);

  fs::remove(file());
  auto missing = window();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), transcript_store::storage_error(ENOENT));
}

TEST_F(TranscriptReadsTest, TheOutboxHandsOutEachCommittedTurnOnce) {
  auto journal = create();
  ASSERT_TRUE(journal);
  auto outbox = journal->outbox();
  ASSERT_TRUE(outbox.ok()) << outbox.error();
  auto [stop_tx, stop_rx] = async::watch(false);

  ASSERT_TRUE(append(*journal, "one").ok());
  ASSERT_TRUE(append(*journal, "two").ok());
  // Committed counts what the journal has written and is 2 before anything is handed out;
  // `delivered()` follows behind, one per call of `next()`.
  EXPECT_EQ(outbox->committed(), 2u);
  for (std::uint64_t seq : {1u, 2u}) {
    auto turn = run(outbox->next(stop_rx));
    ASSERT_TRUE(turn.ok()) << turn.error();
    ASSERT_TRUE(turn->has_value());
    EXPECT_EQ((*turn)->seq, seq);
    EXPECT_EQ(outbox->delivered(), seq);
  }

  // Waiting for a turn not yet committed.
  auto waiting = async::spawn_joinable(runtime_, outbox->next(stop_rx));
  // Nothing here forces the spawned call to be waiting already when this append runs. In either
  // order it must return turn three.
  ASSERT_TRUE(append(*journal, "three").ok());
  auto third = run(waiting.join());
  ASSERT_TRUE(third.ok() && third->has_value());
  EXPECT_EQ((*third)->text, "three");

  // The stop signal ends a wait; the journal's end ends the outbox after the last turn.
  auto stopped = async::spawn_joinable(runtime_, outbox->next(stop_rx));
  // A stop is not an error: the result is ok and holds no turn.
  stop_tx.send_replace(true);
  auto none = run(stopped.join());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // The first signal stays raised, and a call that sees it raised hands out nothing, so the
  // remaining calls need a new one.
  auto [go_tx, go_rx] = async::watch(false);
  ASSERT_TRUE(append(*journal, "four").ok());
  // The journal ends while turn four is committed but not handed out. The outbox must still
  // deliver it, and just the call after that reports the end.
  journal.reset();
  auto fourth = run(outbox->next(go_rx));
  ASSERT_TRUE(fourth.ok() && fourth->has_value());
  EXPECT_EQ((*fourth)->text, "four");
  auto end = run(outbox->next(go_rx));
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_FALSE(end->has_value());
}

TEST_F(TranscriptReadsTest, AStopWhileACommittedLineIsReadStillHandsOutItsTurn) {
  auto journal = create();
  ASSERT_TRUE(journal);
  auto outbox = journal->outbox();
  ASSERT_TRUE(outbox.ok()) << outbox.error();
  ASSERT_TRUE(append(*journal, "one").ok());

  // One blocking worker, held until the stop has been raised.
  async::Runtime narrow{async::RuntimeOptions{.async_threads = 1, .max_blocking_threads = 1}};
  auto gate = std::make_shared<std::latch>(1);
  // This job takes the one blocking worker, so the outbox's file read queues behind it and cannot
  // start until the gate opens.
  narrow.post_blocking([gate] { gate->wait(); });
  auto [stop_tx, stop_rx] = async::watch(false);
  auto [never_tx, never_rx] = async::watch(false);
  // `next_stopped_meanwhile` opens the gate itself. The time limit keeps a lost wake-up from
  // hanging the test run.
  auto turn = async::block_on(narrow, next_stopped_meanwhile(*outbox, stop_rx, stop_tx, gate, never_rx),
                              std::chrono::seconds(30));
  ASSERT_TRUE(turn.ok()) << turn.error();
  ASSERT_TRUE(turn->has_value());
  EXPECT_EQ((*turn)->text, "one");
  // The turn was taken through a copy of the outbox, yet it counts here too: copies share how far
  // delivery has come.
  EXPECT_EQ(outbox->delivered(), 1u);

  // With the stop raised, the next call hands out nothing.
  ASSERT_TRUE(append(*journal, "two").ok());
  auto after = run(outbox->next(stop_rx));
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_FALSE(after->has_value());
}

TEST_F(TranscriptReadsTest, TheOutboxRefusesAFileThatBreaksTheJournalsPromise) {
  struct Case {
    const char* name;
    // After turn 1 was committed, given the file and the length of its header line.
    std::function<void(const Path&, std::uint64_t)> spoil;
    std::string error;
  };
  // Cutting the file to its header length removes turn 1, which the journal has already reported
  // as committed. The second and third cases put another line in its place: one that does not
  // parse, and one that is a proper turn but numbered 2 where 1 is due.
  const std::vector<Case> cases = {
      {"the committed line is gone",
       [](const Path& path, std::uint64_t header) { fs::resize_file(path, header); },
       std::string(errors::kCommittedMissing)},
      {"the committed line is no turn",
       [](const Path& path, std::uint64_t header) {
         fs::resize_file(path, header);
         // The temporary stream is destroyed at the end of the statement, which flushes and closes
         // the file before the outbox reads it.
         std::ofstream(path, std::ios::binary | std::ios::app) << "not json\n";
       },
       std::string(errors::kCorrupt)},
      {"the committed line has another number",
       [](const Path& path, std::uint64_t header) {
         fs::resize_file(path, header);
         std::ofstream(path, std::ios::binary | std::ios::app) << turn_line(2);
       },
       std::string(errors::kInvalidSequence)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case creates a journal for the same session, so the previous case's file has to go
    // first.
    fs::remove_all(root() / "transcripts");
    auto journal = create();
    ASSERT_TRUE(journal);
    auto outbox = journal->outbox();
    ASSERT_TRUE(outbox.ok());
    // Before the first append the journal has written just its header, so this is the length of
    // the header line.
    const std::uint64_t header = journal->bytes_written();
    ASSERT_TRUE(append(*journal, "one").ok());
    c.spoil(journal->path(), header);
    auto [stop_tx, stop_rx] = async::watch(false);
    auto turn = run(outbox->next(stop_rx));
    ASSERT_FALSE(turn.ok());
    EXPECT_EQ(turn.error(), c.error);
  }

  // A file without a whole first line has no header to skip.
  put(header_line().substr(0, 30));
  // With a count of 0 no turn is awaited, so the refusal comes from `open()` looking at the file
  // and not from a later `next()`.
  auto [tx, rx] = async::watch<std::uint64_t>(0);
  auto outbox = TranscriptOutbox::open(file(), rx);
  ASSERT_FALSE(outbox.ok());
  EXPECT_EQ(outbox.error(), errors::kMissingHeaderLine);
}

}  // namespace
}  // namespace kestro::voice::testing
