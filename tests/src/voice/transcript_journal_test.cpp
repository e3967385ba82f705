// The journal: the file's bytes, its folders' and its own permissions, numbering, and the per-file
// and library-wide limits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/errors.h"
#include "base/async/oneshot.h"
#include "src/voice/transcripts/transcript_errors.h"
#include "tests/src/voice/transcript_fixture.h"
#include "tests/support/eventually.h"

namespace kestro::voice::testing {
namespace {

namespace fs = std::filesystem;
namespace errors = transcript_errors;

// Uses lstat so that a link would be examined itself and not its target. The mask drops the file
// type and keeps the permission bits with setuid, setgid and sticky.
mode_t mode_of(const Path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A file of `size` bytes that takes no space on the disk.
void sparse_file(const Path& path, std::uint64_t size) {
  // Also resizes a file that is already there, which the library limit test uses to make room. The
  // file is truncated to nothing first and then extended without data being written.
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

using TranscriptJournalTest = TranscriptTest;

TEST_F(TranscriptJournalTest, WritesTheHeaderAndTurnsAsCompactLinesInPrivateFolders) {
  // Folders that exist with wider permissions are narrowed.
  fs::create_directories(root() / "transcripts" / kOwner.to_string());
  // Set explicitly, because the modes that create_directories leaves depend on the process's
  // umask.
  fs::permissions(root() / "transcripts", fs::perms(0755));
  fs::permissions(root() / "transcripts" / kOwner.to_string(), fs::perms(0755));

  auto journal = create();
  ASSERT_TRUE(journal);
  auto first = append(*journal, "  Grüße, \"du\"\\\n\t\x01 ", 120, 1500);
  ASSERT_TRUE(first.ok()) << first.error();
  // Goes past the append helper, which always writes system turns. An equal start and end, 7 and
  // 7, is a valid range.
  auto second = run(journal->append(Source::microphone, 7, 7, "ok"));
  ASSERT_TRUE(second.ok()) << second.error();

  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(first->id.version(), 4);
  EXPECT_EQ(second->seq, 2u);
  EXPECT_NE(first->id, second->id);
  // The ids are random, so the expected text is built from the returned ones. The rest is fixed
  // byte for byte: key order, no spaces, and a newline after every line, the last included.
  const std::string expected =
      "{\"version\":1,\"session_id\":\"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\","
      "\"owner\":\"11111111-2222-4333-8444-555555555555\",\"project_id\":\"project-1\","
      "\"started_at\":\"2024-03-01T12:00:00.250Z\"}\n"
      "{\"id\":\"" + first->id.to_string() + "\",\"seq\":1,\"source\":\"system\",\"start_ms\":120,"
      "\"end_ms\":1500,\"text\":\"  Grüße, \\\"du\\\"\\\\\\n\\t\\u0001 \"}\n"
      "{\"id\":\"" + second->id.to_string() + "\",\"seq\":2,\"source\":\"microphone\","
      "\"start_ms\":7,\"end_ms\":7,\"text\":\"ok\"}\n";
  EXPECT_EQ(test_support::read_text(file()), expected);
  // The count covers the header and the newlines and is in bytes, so ü and ß count as two each.
  EXPECT_EQ(journal->bytes_written(), expected.size());
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(root() / "transcripts"), 0700u);
  EXPECT_EQ(mode_of(root() / "transcripts" / kOwner.to_string()), 0700u);
}

// Every case must fail without a trace. The error is compared by prefix, because the system's
// message after the storage prefix is not pinned down for the two link cases.
TEST_F(TranscriptJournalTest, CreateRefusesWhatItMustNotWriteThrough) {
  struct Case {
    const char* name;
    std::function<void(const Path& root, const Path& outside)> prepare;
    std::string project;
    std::string error_prefix;
  };
  const std::string storage(errors::kStoragePrefix);
  // The first case needs no preparation, so its function is null; its id is one byte longer than
  // the 1024 accepted at the end of the test.
  const std::vector<Case> cases = {
      {"a project id of 1025 bytes", nullptr, std::string(1025, 'p'),
       std::string(errors::kInvalidProjectId)},
      {"the file exists",
       [](const Path& root, const Path&) {
         fs::create_directories(root / "transcripts" / kOwner.to_string());
         test_support::write_text(transcript_store::path(root, kOwner, kSession), "kept");
       },
       "p", storage + "File exists"},
      {"transcripts is a link to another folder",
       [](const Path& root, const Path& outside) {
         fs::create_directory_symlink(outside, root / "transcripts");
       },
       "p", storage},
      {"the owner's folder is a link to another folder",
       [](const Path& root, const Path& outside) {
         fs::create_directories(root / "transcripts");
         fs::create_directory_symlink(outside, root / "transcripts" / kOwner.to_string());
       },
       "p", storage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh folders for each case, since `prepare` would otherwise run into links and files of the
    // case before.
    test_support::TempFolder data, outside;
    // Creation narrows existing folders to 0700, as the test above shows. Starting at 0755 makes
    // it visible if that were done through a link to this folder.
    fs::permissions(outside.path(), fs::perms(0755));
    if (c.prepare) c.prepare(data.path(), outside.path());
    auto journal = run(TranscriptJournal::create(library_, data.path(), kSession, kOwner, c.project,
                                                 &clock_));
    ASSERT_FALSE(journal.ok());
    EXPECT_TRUE(journal.error().starts_with(c.error_prefix)) << journal.error();
    // Nothing was written through a link, and nothing that was there changed.
    EXPECT_EQ(mode_of(outside.path()), 0755u);
    EXPECT_TRUE(fs::is_empty(outside.path()));
    // Applies to the case with the existing file. In the link cases the path leads into the
    // outside folder, which was just found empty.
    if (fs::exists(transcript_store::path(data.path(), kOwner, kSession))) {
      EXPECT_EQ(test_support::read_text(transcript_store::path(data.path(), kOwner, kSession)), "kept");
    }
  }
  // The largest project id is taken.
  EXPECT_TRUE(create(kSession, kOwner, std::string(1024, 'p')));
}

TEST_F(TranscriptJournalTest, RefusedTurnsWriteNothingAndTakeNoNumber) {
  auto journal = create();
  ASSERT_TRUE(journal);
  // The header is already in the file, so a refusal is measured against its size and not against
  // zero.
  const auto header_bytes = journal->bytes_written();
  struct Case {
    std::string text;
    std::uint64_t start_ms, end_ms;
  };
  // Blank means more than ASCII whitespace: the ideographic space and the no-break space count
  // too. The last case has good text but ends at 4, before its start at 5.
  for (const Case& c : std::vector<Case>{{"", 0, 1}, {"   ", 0, 1}, {" \n\t\r ", 0, 1},
                                         {"\u3000\u00a0", 0, 1}, {"ok", 5, 4}}) {
    auto refused = append(*journal, c.text, c.start_ms, c.end_ms);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), errors::kInvalidTurn);
  }
  EXPECT_EQ(journal->bytes_written(), header_bytes);
  EXPECT_EQ(fs::file_size(file()), header_bytes);
  // After five refusals the first accepted turn is still number 1. Blankness is only a test; the
  // stored text keeps its leading space.
  auto first = append(*journal, " kept as said");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(first->text, " kept as said");
}

TEST_F(TranscriptJournalTest, AFileHoldsUpTo64MiBAndARefusedLineTakesNoNumber) {
  auto journal = create();
  ASSERT_TRUE(journal);
  // The bytes of a turn line besides its text (the id is always 36 characters).
  const auto line_without_text = [](std::uint64_t seq) {
    // Any UUID will do here since only the length counts, but the times must equal the defaults of
    // the append helper. The extra byte is the newline.
    return json::to_compact(SpokenTurn{kSession, seq, Source::system, 0, 10, ""}).size() + 1;
  };
  // One large turn leaves 300 bytes.
  const std::uint64_t filler = kTranscriptFileLimit - journal->bytes_written() - line_without_text(1) - 300;
  ASSERT_TRUE(append(*journal, std::string(filler, 'x')).ok());

  const std::uint64_t room = kTranscriptFileLimit - journal->bytes_written() - line_without_text(2);
  auto over = append(*journal, std::string(room + 1, 'x'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), errors::kFileFull);
  auto exact = append(*journal, std::string(room, 'x'));
  ASSERT_TRUE(exact.ok()) << exact.error();
  // Number 2 shows that the refused line before it did not use one up.
  EXPECT_EQ(exact->seq, 2u);
  EXPECT_EQ(fs::file_size(file()), kTranscriptFileLimit);
  auto more = append(*journal, "y");
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error(), errors::kFileFull);
  EXPECT_EQ(journal->last_seq(), 2u);
}

TEST_F(TranscriptJournalTest, TheLibraryLimitCountsEveryTranscriptAndIsMeasuredAgainBeforeRefusing) {
  const Path other = root() / "transcripts" / kOther.to_string() / "old.jsonl";
  // Belongs to another owner and is no real transcript, yet its size counts. Being sparse, it
  // reaches the limit without using the disk space.
  sparse_file(other, kTranscriptLibraryLimit);

  // A full library refuses even a new session's header, and the empty file goes again.
  auto refused = run(TranscriptJournal::create(library_, root(), kSession, kOwner, "p", &clock_));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), errors::kLibraryFull);
  EXPECT_FALSE(fs::exists(file()));

  // With room for the header and one short turn only.
  sparse_file(other, kTranscriptLibraryLimit - 300);
  // The header takes 178 bytes and the line for "short" 107 + 5 = 112, which makes 290 of the 300
  // free bytes. The next line would need 307 and is refused with 10 left.
  auto journal = create();
  ASSERT_TRUE(journal);
  ASSERT_TRUE(append(*journal, "short").ok());
  auto full = append(*journal, std::string(200, 'x'));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), errors::kLibraryFull);

  // The cached total says full; the fresh measurement finds the room made meanwhile.
  sparse_file(other, 0);
  // The same text that was just refused now fits. It gets number 2, because the refusal took none.
  auto after = append(*journal, std::string(200, 'x'));
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->seq, 2u);
}

