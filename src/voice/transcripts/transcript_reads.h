// Reading local transcripts back, and removing those of deleted sessions.
//
// - TranscriptOutbox follows a live transcript behind its journal and hands out each turn once
//   the journal has made it durable (the session's upload).
// - read_window reads a window of turns of a transcript that may be growing (cloud requests);
//   the line positions of up to eight files stay indexed, so a growing file is parsed only where
//   it grew.
// - read reads a whole transcript strictly (recovering results after the session).
// - recordings_blocking finds the transcripts of stored sessions and, when asked, removes them.
//
// read_window and read refuse files over kTranscriptFileLimit and headers of another version,
// owner or session; the outbox trusts its own journal's file; recordings_blocking needs only
// a header it can parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/watch.h"
#include "base/core/result.h"
#include "base/core/unique_fd.h"
#include "src/storage/sessions/recording_scope.h"
#include "src/voice/transcripts/transcript_store.h"

namespace kestro::voice {

// Lines of a file read with read(2) through a buffer from a given offset. Reaching the end of
// the file is no lasting state: a reader behind a writer that appends finds the new bytes on its
// next call. Errors are errno values.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  LineReader(int fd, std::uint64_t offset) : fd_(fd), offset_(offset) {}

  // The next line with its line feed, or, at the end of the file, what is left without one
  // (empty when nothing is). A line longer than `limit` bytes is cut there.
  Result<std::string, int> read_line(std::uint64_t limit);
  // The next complete line with its line feed; none when the file ends first (the bytes read so
  // far stay for the next call) or the line runs past `limit` bytes.
  Result<std::optional<std::string>, int> next_complete_line(std::uint64_t limit);

 private:
  // Reads more bytes into the buffer: how many (0 at the end of the file).
  Result<std::size_t, int> fill();

  int fd_;
  std::uint64_t offset_;  // of the next byte to read from the file
  std::string pending_;   // bytes read and not handed out
};

// Follows the turns a journal commits (TranscriptJournal::outbox).
class TranscriptOutbox {
 public:
  // A reader of `path` placed after its header line, behind `committed`.
  static Result<TranscriptOutbox> open(const Path& path,
                                       async::WatchReceiver<std::uint64_t> committed);

  // The next committed turn; none once `stop` changes (or its sender is gone), or once the journal
  // is gone and every committed turn was handed out.
  asio::awaitable<Result<std::optional<SpokenTurn>>> next(async::WatchReceiver<bool> stop);

  // The next upload batch: the next committed turn (waiting for it as next() does), then whatever
  // else is committed and unread at that moment, at most `limit` turns in all; it never waits to
  // fill a batch. Empty where next() gives none for the first turn; a stop while collecting keeps
  // the turns gathered so far. An error drops them.
  asio::awaitable<Result<std::vector<SpokenTurn>>> next_batch(async::WatchReceiver<bool> stop, std::size_t limit);

  // The seq of the last turn handed out.
  std::uint64_t delivered() const;
  // The journal's committed count now (it stays unseen by next()).
  std::uint64_t committed() const;

  struct State;

 private:
  explicit TranscriptOutbox(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Which turns read_window returns: with `limit`, the newest `limit` turns with seq at most
// `through`; without, those with seq above `after` and at most `through`.
struct TranscriptWindow {
  std::optional<std::uint64_t> limit;
  std::uint64_t through = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t after = 0;
};

namespace transcript_store {

// The window of the transcript at `path`, which must be the one of `owner` and `session_id`. An
// incomplete last line is left out (and read once complete). Blocking.
Result<std::vector<SpokenTurn>> read_window_blocking(TranscriptLibrary& library, const Path& path,
                                                     const std::optional<codec::Uuid>& owner,
                                                     const codec::Uuid& session_id,
                                                     const TranscriptWindow& window);

// read_window_blocking on the blocking pool, for path(root, owner, session_id).
asio::awaitable<Result<std::vector<SpokenTurn>>> read_window(
    std::shared_ptr<TranscriptLibrary> library, Path root, std::optional<codec::Uuid> owner,
    codec::Uuid session_id, TranscriptWindow window);

// The whole transcript of `owner` and `session_id`, checked line by line; blank lines are
// skipped and a cut-off last line is ignored. Blocking.
Result<SavedTranscript> read_blocking(const Path& root, const std::optional<codec::Uuid>& owner,
                                      const codec::Uuid& session_id);

// read_blocking on the blocking pool.
asio::awaitable<Result<SavedTranscript>> read(Path root, std::optional<codec::Uuid> owner,
                                              codec::Uuid session_id);

// The transcripts below root/"transcripts" of the stored session whose Listen captures are
// `scopes` and whose owner is `owner_folder` (a folder name; none: a session without owner).
// A file belongs to a scope when its header's project is the scope's, its owner is the session's,
// and its session is one of the scope's recordings or, for a scope without recordings, it
// started within the scope's duration from the scope's start. Fails without waiting while the
// library's write permit is held, and when a file found is `active_session`'s. With `remove`,
// deletes the files found. A file without a complete first line (a crash between creating a
// transcript and writing its header) belongs to nobody. Blocking.
Status recordings_blocking(TranscriptLibrary& library, const Path& root, const std::vector<RecordingScope>& scopes,
                           const std::optional<std::string>& owner_folder,
                           const std::optional<std::string>& active_session, bool remove);

}  // namespace transcript_store

}  // namespace kestro::voice
