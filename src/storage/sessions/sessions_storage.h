// The sessions document on disk: a compact checkpoint, `sessions.json`, and beside it an
// append-only journal, `sessions.journal`, in which every save adds one line carrying only the
// sessions that changed.
//
// The checkpoint is the document with one more member at its end, `journalGeneration`, a fresh
// random UUID for every checkpoint. A journal line is one compact object followed by a line feed:
//
//   {"generation":<the checkpoint's journalGeneration>,
//    "metadata":{<every top-level member but sessions and journalGeneration>},
//    "order":[<the id of every session, in document order>],
//    "upserts":[<the sessions that are new or differ from the previous save>]}
//
// so each line describes the whole document. Reading replays the lines of the checkpoint's
// generation onto it. A line without its final line feed (a save cut short) is ignored, and the
// next save cuts it away; a line that does not parse or does not fit the document stops the
// replay with a message on standard error, and the next save drops it and everything after it.
// Lines of another generation (left by a save that died between writing a new checkpoint and
// emptying the journal) are skipped and kept. A journal that is not a regular file of at most
// twice the writer's limit (kJournalReadLimit) is ignored whole, with a message on standard
// error, and the next save writes a checkpoint and a new journal in its place. The journal is
// never written through a symbolic link. A save writes a new checkpoint instead of a line
// when there is none yet, when the caller forces one, when the journal is unusable, or when the
// journal would grow past 4 MiB. Every line is flushed to stable storage before the save returns.
//
// A cache, one per store (see Cache), keeps the last document read or saved, keyed by the
// checkpoint's path and valid while the size and the modification time (to the nanosecond) of
// both files are unchanged, so that repeated reads of an unchanged store read nothing from disk.
// After a save, the cache also keeps what the next save needs to work in proportion to its change
// (SavedLayout): a caller that names the sessions it changed (Edit) has only those compared and
// serialised.
//
// Everything here works on free-form JSON values; only `load` and `save_with_limit` know the
// record. All functions block on file I/O: call them on a blocking worker. Nothing here locks: a
// cache is used by one thread at a time (the sessions store uses its own on its sequence).
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/core/result.h"
#include "base/json/json.h"
#include "src/storage/local_storage.h"
#include "src/storage/sessions/sessions_document.h"

namespace kestro::storage::sessions_storage {

// The largest document, as compact text, that a save accepts unless a larger one is stored.
inline constexpr std::uint64_t kSizeLimit = 64ull * 1024 * 1024;
// The journal never grows past this; the save that would pass it writes a checkpoint.
inline constexpr std::uint64_t kJournalLimit = 4ull * 1024 * 1024;
// A longer journal was not written by this store and is ignored unread.
inline constexpr std::uint64_t kJournalReadLimit = 2 * kJournalLimit;

// Size and modification time of one file.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanoseconds = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamps of the checkpoint and of the journal; none where the file's metadata could not be
// read (for example because it does not exist).
struct Stamps {
  std::optional<FileStamp> checkpoint;
  std::optional<FileStamp> journal;