TEST_F(TranscriptJournalTest, AWriteWhoseCallerWentAwayBlocksTheJournalButNotTheLibrary) {
  auto journal = create();
  ASSERT_TRUE(journal);
  // The append waits for the library's write permit. Once it is queued there, the permit is
  // handed to it and its cancellation posted behind the hand-over: the append resumes, goes on
  // to the line's write without another pause, and is cancelled while that write is under way.
  // The blocking pool is kept busy meanwhile, so that the write waits there until the
  // cancellation has come, however slowly this thread gets to it.
  struct BusyPool {
    // The destructor lets the workers go when a failed ASSERT leaves the test early; otherwise
    // they would wait forever and hold up the end of the runtime. The flag keeps the promise from
    // being set twice, which would throw.
    std::promise<void> release;
    bool released = false;
    void end() {
      if (!std::exchange(released, true)) release.set_value();
    }
    ~BusyPool() { end(); }
  } pool;
  // Shared, because many workers wait for the same release and each captures its own copy.
  std::shared_future<void> released = pool.release.get_future().share();
  std::atomic<std::size_t> busy{0};
  // The fixture sets only the number of async threads, so its blocking pool has the default size
  // read here. One task fewer would leave a worker free to do the write at once.
  const std::size_t workers = async::RuntimeOptions{}.max_blocking_threads;
  for (std::size_t i = 0; i < workers; ++i) {
    runtime_.post_blocking([&busy, released] {
      ++busy;
      released.wait();
    });
  }
  ASSERT_TRUE(test_support::eventually([&] { return busy.load() == workers; }));
  // Held by the test so that the append has to queue and its position is known when the
  // cancellation is sent.
  auto permit = library_->write_permit().blocking_lock();
  auto writing = async::spawn_joinable(runtime_, journal->append(Source::system, 0, 10, "lost"));
  ASSERT_TRUE(test_support::eventually([&] { return library_->write_permit().waiting() == 1; }));
  permit.unlock();
  // Must come after the unlock: a cancellation that arrived while the append was still queued
  // would end it before its write and leave the journal usable.
  writing.cancel();
  auto cancelled = run(writing.join());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), async::errors::kTaskCancelled);
  // Only now may the pool go on. The appends below would need a worker for their own blocking
  // work.
  pool.end();

  // Where the file ends is unknown now: the journal takes no further line.
  for (const char* text : {"next", "and the one after"}) {
    auto refused = append(*journal, text);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), errors::kWriteInterrupted);
  }
  // The cancelled turn was never committed, so the last number is still 0 even though its write
  // had been handed over.
  EXPECT_EQ(journal->last_seq(), 0u);
  // The permit went with the cancelled write: another session's journal still writes.
  auto other = create(kOther);
  ASSERT_TRUE(other);
  EXPECT_TRUE(append(*other, "elsewhere").ok());
}

