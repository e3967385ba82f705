/*
 * Reads transcript files in which the first line is a JSON header and turn n carries seq n. Plain
 * blocking functions do the file work through LineReader and a common open check, and the
 * awaitable ones hand that work to the blocking pool. The outbox keeps one file and reader open
 * across calls and moves forward only as far as the journal's committed count. Window reads open
 * the file anew but share the line ends kept in the library's index, under its mutex. Removal
 * holds the library's write permit and gathers every match before it deletes the first file.
 */
#include "src/voice/transcripts/transcript_reads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <variant>

#include "base/async/race.h"
#include "base/async/task.h"
#include "base/core/os_error.h"
#include "base/core/thread_annotations.h"
#include "base/core/thread_mutex.h"
#include "src/names/names.h"
#include "src/telemetry/reporting.h"
#include "src/voice/transcripts/transcript_errors.h"

namespace kestro::voice {

namespace errors = transcript_errors;
using transcript_store::storage_error;

// ---- lines

Result<std::size_t, int> LineReader::fill() {
  // pread leaves the descriptor's own position alone, so several readers can work on one
  // descriptor at different offsets, as the window read does.
  char buffer[kBufferSize];
  while (true) {
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(offset_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(errno);
    pending_.append(buffer, static_cast<std::size_t>(n));
    offset_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

// Searches the bytes left from earlier calls first and reads more only when they hold no line
// feed. Both ways of returning none leave pending_ untouched: read_line relies on that to fetch
// the remainder, and a later call can finish a line that was half written.
Result<std::optional<std::string>, int> LineReader::next_complete_line(std::uint64_t limit) {
  std::size_t searched = 0;
  while (true) {
    const std::size_t end = pending_.find('\n', searched);
    // The line feed counts towards the limit: with a limit of 10, a line feed at index 9 fits and
    // one at index 10 does not.
    if (end != std::string::npos && end + 1 <= limit) {
      std::string line = pending_.substr(0, end + 1);
      pending_.erase(0, end + 1);
      return std::optional<std::string>(std::move(line));
    }
    // Without this stop, a file with no line feed would be buffered whole.
    if (pending_.size() >= limit) return std::optional<std::string>();
    // Bytes already searched are not searched again: after 8192 bytes without a line feed, the
    // next find starts at index 8192.
    searched = pending_.size();
    const auto got = KESTRO_TRY(fill());
    if (got == 0) return std::optional<std::string>();
  }
}

Result<std::string, int> LineReader::read_line(std::uint64_t limit) {
  std::optional<std::string> line = KESTRO_TRY(next_complete_line(limit));
  if (line) return std::move(*line);
  // Reached at the end of the file or when the line is too long. One fill can bring far more than
  // the limit, hence the minimum: with a limit of 10 and 8192 bytes pending, 10 are handed out and
  // 8182 stay for the next call.
  std::string rest = pending_.substr(0, std::min<std::size_t>(pending_.size(), limit));
  pending_.erase(0, rest.size());
  return rest;
}

namespace {

// Opens a transcript for reading: never through a final symbolic link, never blocking on a
// pipe put in its place, and only a regular file.
Result<unique_fd, int> open_transcript(const Path& path) {
  // O_NOFOLLOW covers only the last part of the path; links among the folders above it are still
  // followed. O_NONBLOCK lets the open of a pipe without a writer return at once, so that the type
  // check below can refuse it.
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Err(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Err(errno);
  // The type is taken from the open descriptor, not the path, so it describes the very file that
  // will be read even if the path is replaced meanwhile.
  if (!S_ISREG(info.st_mode)) return Err(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Non-blocking mode was needed only for the open; the other status flags are kept.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Err(errno);
  return fd;
}

Result<TranscriptHeader> parse_header(std::string_view line) {
  return json::from_text<TranscriptHeader>(line);
}

// The parser's own message is dropped in favour of the fixed text.
Result<SpokenTurn> parse_turn(std::string_view line, std::string_view corrupt = errors::kCorrupt) {
  auto turn = json::from_text<SpokenTurn>(line);
  if (!turn) return Err(std::string(corrupt));
  return turn;
}


}  // namespace

// ---- the outbox

struct TranscriptOutbox::State {
  // Held by the read of a line: one reader of the file at a time.
  ThreadMutex mutex;
  // Must stay declared before reader, which is built from its descriptor and does not own it.
  unique_fd file;
  LineReader reader KESTRO_GUARDED_BY(mutex);
  async::WatchReceiver<std::uint64_t> committed;
  // The seq of the last turn handed out, 0 before the first. next() reads and changes it outside
  // the mutex, so calls of next() on one outbox must follow one another.
  std::uint64_t delivered = 0;

  State(unique_fd fd, async::WatchReceiver<std::uint64_t> signal)
      : file(std::move(fd)), reader(file.get(), 0), committed(std::move(signal)) {}
};

// Taking the header line here leaves the reader at turn 1, which next() counts on. The header is
// not parsed, only required to be complete, so the journal must have written it before this call.
Result<TranscriptOutbox> TranscriptOutbox::open(const Path& path,
                                                async::WatchReceiver<std::uint64_t> committed) {
  auto fd = open_transcript(path);
  if (!fd) return Err(storage_error(fd.error()));
  auto state = std::make_shared<State>(std::move(fd).value(), std::move(committed));
  auto header = [&] {
    ThreadLock lock(state->mutex);
    return state->reader.next_complete_line(kTranscriptFileLimit);
  }();
  if (!header) return Err(storage_error(header.error()));
  if (!*header) return Err(std::string(errors::kMissingHeaderLine));
  return TranscriptOutbox(std::move(state));
}

std::uint64_t TranscriptOutbox::delivered() const { return state_->delivered; }

std::uint64_t TranscriptOutbox::committed() const { return *state_->committed.borrow(); }

namespace {

using LineRead = Result<std::optional<std::string>>;

// The job holds its own reference to the state, so the file and reader outlive an outbox that is
// dropped while the pool thread is still reading.
asio::awaitable<LineRead> next_line(std::shared_ptr<TranscriptOutbox::State> state) {
  auto reading = [state]() -> LineRead {
    ThreadLock lock(state->mutex);
    auto line = state->reader.next_complete_line(kTranscriptFileLimit);
    if (!line) return Err(storage_error(line.error()));
    return std::move(line).value();
  };
  auto read = co_await async::run_blocking(std::move(reading));
  co_return read;
}

// Takes its receiver by value so that it lives in the coroutine's frame for as long as the wait
// lasts.
asio::awaitable<Status> stop_changed(async::WatchReceiver<bool> stop) {
  co_return co_await stop.changed();
}

asio::awaitable<Status> committed_changed(std::shared_ptr<TranscriptOutbox::State> state) {
  co_return co_await state->committed.changed();
}

}  // namespace

asio::awaitable<Result<std::optional<SpokenTurn>>> TranscriptOutbox::next(
    async::WatchReceiver<bool> stop) {
  const std::shared_ptr<State> state = state_;
  while (true) {
    // Looked at before the committed count, so a stop already set wins over unread turns: with 3
    // delivered and 5 committed, the result is none, not turn 4.
    if (*stop.borrow()) co_return std::optional<SpokenTurn>();
    // The count is marked as seen before it is compared. A commit that lands after this line
    // therefore still counts as a change and wakes the wait below.
    const std::uint64_t committed = *state->committed.borrow_and_update();
    if (state->delivered < committed) {
      // The line is written already: reading it is short and is not raced against the stop, or a
      // stop could take a line whose turn is then never delivered.
      auto reading = next_line(state);
      LineRead line_result = co_await std::move(reading);
      auto line = KESTRO_CO_TRY(std::move(line_result));
      if (!line) co_return Err(std::string(errors::kCommittedMissing));
      auto turn = KESTRO_CO_TRY(parse_turn(*line));
      if (turn.seq != state->delivered + 1) co_return Err(std::string(errors::kInvalidSequence));
      state->delivered = turn.seq;
      co_return std::optional<SpokenTurn>(std::move(turn));
    }
    auto stopping = stop_changed(stop);
    auto growing = committed_changed(state);
    auto first = co_await async::race_fair(std::move(stopping), std::move(growing));
    // The outcome of the wait is not examined: a changed stop and a lost sender both end the call.
    if (first.index() == 0) co_return std::optional<SpokenTurn>();
    if (!std::get<1>(first)) co_return std::optional<SpokenTurn>();  // the journal is gone
  }
}

asio::awaitable<Result<std::vector<SpokenTurn>>> TranscriptOutbox::next_batch(async::WatchReceiver<bool> stop,
                                                                               std::size_t limit) {
  std::vector<SpokenTurn> batch;
  auto first = next(stop);
  Result<std::optional<SpokenTurn>> turn_result = co_await std::move(first);
  auto turn = KESTRO_CO_TRY(std::move(turn_result));
  if (!turn) co_return batch;
  batch.push_back(std::move(*turn));
  // Checking for an unread committed turn first keeps next() from waiting. If the first turn was
  // 4, 9 are committed and the limit is 3, the batch is turns 4 to 6, and 7 to 9 are left for the
  // next call.
  while (batch.size() < limit && delivered() < committed()) {
    auto more = next(stop);
    Result<std::optional<SpokenTurn>> another_result = co_await std::move(more);
    auto another = KESTRO_CO_TRY(std::move(another_result));
    if (!another) break;
    batch.push_back(std::move(*another));
  }
  co_return batch;
}

// ---- windows

namespace {

struct FileTimes {
  std::optional<time::Timestamp> modified;
  std::optional<time::Timestamp> created;
  std::uint64_t length = 0;
};

Result<FileTimes, int> file_times(int fd) {
  struct statx info {};
  // The empty path with AT_EMPTY_PATH asks about the open descriptor itself.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_MTIME | STATX_BTIME, &info) != 0) {
    return Err(errno);
  }
  FileTimes times;
  times.length = info.stx_size;
  if (info.stx_mask & STATX_MTIME) {
    times.modified = time::Timestamp{info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec};
  }
  // Not every file system records a creation time. The mask tells whether the field was filled, so
  // a missing time becomes none instead of a false zero.
  if (info.stx_mask & STATX_BTIME) {
    times.created = time::Timestamp{info.stx_btime.tv_sec, info.stx_btime.tv_nsec};
  }
  return times;
}

}  // namespace

namespace transcript_store {

// Checks the header on every call, even for an indexed file, then extends the index over new lines
// and finally reads just the wanted lines by their offsets.
Result<std::vector<SpokenTurn>> read_window_blocking(TranscriptLibrary& library, const Path& path,
                                                     const std::optional<codec::Uuid>& owner,
                                                     const codec::Uuid& session_id,
                                                     const TranscriptWindow& window) {
  auto opened = open_transcript(path);
  if (!opened) return Err(storage_error(opened.error()));
  const unique_fd fd = std::move(opened).value();
  auto stat = file_times(fd.get());
  if (!stat) return Err(storage_error(stat.error()));
  const FileTimes times = *stat;
  if (times.length > kTranscriptFileLimit) return Err(std::string(errors::kTooLarge));

  LineReader header_reader(fd.get(), 0);
  auto header_line = header_reader.read_line(kTranscriptFileLimit);
  if (!header_line) return Err(storage_error(header_line.error()));
  auto header = parse_header(*header_line);
  if (!header) return Err(std::string(errors::kInvalidHeader));
  // An empty line cannot reach back(), because parsing it has already failed. A header without its
  // line feed is still being written and is refused even if it parses.
  if (header_line->back() != '\n' || !owned_by(*header, owner, session_id)) {
    return Err(std::string(errors::kOwnershipMismatch));
  }
  const std::uint64_t header_end = header_line->size();

  // Held to the end of the function, because index refers to an entry in the shared library.
  // Window reads of all files therefore take turns from here on.
  ThreadLock lock(library.index_mutex());
  auto make = [&] {
    // line_ends[0] is the end of the header and line_ends[n] the end of turn n. A header of 100
    // bytes followed by turns of 50 and 60 bytes gives 100, 150, 210.
    return TranscriptIndex{{header_end}, header_end, std::nullopt, times.created};
  };
  TranscriptIndex& index = library.index_entry(path, make);
  // The old index is kept only if the file can have been appended to since. With 210 bytes
  // indexed, a length of 180 or another creation time discards it, and so does a length of exactly
  // 210 with another modification time. A longer file is taken as grown, and its indexed lines are
  // not checked again.
  const bool keep = times.length >= index.indexed_bytes && times.created == index.created &&
                    (times.length > index.indexed_bytes || times.modified == index.modified);
  if (!keep) {
    index.line_ends = {header_end};
    index.indexed_bytes = header_end;
  }

  // Bring the index up to the file's last complete line. A failure leaves the entry as it was
  // before this call's additions are counted, so a later call starts from a whole line.
  LineReader reader(fd.get(), index.indexed_bytes);
  std::vector<std::uint64_t> added;
  std::uint64_t indexed = index.indexed_bytes;
  while (true) {
    auto line = reader.next_complete_line(kTranscriptFileLimit);
    if (!line) return Err(storage_error(line.error()));
    if (!*line) break;
    const SpokenTurn turn = KESTRO_TRY(parse_turn(**line));
    // The header's entry makes the size one more than the number of turns, which is just the next
    // seq: with 100, 150, 210 indexed, the next turn must be 3.
    if (turn.seq != index.line_ends.size() + added.size() || turn.end_ms < turn.start_ms) {
      return Err(std::string(errors::kInvalidSequence));
    }
    indexed += (*line)->size();
    added.push_back(indexed);
  }
  index.line_ends.insert(index.line_ends.end(), added.begin(), added.end());
  index.indexed_bytes = indexed;
  // These times were taken before the lines were read. If the writer appended in between, the
  // older modification time is stored, and a later call that finds the length unchanged rebuilds
  // the index.
  index.modified = times.modified;
  index.created = times.created;

  const std::uint64_t count = index.line_ends.size() - 1;
  const std::uint64_t end = std::min(count, window.through);
  std::uint64_t start = 0;
  if (window.limit) {
    // With 10 turns, through 8 and limit 3, end is 8 and start is 5, giving turns 6 to 8. The
    // comparison keeps the unsigned subtraction from wrapping when fewer turns exist than asked
    // for.
    start = end > *window.limit ? end - *window.limit : 0;
  } else {
    // With after 4 and end 8, this gives turns 5 to 8. An after beyond the end gives an empty
    // window, where end - start would otherwise wrap.
    start = std::min(end, window.after);
  }
  std::vector<SpokenTurn> turns;
  turns.reserve(end - start);
  // The end of turn start is where turn start + 1 begins; for start 0 that is the end of the
  // header.
  LineReader window_reader(fd.get(), index.line_ends[start]);
  for (std::uint64_t i = start; i < end; ++i) {
    auto line = window_reader.next_complete_line(kTranscriptFileLimit);
    if (!line) return Err(storage_error(line.error()));
    // The index has just counted this line, so its absence means the file changed during the call.
    if (!*line) return Err(std::string(errors::kCorrupt));
    turns.push_back(KESTRO_TRY(parse_turn(**line)));
  }
  return turns;
}

asio::awaitable<Result<std::vector<SpokenTurn>>> read_window(
    std::shared_ptr<TranscriptLibrary> library, Path root, std::optional<codec::Uuid> owner,
    codec::Uuid session_id, TranscriptWindow window) {
  // The job owns copies of its arguments and a share of the library, so nothing it uses depends on
  // the waiting coroutine.
  auto reading = [library, root, owner, session_id, window] {
    return read_window_blocking(*library, path(root, owner, session_id), owner, session_id, window);
  };
  auto turns = co_await async::run_blocking(std::move(reading));
  co_return turns;
}

// ---- whole transcripts

Result<SavedTranscript> read_blocking(const Path& root, const std::optional<codec::Uuid>& owner,
                                      const codec::Uuid& session_id) {
  auto opened = open_transcript(path(root, owner, session_id));
  if (!opened) return Err(storage_error(opened.error()));
  const unique_fd fd = std::move(opened).value();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Err(storage_error(errno));
  if (static_cast<std::uint64_t>(info.st_size) > kTranscriptFileLimit) {
    return Err(std::string(errors::kTooLarge));
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size) + 1);
  char buffer[LineReader::kBufferSize];
  // The file may grow after the size check, so the bytes read are counted as well. The loop stops
  // once the limit is passed, holding at most one buffer more than the limit; a file of exactly
  // the limit is accepted.
  while (bytes.size() <= kTranscriptFileLimit) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(storage_error(errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kTranscriptFileLimit) return Err(std::string(errors::kTooLarge));

  return read_transcript_text(bytes, owner, session_id);
}

asio::awaitable<Result<SavedTranscript>> read(Path root, std::optional<codec::Uuid> owner,
                                              codec::Uuid session_id) {
  auto reading = [root, owner, session_id] { return read_blocking(root, owner, session_id); };
  auto saved = co_await async::run_blocking(std::move(reading));
  co_return saved;
}

// ---- recordings of stored sessions

namespace {

bool recorded(const RecordingIds& ids, const codec::Uuid& session_id) {
  if (const auto* one = std::get_if<codec::Uuid>(&ids)) return *one == session_id;
  const auto& list = std::get<std::vector<codec::Uuid>>(ids);
  return std::find(list.begin(), list.end(), session_id) != list.end();
}

bool in_scope(const RecordingScope& scope, const TranscriptHeader& header) {
  if (header.project_id != scope.project) return false;
  // When recordings are given they decide alone: an empty list matches nothing and does not fall
  // back to the time range.
  if (scope.recordings) return recorded(*scope.recordings, header.session_id);
  if (!scope.duration_ms) return false;
  // Whole milliseconds from the scope's start to the transcript's, the fraction dropped toward 0.
  const __int128 nanos =
      (static_cast<__int128>(header.started_at.seconds) - scope.started.seconds) * 1'000'000'000 +
      (static_cast<__int128>(header.started_at.nanos) - scope.started.nanos);
  // The 128-bit arithmetic keeps seconds times a billion from overflowing. Dropping the fraction
  // widens both ends: a start 0.4 ms too early becomes 0 and matches, 1 ms too early becomes -1
  // and does not, and with a duration of 5000 a start at 5000.9 ms still matches.
  const __int128 millis = nanos / 1'000'000;
  return millis >= 0 && millis <= static_cast<__int128>(*scope.duration_ms);
}

std::optional<std::string> owner_text(const TranscriptHeader& header) {
  if (!header.owner) return std::nullopt;
  return header.owner->to_string();
}

// The matching files below root/"transcripts", in the order listed.
Result<std::vector<Path>> matching_files(const Path& root, const std::vector<RecordingScope>& scopes,
                                         const std::optional<std::string>& owner_folder,
                                         const std::optional<std::string>& active_session) {
  std::vector<Path> found;
  std::error_code error;
  std::filesystem::directory_iterator folders(root / names::kTranscriptsFolder, error);
  // No transcripts folder means nothing was ever stored, which is an empty result and not a
  // failure.
  if (error == std::errc::no_such_file_or_directory) return found;
  if (error) return Err(storage_error(error.value()));
  for (; folders != std::filesystem::directory_iterator(); folders.increment(error)) {
    if (error) return Err(storage_error(error.value()));
    // The link test comes first because is_directory follows links. A failed test makes folder
    // false, so the error must be examined before the entry is skipped.
    const bool folder = !folders->is_symlink(error) && !error && folders->is_directory(error);
    if (error) return Err(storage_error(error.value()));
    if (!folder) continue;
    if (owner_folder && folders->path().filename().string() != *owner_folder) continue;
    std::filesystem::directory_iterator files(folders->path(), error);
    if (error) return Err(storage_error(error.value()));
    for (; files != std::filesystem::directory_iterator(); files.increment(error)) {
      if (error) return Err(storage_error(error.value()));
      const bool regular = !files->is_symlink(error) && !error && files->is_regular_file(error);
      if (error) return Err(storage_error(error.value()));
      if (!regular || files->path().extension() != ".jsonl") continue;
      auto opened = open_transcript(files->path());
      if (!opened) return Err(storage_error(opened.error()));
      LineReader reader(opened->get(), 0);
      auto line = reader.read_line(kTranscriptFileLimit);
      if (!line) return Err(storage_error(line.error()));
      if (line->empty() || line->back() != '\n') {
        // Left without a header by a crash just after it was created: nobody's transcript.
        telemetry::notice_once("local_transcripts", "A transcript without a header was skipped",
                               json::Value::object());
        continue;
      }
      auto header = parse_header(*line);
      // One unreadable header fails the whole search, so a removal deletes nothing when it cannot
      // tell whose a file is.
      if (!header) return Err(std::string(errors::kUnreadableHeader));
      // The folder name only narrows the search; the header decides the owner. With no owner
      // given, every folder is searched and only headers without an owner pass.
      if (owner_text(*header) != owner_folder) continue;
      const bool matches = std::any_of(scopes.begin(), scopes.end(), [&](const RecordingScope& scope) {
        return in_scope(scope, *header);
      });
      if (!matches) continue;
      if (active_session && *active_session == header->session_id.to_string()) {
        return Err(std::string(errors::kStopListenFirst));
      }
      found.push_back(files->path());
    }
    // A failed increment turns the iterator into the end iterator, so the loop exits without
    // running its own check and the error shows only here.
    if (error) return Err(storage_error(error.value()));
  }
  if (error) return Err(storage_error(error.value()));
  return found;
}

}  // namespace

Status recordings_blocking(TranscriptLibrary& library, const Path& root, const std::vector<RecordingScope>& scopes,
                           const std::optional<std::string>& owner_folder,
                           const std::optional<std::string>& active_session, bool remove) {
  // Held until the function returns, so the files cannot change through holders of this permit
  // between the search and the deletion.
  auto permit = library.write_permit().try_lock();
  if (!permit) return Err(std::string(errors::kStorageBusy));

  const auto found = KESTRO_TRY(matching_files(root, scopes, owner_folder, active_session));
  // Without remove, the call is a trial run that still reports a busy store, an unreadable header
  // or a transcript in use.
  if (!remove) return {};
  // Comes before the first unlink so that it has taken effect even if a later unlink fails and
  // returns early.
  library.forget_size(root);
  for (const Path& file : found) {
    // Files deleted before a failure stay deleted; a repeated call finds those that remain.
    if (::unlink(file.c_str()) != 0) return Err(storage_error(errno));
  }
  return {};
}

}  // namespace transcript_store

}  // namespace kestro::voice