  friend bool operator==(const Stamps&, const Stamps&) = default;
};

// What a save keeps of the document it wrote, beside the document, so that the next save can
// work from the sessions that changed. Valid only for a document made by `prepared` (its
// sessions are exactly the records' own JSON), never for one read from disk.
struct SavedLayout {
  // Of each session of the document's `sessions`, in order: its id, and its compact length.
  std::vector<std::string> ids;
  std::vector<std::uint64_t> sizes;
  // The position of each id.
  std::unordered_map<std::string, std::size_t> positions;
  // The sum of `sizes`.
  std::uint64_t sessions_size = 0;
  // The compact text of `ids`, a journal record's `order`.
  std::string order;
};

// The cache entry of one checkpoint path.
struct Cached {
  // The replayed (or last saved) document, `journalGeneration` included.
  json::Value document;
  Stamps stamps;
  // Length of the document's compact text.
  std::uint64_t size = 0;
  // How many bytes at the start of the journal are whole, readable records (of any generation).
  std::uint64_t journal_length = 0;
  // The replay stopped at a damaged record.
  bool damaged = false;
  // The journal is no regular file of at most kJournalReadLimit: it was ignored, and the next
  // save writes a checkpoint.
  bool journal_unusable = false;
  // Set by saves (see SavedLayout).
  std::optional<SavedLayout> parts;
  // Tells this entry from every other one of its cache; see Edit.
  std::uint64_t version = 0;
};

// What the caller of a save knows of its change: `state` is the document of version `base` (as a
// load through the same cache returned it, or as the save that set `base` stored it), in which
// at most the sessions named in `sessions` differ. The members besides `sessions`, and which
// sessions there are in what order, may differ freely; sessions not stored yet are compared
// without being named. A save that finds another version in the cache, or no SavedLayout,
// compares the whole document.
struct Edit {
  std::uint64_t base = 0;
  std::unordered_set<std::string> sessions;
};

// Time spent by the saves through one cache, by step, for the benchmark.
struct SaveTimes {
  std::uint64_t saves = 0;
  std::uint64_t serialise_ns = 0;   // records to JSON and the record's text
  std::uint64_t size_ns = 0;        // comparing sessions and measuring the document
  std::uint64_t write_ns = 0;       // writing the journal record
  std::uint64_t fsync_ns = 0;       // flushing the journal
  std::uint64_t checkpoint_ns = 0;  // writing checkpoints whole (serialised, written, flushed)
  std::uint64_t checkpoints = 0;
  std::uint64_t edits = 0;  // saves that worked from the SavedLayout of an Edit
};

// Holds at most one entry.
using CacheMap = std::map<Path, Cached>;

// The cache of one store, with what its saves measured. Not thread-safe: its owner uses it from
// one thread at a time.
struct Cache {
  CacheMap map;
  SaveTimes times;
  // How many times a document was read and replayed from disk (the cache missed).
  std::uint64_t disk_replays = 0;
  // A load or a save threw out of its CacheUse; the next one empties the map first.
  bool poisoned = false;
  // The version of the latest entry; each new entry takes the next one.
  std::uint64_t last_version = 0;
};

// Held for the whole of a load or a save through `cache`. A holder that threw out of its hold
// leaves the cache poisoned: the next holder finds the map emptied (and was_poisoned() true).
class CacheUse {
 public:
  explicit CacheUse(Cache& cache);
  ~CacheUse();
  CacheUse(const CacheUse&) = delete;
  CacheUse& operator=(const CacheUse&) = delete;

  // The previous holder left the cache poisoned; the map has been emptied.
  bool was_poisoned() const { return was_poisoned_; }

 private:
  Cache& cache_;
  int exceptions_at_entry_;
  bool was_poisoned_ = false;
};

// `sessions.journal` beside `sessions.json`: the checkpoint's path with the extension "journal".
Path journal_path(const Path& checkpoint);

// The saved document (journal applied), none when the checkpoint does not exist, or an error
// text (a read, parse or replay error, or the reader's error for a document that is not a
// SessionsState), through `cache`.
Result<std::optional<SessionsState>> load(Cache& cache, const Path& checkpoint);
// The same, and the version of the cache entry it came from (for Edit::base).
Result<std::optional<SessionsState>> load(Cache& cache, const Path& checkpoint, std::uint64_t& version);
// The same through a cache of its own: what the files hold now.
Result<std::optional<SessionsState>> load(const Path& checkpoint);

// Saves `state` as one journal record, or as a new checkpoint when `force_checkpoint` is set,
// when there is no checkpoint yet, or when the journal would pass kJournalLimit. A document whose
// compact text is longer than kSizeLimit (or than the stored one, when that is longer) is refused
// with kNotesLimitReached and nothing is written. With `edit`, only the sessions it names (and
// those not stored yet) are compared and serialised, where `cache` still holds its base; a
// successful save makes the saved document its base and empties its list.
Status save_with_limit(Cache& cache, const Path& checkpoint, const SessionsState& state,
                       bool force_checkpoint, Edit* edit = nullptr);

// `state` as the JSON value to store: its sessions with the first of each id only (sessions
// whose id is not a text all stay).
Result<json::Value> prepared(const SessionsState& state);

// Writes `value` as a new checkpoint with a new `journalGeneration` (compact, through the
// size-limited writer with `limit`) and empties the journal. The caller holds a CacheUse.
// Returns the new cache entry.
Result<const Cached*> checkpoint_value(Cache& cache, const Path& checkpoint, json::Value value,
                                       std::uint64_t limit);

// The document, from the cache when both stamps are unchanged, else replayed from disk; nullptr
// when the checkpoint does not exist. The caller holds a CacheUse; the pointer is valid while it
// holds it and does not change the map.
Result<const json::Value*> current(Cache& cache, const Path& checkpoint);

// Length of `value`'s compact text, counted without building it.
Result<std::uint64_t> compact_size(const json::Value& value);

// The stamps of the checkpoint and of its journal.
Stamps stamp(const Path& checkpoint);

// Makes `entry` the map's only entry and returns it.
const Cached& remember(Cache& cache, const Path& checkpoint, Cached entry);

}  // namespace kestro::storage::sessions_storage