// The expected 15 bytes are the 10 and 5 of the two real files. The link to the 4096-byte file,
// the linked folder and the pipe must add nothing, and the walk must not follow links out of the
// library.
TEST_F(TranscriptJournalTest, LibraryBytesCountsRegularFilesAtAnyDepthOnly) {
  const Path transcripts = root() / "transcripts";
  fs::create_directories(transcripts / "a" / "b" / "c");
  test_support::write_text(transcripts / "a" / "one.jsonl", "1234567890");
  test_support::write_text(transcripts / "a" / "b" / "c" / "two", "12345");
  test_support::TempFolder outside;
  test_support::write_text(outside.path() / "big", std::string(4096, 'x'));
  fs::create_symlink(outside.path() / "big", transcripts / "a" / "link.jsonl");
  fs::create_directory_symlink(outside.path(), transcripts / "linked-folder");
  ASSERT_EQ(::mkfifo((transcripts / "a" / "pipe").c_str(), 0600), 0);

  auto total = transcript_store::library_bytes_blocking(*library_, root());
  ASSERT_TRUE(total.ok()) << total.error();
  EXPECT_EQ(*total, 15u);
  // Measuring also stores the total for this root, where the library's limit check can use it
  // again.
  EXPECT_EQ(library_->cached_size(root()), 15u);

  // A root without a transcripts folder is an empty library, not an error.
  test_support::TempFolder empty;
  auto none = transcript_store::library_bytes_blocking(*library_, empty.path());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
}

