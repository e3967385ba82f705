// The local transcript store: one JSON Lines file per Listen session, written turn by turn and
// forced to stable storage before anybody hears of the turn.
//
//   transcripts/<owner uuid>/<session uuid>.jsonl     ("local" in place of the owner: no owner)
//
// Line 1 is the TranscriptHeader, every further line one SpokenTurn with seq 1, 2, 3, ... Each
// line is compact JSON (keys in the order below) and one line feed; a file holds at most
// kTranscriptFileLimit bytes and the whole library kTranscriptLibraryLimit. The folders are kept
// at 0700 and never followed through a symbolic link; the files are created 0600.
//
// The one writer of a file is its TranscriptJournal, owned by the session's transcript intake.
// Every line of every journal is written under the library's write permit
// (TranscriptLibrary::write_permit), which removing transcripts only tries. A line is written at
// the file's committed end; when its write or flush fails, the file is cut back to its last whole
// line, so a later line never joins a torn one (a file that cannot be cut back takes no more
// lines). A crash can leave at most the line being written torn; the readers
// (transcript_reads.h) ignore or refuse such a tail as each one says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/mutex.h"
#include "base/async/watch.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/core/thread_annotations.h"
#include "base/core/thread_mutex.h"
#include "base/core/unique_fd.h"
#include "base/json/record.h"
#include "base/time/clock.h"
#include "base/time/rfc3339.h"
#include "src/storage/sessions/recording_ids.h"
#include "src/voice/transcripts/transcript_records.h"

namespace kestro::voice {

using Path = std::filesystem::path;

namespace transcript_store {

// "Could not save or read the local transcript: " and the system's text for `code`.
std::string storage_error(int code);

// root/"transcripts"/<owner or "local">/<session>.jsonl. Creates nothing.
Path path(const Path& root, const std::optional<codec::Uuid>& owner, const codec::Uuid& session_id);

}  // namespace transcript_store

// The index of one transcript's line positions (see read_window in transcript_reads.h).
struct TranscriptIndex {
  // The offset just after the header, then just after each indexed turn's line.
  std::vector<std::uint64_t> line_ends;
  std::uint64_t indexed_bytes = 0;
  std::optional<time::Timestamp> modified;
  std::optional<time::Timestamp> created;
};

// The library-wide state of the transcripts of this process: one per process (the Listen state
// holds it), shared by every journal and reader.
class TranscriptLibrary {
 public:
  // Held for every line written by any journal; removing transcripts only tries it, and account
  // deletion holds it across its clean-up of an account's folder (while_no_writes).
  async::Mutex<>& write_permit() { return write_permit_; }

  // Runs `job` with the write permit held, so that no transcript is written while it runs; waits
  // for the lines being written to end first.
  asio::awaitable<Result<Status>> while_no_writes(std::function<asio::awaitable<Result<Status>>()> job);

  // The cached total size of the regular files below root/"transcripts". An entry is removed
  // whenever it may no longer hold, and rebuilt by library_bytes.
  std::optional<std::uint64_t> cached_size(const Path& root);
  void set_cached_size(const Path& root, std::uint64_t bytes);
  void forget_size(const Path& root);

  // The read index, for read_window: at most kIndexPaths files; adding another empties it.
  static constexpr std::size_t kIndexPaths = 8;
  ThreadMutex& index_mutex() KESTRO_RETURN_CAPABILITY(index_mutex_) { return index_mutex_; }
  // The entry of `path`, made by `make` when missing. Call with index_mutex() held.
  template <class Make>
  TranscriptIndex& index_entry(const Path& path, Make make) KESTRO_REQUIRES(index_mutex_) {
    auto found = index_.find(path);
    if (found != index_.end()) return found->second;
    if (index_.size() >= kIndexPaths) index_.clear();
    return index_.emplace(path, make()).first->second;
  }
  // The paths indexed now. Call with index_mutex() held.
  std::size_t indexed_paths() const KESTRO_REQUIRES(index_mutex_) { return index_.size(); }

 private:
  async::Mutex<> write_permit_;
  // Held for one look-up or change, never across I/O.
  ThreadMutex sizes_mutex_;
  std::map<Path, std::uint64_t> sizes_ KESTRO_GUARDED_BY(sizes_mutex_);
  // Held across one window read.
  ThreadMutex index_mutex_;
  std::map<Path, TranscriptIndex> index_ KESTRO_GUARDED_BY(index_mutex_);
};

namespace transcript_store {

// The total size of the regular files at any depth below root/"transcripts" (symbolic links and
// other kinds of entry are not counted, a missing folder counts as empty), cached in `library`.
// Blocking: call it on a blocking worker.
Result<std::uint64_t> library_bytes_blocking(TranscriptLibrary& library, const Path& root);

// library_bytes_blocking on the blocking pool.
asio::awaitable<Result<std::uint64_t>> library_bytes(std::shared_ptr<TranscriptLibrary> library,
                                                     Path root);

}  // namespace transcript_store

class TranscriptOutbox;

// The writer of one session's transcript, owned by the session's transcript intake and never
// shared. Appends are strictly one at a time.
class TranscriptJournal {
 public:
  // Creates root/"transcripts"/<owner>/<session>.jsonl (a file that exists is an error and stays
  // untouched) and writes its header stamped with `clock`'s time. A header that cannot be written
  // leaves no file behind.
  static asio::awaitable<Result<std::unique_ptr<TranscriptJournal>>> create(
      std::shared_ptr<TranscriptLibrary> library, Path root, codec::Uuid session_id,
      codec::Uuid owner, std::string project_id, const time::Clock* clock);

  // Writes the next turn (seq one more than the last written) and, once it is on stable storage,
  // tells the committed-turn signal. A failed append consumes no number.
  asio::awaitable<Result<SpokenTurn>> append(Source source, std::uint64_t start_ms,
                                             std::uint64_t end_ms, std::string text);

  // A reader of the turns this journal commits, from the first on (transcript_reads.h).
  Result<TranscriptOutbox> outbox() const;

  const Path& path() const { return path_; }
  std::uint64_t bytes_written() const { return bytes_written_; }
  std::uint64_t last_seq() const { return last_seq_; }

  TranscriptJournal(std::shared_ptr<TranscriptLibrary> library, Path root, Path path, unique_fd file);

 private:
  // The common write path of the header and the turns.
  asio::awaitable<Status> write_record(std::string line);

  std::shared_ptr<TranscriptLibrary> library_;
  Path root_;
  Path path_;
  std::shared_ptr<unique_fd> file_;
  // The committed-turn signal: the number of turns on stable storage.
  async::WatchSender<std::uint64_t> committed_;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t last_seq_ = 0;
  // Set when a failed write could not be cut back: the file takes no more lines.
  std::optional<std::string> broken_;
};

}  // namespace kestro::voice