TEST_F(TranscriptJournalTest, NoLineIsWrittenWhileAJobRunsWithoutWrites) {
  auto journal = create();
  ASSERT_TRUE(journal);
  std::atomic<bool> running{false};
  auto [release, released] = async::oneshot<Status>();
  // The receiver can only be moved, so it sits in a shared pointer to keep the job copyable.
  auto job = [&running, released = std::make_shared<async::OneshotReceiver<Status>>(std::move(released))]()
      -> asio::awaitable<Result<Status>> {
    // Set inside the job, so once the test sees it, the job has started and writes are already
    // held off.
    running = true;
    auto waiting = released->recv();
    Result<Status> result = co_await std::move(waiting);
    co_return result;
  };
  auto holding = async::spawn_joinable(runtime_, library_->while_no_writes(job));
  ASSERT_TRUE(test_support::eventually([&] { return running.load(); }));
  auto writing = async::spawn_joinable(runtime_, journal->append(Source::system, 0, 10, "after the job"));
  // The append queues for the same permit that the job holds. Seeing one waiter proves that it is
  // blocked and not merely slow to start.
  ASSERT_TRUE(test_support::eventually([&] { return library_->write_permit().waiting() == 1; }));
  EXPECT_EQ(journal->last_seq(), 0u);

  // The job ends with an error on purpose: that must come back unchanged to the caller and must
  // still let writing go on.
  ASSERT_TRUE(release.send(Err(std::string("the job's own error"))).ok());
  auto held = run(holding.join());
  // The outer result says that the task ran to its end; the job's own outcome is inside it.
  ASSERT_TRUE(held.ok()) << held.error();
  ASSERT_FALSE(held->ok());
  EXPECT_EQ(held->error(), "the job's own error");
  // The waiting append finishes without being sent again and takes number 1.
  auto written = run(writing.join());
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(journal->last_seq(), 1u);
}

}  // namespace
}  // namespace kestro::voice::testing
