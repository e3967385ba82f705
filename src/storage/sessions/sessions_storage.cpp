/*
 * Keeps the sessions document as a checkpoint file plus a journal of appended records, with the
 * latest document cached in memory. Loads and saves both start from the cached entry if the stamps
 * of both files still match, and otherwise replay the journal over the checkpoint. A save then
 * appends one record holding the changed sessions, or writes a new checkpoint and empties the
 * journal. A generation id in the checkpoint and its records ties the two files together. The
 * cached entry is dropped before a file is changed and set again only after success.
 */
#include "src/storage/sessions/sessions_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/codec/uuid.h"
#include "base/core/os_error.h"
#include "base/core/unique_fd.h"
#include "base/core/whole_file.h"
#include "src/storage/local_storage.h"
#include "base/files/fault_injection.h"
#include "src/storage/notes_storage.h"
#include "src/storage/sessions/errors.h"

namespace kestro::storage::sessions_storage {
namespace {

constexpr std::string_view kGeneration = "journalGeneration";
constexpr std::string_view kSessions = "sessions";

using Clock = std::chrono::steady_clock;

// Adds the time since it was made, or since the last lap, to a counter of `times`.
class Stopwatch {
 public:
  // Each lap also restarts the watch, so successive laps split the elapsed time among the counters
  // without counting any stretch twice.
  void lap(std::uint64_t& counter) {
    const Clock::time_point now = Clock::now();
    counter += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count());
    start_ = now;
  }

 private:
  Clock::time_point start_ = Clock::now();
};

// Counts what the JSON writer emits and keeps nothing.
class Counter final : public json::Sink {
 public:
  Status write(std::string_view piece) override {
    bytes_ += piece.size();
    return {};
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_ = 0;
};

void print_line(std::string_view line) {
  // The view need not end in a null byte, so its length is passed as the precision.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

// Any failure of stat, not just a missing file, gives none. The nanosecond part of the
// modification time helps to tell apart quick rewrites that leave the size the same.
std::optional<FileStamp> file_stamp(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// A member of an object, or null when the value is no object or has no such member.
const json::Value& member_or_null(const json::Value& value, std::string_view key) {
  // Static, so that a reference to it can be returned. Callers can test the type of the result at
  // once, without first asking whether the member exists.
  static const json::Value kNull;
  if (!value.is_object()) return kNull;
  auto found = value.find(key);
  return found == value.end() ? kNull : *found;
}

// The pointer leads into `session`: copy the id before moving the session away.
const std::string* id_text(const json::Value& session) {
  const json::Value& id = member_or_null(session, "id");
  return id.is_string() ? &id.get_ref<const std::string&>() : nullptr;
}

// The entry for the path, when the map holds one.
Cached* entry_for(Cache& cache, const Path& checkpoint) {
  auto found = cache.map.find(checkpoint);
  return found == cache.map.end() ? nullptr : &found->second;
}

// Called before files are read anew or changed. If the work then fails, no entry is left and the
// next use reads from disk. Pointers to the erased entry are invalid afterwards.
void forget(Cache& cache, const Path& checkpoint) { cache.map.erase(checkpoint); }

// The sessions of a replay, by id, and the order the last applied record gave them.
struct Replay {
  std::unordered_map<std::string, json::Value> by_id;
  // The metadata of the last applied record; each record carries it in full, so it replaces the
  // earlier one rather than being merged.
  json::Value metadata;
  std::vector<std::string> order;
  // Stays false until a record of the current generation has been applied; without one the
  // checkpoint's document is used as parsed.
  bool applied = false;
};

// Checks one record of the current generation against the sessions present; false when it is
// damaged. `present` holds the ids present before the record.
bool record_fits(const json::Value& record, const std::unordered_set<std::string>& present) {
  const json::Value& order = member_or_null(record, "order");
  const json::Value& upserts = member_or_null(record, "upserts");
  if (!order.is_array() || !upserts.is_array()) return false;
  if (!member_or_null(record, "metadata").is_object()) return false;
  std::unordered_set<std::string> upserted;
  for (const json::Value& session : upserts) {
    const std::string* id = id_text(session);
    if (id == nullptr) return false;
    upserted.insert(*id);
  }
  for (const json::Value& id : order) {
    if (!id.is_string()) return false;
    const std::string& text = id.get_ref<const std::string&>();
    // Each listed id needs a session, either from this record or from before it. With a and b
    // present, the order a, c fits only if c is among the upserts. The rebuild after the replay
    // relies on this when it looks up each id with `at`.
    if (!upserted.contains(text) && !present.contains(text)) return false;
  }
  return true;
}

// Reads both files and replays the journal; the new entry is remembered. `stamps` were taken
// before reading.
Result<const Cached*> replay_from_disk(Cache& cache, const Path& checkpoint, const Stamps& stamps) {
  ++cache.disk_replays;
  auto checkpoint_text = read_whole_file(checkpoint, kStoredDocumentReadLimit);
  if (!checkpoint_text.ok()) {
    // Without a checkpoint there is no document, whatever the journal may hold.
    if (checkpoint_text.error().code == ENOENT) return static_cast<const Cached*>(nullptr);
    return Err(std::move(checkpoint_text).error().message);
  }
  json::Value document = KESTRO_TRY(json::parse(*checkpoint_text));
  std::string journal;
  bool journal_unusable = false;
  if (auto read = read_whole_file(journal_path(checkpoint), kJournalReadLimit); read.ok()) {
    journal = std::move(read).value();
  } else if (read.error().refused()) {
    // The journal then counts as empty, and the flag makes the next save write a checkpoint
    // instead of appending.
    journal_unusable = true;
    print_line(kJournalUnusable);
  } else if (read.error().code != ENOENT) {
    return Err(std::move(read).error().message);
  }

  // A copy, because the document is replaced further down while the generation is still needed. It
  // is null when the checkpoint carries none.
  const json::Value generation = member_or_null(document, kGeneration);
  // Length of the leading complete lines that were applied or skipped. The next append cuts the
  // journal to this length: after lines of 100 and 80 bytes and 30 bytes of an unfinished one, it
  // is 180.
  std::uint64_t journal_length = 0;
  bool damaged = false;
  Replay replay;
  std::unordered_set<std::string> present;
  std::size_t start = 0;
  while (start < journal.size()) {
    const std::size_t end = journal.find('\n', start);
    if (end == std::string::npos) break;  // a line cut short: neither applied nor counted
    const std::size_t line_length = end + 1 - start;
    auto parsed = json::parse(std::string_view(journal).substr(start, end - start));
    if (!parsed.ok()) {
      // Reading ends here because later records build on the sessions this one would have left.
      damaged = true;
      break;
    }
    const json::Value& record = *parsed;
    // Such records remain when a new checkpoint was written but the journal was not emptied after
    // it. The checkpoint already holds their effect, so they are skipped, yet they count towards
    // the length because they are whole lines.
    if (member_or_null(record, "generation") != generation) {
      journal_length += line_length;
      start = end + 1;
      continue;
    }
    // The checkpoint's sessions need checking only once a record of its generation is to be
    // applied to them.
    if (!replay.applied) {
      const json::Value& sessions = member_or_null(document, kSessions);
      if (!sessions.is_array()) return Err(kInvalidSessions);
      for (const json::Value& session : sessions) {
        if (id_text(session) == nullptr) return Err(kInvalidSessionId);
      }
      for (const json::Value& session : sessions) present.insert(*id_text(session));
    }
    // Checked before anything changes, so a damaged record leaves the result of the records before
    // it intact.
    if (!record_fits(record, present)) {
      damaged = true;
      break;
    }
    if (!replay.applied) {
      // Sessions leave the document only after the first record has passed its check; had it
      // failed, the document would still be needed whole. If the checkpoint repeats an id, the
      // first session stays.
      for (json::Value& session : document[std::string(kSessions)]) {
        std::string id = *id_text(session);
        replay.by_id.emplace(std::move(id), std::move(session));
      }
      replay.applied = true;
    }
    for (const json::Value& session : record["upserts"]) {
      replay.by_id.insert_or_assign(*id_text(session), session);
    }
    std::unordered_set<std::string> listed;
    replay.order.clear();
    for (const json::Value& id : record["order"]) {
      replay.order.push_back(id.get<std::string>());
      listed.insert(replay.order.back());
    }
    // A record deletes a session by leaving it out of its order. To bring that session back, a
    // later record must carry it among its upserts.
    std::erase_if(replay.by_id, [&listed](const auto& entry) { return !listed.contains(entry.first); });
    present = std::move(listed);
    replay.metadata = record["metadata"];
    journal_length += line_length;
    start = end + 1;
  }

  if (replay.applied) {
    json::Value rebuilt = std::move(replay.metadata);
    // Members with these two names inside the metadata must not stand in for the document's own
    // generation and sessions, which are set below.
    rebuilt.erase(std::string(kGeneration));
    rebuilt.erase(std::string(kSessions));
    rebuilt[std::string(kGeneration)] = generation;
    json::Value sessions = json::Value::array();
    std::unordered_set<std::string> placed;
    for (const std::string& id : replay.order) {
      if (!placed.insert(id).second) continue;  // listed twice: once, at its first place
      sessions.push_back(std::move(replay.by_id.at(id)));
    }
    rebuilt[std::string(kSessions)] = std::move(sessions);
    document = std::move(rebuilt);
  }
  if (damaged) print_line(kJournalDamaged);

  // Measured on the compact text, whatever the layout of the file, since later saves compare their
  // own compact size with it.
  const std::uint64_t size = KESTRO_TRY(compact_size(document));
  return &remember(cache, checkpoint,
                   Cached{.document = std::move(document), .stamps = stamps, .size = size,
                          .journal_length = journal_length, .damaged = damaged,
                          .journal_unusable = journal_unusable, .parts = std::nullopt});
}

// The cache entry for the path, valid or replayed; nullptr when there is no checkpoint.
Result<const Cached*> current_entry(Cache& cache, const Path& checkpoint) {
  // Taken before reading: if a file changes during the replay, the remembered stamps are already
  // out of date and the next use replays again.
  const Stamps stamps = stamp(checkpoint);
  if (const Cached* cached = entry_for(cache, checkpoint); cached && cached->stamps == stamps) {
    return cached;
  }
  forget(cache, checkpoint);
  return replay_from_disk(cache, checkpoint, stamps);
}

// Opens the journal for writing with the extra `flags`, without following a final symbolic link
// and without waiting for a reader of a named pipe. None, with nothing opened or left open, when
// what is there is no regular file.
Result<std::optional<OwnedFile>> open_journal(const Path& journal, int flags) {
  return files::open_private_file(journal, flags);
}

// Empties the journal and flushes it. Whatever else than a regular file is found in its place (a
// symbolic link, a named pipe) is removed, never written through, and a new journal created.
Status empty_journal(const Path& journal) {
  std::optional<OwnedFile> file = KESTRO_TRY(open_journal(journal, O_TRUNC));
  if (!file) {
    // If the name is already gone, the goal is reached, so ENOENT is no error.
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return os_err();
    // With O_EXCL only a file created by this call is accepted, not something that took the name
    // after the unlink.
    file = KESTRO_TRY(open_journal(journal, O_EXCL));
    if (!file) return os_err(EEXIST);
  }
  if (::fsync(file->fd()) != 0) return os_err();
  file->close();
  return {};
}

// Writes `value` as a new checkpoint with a new generation and empties the journal; the new
// entry, with `parts`, is remembered.
Result<const Cached*> write_checkpoint(Cache& cache, const Path& checkpoint, json::Value value,
                                       std::uint64_t limit, std::optional<SavedLayout> parts) {
  // The fresh id makes every record still in the journal foreign to this checkpoint. Should the
  // program stop before the journal is emptied, replay skips those records instead of applying
  // them a second time.
  value[std::string(kGeneration)] = codec::Uuid::v4().to_string();
  forget(cache, checkpoint);
  const std::uint64_t size = KESTRO_TRY(write_limited(checkpoint, value, limit, /*pretty=*/false));
  // Only after the checkpoint is written: emptying the journal first would lose its records if
  // that write failed.
  KESTRO_TRY(empty_journal(journal_path(checkpoint)));
  return &remember(cache, checkpoint,
                   Cached{.document = std::move(value), .stamps = stamp(checkpoint), .size = size,
                          .parts = std::move(parts)});
}

// A document to store: the value (with `journalGeneration`), its compact length and its SavedLayout.
struct NewDocument {
  json::Value value;
  std::uint64_t size = 0;
  // None when the sessions could not be laid out by id; the next save then has to go through
  // save_whole.
  std::optional<SavedLayout> parts;
};

// Appends `line` (a record and its line feed) after the first `previous_length` bytes of the
// journal, then remembers `document`. False, with nothing written and `document` untouched,
// when the journal is no regular file.
Result<bool> append(Cache& cache, const Path& checkpoint, NewDocument& document,
                    std::uint64_t previous_length, bool previous_damaged, std::string_view line,
                    Stopwatch& watch) {
  if (previous_damaged) print_line(kDroppingDamagedRecords);
  const Path journal = journal_path(checkpoint);
  // From here on the previous entry is gone, which is why its journal length and damage flag
  // arrive as plain values.
  forget(cache, checkpoint);
  std::optional<OwnedFile> file = KESTRO_TRY(open_journal(journal, 0));
  if (!file) return false;
  const int fd = file->fd();
  // Cut away a damaged record and what follows it, and a last line left unfinished.
  if (::ftruncate(fd, static_cast<off_t>(previous_length)) != 0) return os_err();
  // Opening leaves the file offset at the start and ftruncate does not move it, so without this
  // step the line would overwrite the first records.
  if (::lseek(fd, 0, SEEK_END) < 0) return os_err();
  WritableFile out(fd, journal);
  KESTRO_TRY(out.write_all(line));
  watch.lap(cache.times.write_ns);
  // Lets a test run code just before the flush or have the flush fail with a chosen error number.
  if (const files::testing::Faults* faults = files::testing::active_faults()) {
    if (faults->before_sync) faults->before_sync(false);
    if (faults->file_sync != 0) return os_err(faults->file_sync);
  }
  // A failed flush is reported although the line has already been written. As the entry is
  // forgotten, the next use goes by what the files hold.
  if (::fsync(fd) != 0) return os_err();
  file->close();
  watch.lap(cache.times.fsync_ns);
  // The stamps are taken after the write, so the entry matches the files as they now are. A
  // 50-byte line after 180 bytes gives a journal length of 230.
  remember(cache, checkpoint,
           Cached{.document = std::move(document.value), .stamps = stamp(checkpoint),
                  .size = document.size, .journal_length = previous_length + line.size(),
                  .parts = std::move(document.parts)});
  return true;
}

// For documents whose size the save has already checked. Their allowance may exceed kSizeLimit, so
// checking against that limit again could refuse them.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Stores `document` as the journal record `line`, or as a checkpoint when there is no line or the
// journal turns out to be no regular file.
Status store(Cache& cache, const Path& checkpoint, NewDocument document, const std::string* line,
             std::uint64_t previous_length, bool previous_damaged, Stopwatch& watch) {
  // A failed append ends the save with its error. Only the answer false leads on to the
  // checkpoint, and append then leaves `document` whole, so it can still be moved from.
  if (line != nullptr) {
    const bool appended = KESTRO_TRY(
        append(cache, checkpoint, document, previous_length, previous_damaged, *line, watch));
    if (appended) return {};
    print_line(kJournalUnusable);
  }
  KESTRO_TRY(write_checkpoint(cache, checkpoint, std::move(document.value), kNoLimit,
                              std::move(document.parts)));
  watch.lap(cache.times.checkpoint_ns);
  ++cache.times.checkpoints;
  return {};
}

// The compact text of a JSON array of `ids`.
std::string ids_text(const std::vector<std::string>& ids) {
  // Goes through the JSON writer so that ids are escaped as in a record written whole; save_edit
  // pastes this text into its line. The ids a and b give `["a","b"]`, and no ids give `[]`.
  json::Value array = json::Value::array();
  for (const std::string& id : ids) array.push_back(id);
  return json::write_compact(array);
}

// The SavedLayout of a document made by `prepared`; none when a session has no text id.
Result<std::optional<SavedLayout>> parts_of(const json::Value& document) {
  const json::Value& sessions = member_or_null(document, kSessions);
  if (!sessions.is_array()) return Err(kInvalidSessions);
  SavedLayout parts;
  parts.ids.reserve(sessions.size());
  parts.sizes.reserve(sessions.size());
  for (const json::Value& session : sessions) {
    const std::string* id = id_text(session);
    // A repeated id gives none as well, since `positions` has room for one place per id.
    if (id == nullptr || parts.positions.contains(*id)) return std::optional<SavedLayout>();
    parts.positions.emplace(*id, parts.ids.size());
    parts.ids.push_back(*id);
    parts.sizes.push_back(KESTRO_TRY(compact_size(session)));
    // The sum leaves out the commas between sessions; whoever totals a document adds them.
    parts.sessions_size += parts.sizes.back();
  }
  parts.order = ids_text(parts.ids);
  return std::optional<SavedLayout>(std::move(parts));
}

// The compact length of `document`, whose sessions are measured in `parts`: the rest is measured
// with the sessions set aside for the time.
Result<std::uint64_t> measured(json::Value& document, const SavedLayout& parts) {
  json::Value& slot = document[std::string(kSessions)];
  json::Value sessions = std::move(slot);
  slot = json::Value::array();
  // The result is held back until the sessions are in their slot again, so an error does not leave
  // the document without them.
  auto rest = compact_size(document);
  slot = std::move(sessions);
  const std::uint64_t rest_size = KESTRO_TRY(std::move(rest));
  // One comma fewer than sessions; the empty case is separate because 0 - 1 would wrap. Sessions
  // of 100 and 50 bytes beside a rest of 60, which includes the brackets, make 60 + 150 + 1 = 211.
  const std::uint64_t commas = parts.ids.empty() ? 0 : parts.ids.size() - 1;
  return rest_size + parts.sessions_size + commas;
}

// A save that compares the whole document with the stored one.
Status save_whole(Cache& cache, const Path& checkpoint, const SessionsState& state,
                  bool force_checkpoint, const Cached* previous, Stopwatch& watch) {
  json::Value value = KESTRO_TRY(prepared(state));
  const json::Value generation =
      previous == nullptr ? json::Value() : member_or_null(previous->document, kGeneration);
  // The stored generation is carried over so that a record matches its checkpoint. If a checkpoint
  // is written instead, write_checkpoint puts a new id in its place.
  value[std::string(kGeneration)] = generation;
  watch.lap(cache.times.serialise_ns);

  std::optional<SavedLayout> parts = KESTRO_TRY(parts_of(value));
  const std::uint64_t size =
      parts ? KESTRO_TRY(measured(value, *parts)) : KESTRO_TRY(compact_size(value));
  // A stored document that is already over the limit can still be saved as long as it does not
  // grow beyond its present size, so sessions can be edited or deleted to shrink it.
  const std::uint64_t allowed =
      previous == nullptr ? kSizeLimit : std::max(kSizeLimit, previous->size);
  if (size > allowed) return Err(kNotesLimitReached);
  watch.lap(cache.times.size_ns);
  // Cases where no record can or should be appended: there is no checkpoint to build on, the
  // journal cannot be used, or it has outgrown its limit. Checked before the comparison below,
  // which would then be wasted.
  if (force_checkpoint || previous == nullptr || previous->journal_unusable ||
      previous->journal_length > kJournalLimit) {
    return store(cache, checkpoint, NewDocument{std::move(value), size, std::move(parts)}, nullptr,
                 0, false, watch);
  }

  const json::Value& before = member_or_null(previous->document, kSessions);
  const json::Value& after = value[std::string(kSessions)];
  if (!before.is_array() || !after.is_array()) return Err(kInvalidSessions);
  // Keys and values point into the previous document, so the map must not be read after `store`
  // has dropped that entry.
  std::unordered_map<std::string_view, const json::Value*> stored;
  for (const json::Value& session : before) {
    if (const std::string* id = id_text(session)) stored.emplace(*id, &session);
  }
  json::Value record = json::Value::object();
  // save_edit puts the same record together as text, so a change to its members or their order has
  // to be made in both places.
  record["generation"] = generation;
  json::Value& metadata = record["metadata"] = json::Value::object();
  for (const auto& [key, member] : value.items()) {
    if (key != kGeneration && key != kSessions) metadata[key] = member;
  }
  json::Value& order = record["order"] = json::Value::array();
  json::Value& upserts = record["upserts"] = json::Value::array();
  for (const json::Value& session : after) {
    order.push_back(member_or_null(session, "id"));
    const std::string* id = id_text(session);
    auto found = id == nullptr ? stored.end() : stored.find(*id);
    // New and changed sessions go in whole; unchanged ones appear only in the order. From a, b, c
    // to a, changed b, d, the order is a, b, d and the upserts are b and d, while c disappears by
    // not being listed.
    if (found == stored.end() || !json::equal(*found->second, session)) upserts.push_back(session);
  }
  watch.lap(cache.times.size_ns);
  std::string line = json::write_compact(record);
  line.push_back('\n');
  watch.lap(cache.times.serialise_ns);

  // A record that would take the journal past its limit is replaced by a checkpoint, which starts
  // the journal afresh; one that reaches the limit exactly still fits.
  const bool fits = previous->journal_length + line.size() <= kJournalLimit;
  return store(cache, checkpoint, NewDocument{std::move(value), size, std::move(parts)},
               fits ? &line : nullptr, previous->journal_length, previous->damaged, watch);
}

// The sessions of `state` as they are stored: the first of each id. `same` tells whether they are
// the sessions of `parts`, in the same order.
std::vector<const StoredSession*> kept_sessions(const SessionsState& state, const SavedLayout& parts,
                                                bool& same) {
  std::vector<const StoredSession*> kept;
  kept.reserve(state.sessions.size());
  same = state.sessions.size() == parts.ids.size();
  for (std::size_t i = 0; same && i < state.sessions.size(); ++i) {
    same = state.sessions[i].id == parts.ids[i];
  }
  // The ids in `parts` are distinct, so an exact match shows that the state repeats none either
  // and every session can be kept. The pointers lead into `state`, which must outlive them.
  if (same) {
    for (const StoredSession& session : state.sessions) kept.push_back(&session);
    return kept;
  }
  std::unordered_set<std::string_view> seen;
  for (const StoredSession& session : state.sessions) {
    if (seen.insert(session.id).second) kept.push_back(&session);
  }
  return kept;
}

// A save from the SavedLayout of the stored document `previous` that compares and serialises only the
// sessions `edit` names and those not stored yet, and writes the same bytes as save_whole. Once
// the document fits its limit, `previous` is taken apart for the new document.
Status save_edit(Cache& cache, const Path& checkpoint, const SessionsState& state,
                 bool force_checkpoint, const Edit& edit, Cached& previous, Stopwatch& watch) {
  // The caller has checked that `parts` is set.
  SavedLayout& parts = *previous.parts;
  json::Value& before = previous.document[std::string(kSessions)];
  if (!before.is_array()) return Err(kInvalidSessions);
  bool same_order = false;
  const std::vector<const StoredSession*> kept = kept_sessions(state, parts, same_order);

  // The sessions to compare, by their new position.
  struct Change {
    std::size_t position = 0;
    json::Value value;
    std::string text;  // its compact text, when it differs from the stored session
    // The compact length, also filled in for a session that turns out unchanged.
    std::uint64_t size = 0;
  };
  std::vector<Change> changes;
  if (same_order) {
    std::vector<std::size_t> positions;
    // With the order unchanged, a stored position is also the new one. The result depends on
    // `edit` naming every changed session: one it leaves out is not compared and keeps its stored
    // value.
    for (const std::string& id : edit.sessions) {
      if (auto found = parts.positions.find(id); found != parts.positions.end()) {
        positions.push_back(found->second);
      }
    }
    // Brings the upserts into document order, the order in which save_whole writes them.
    std::sort(positions.begin(), positions.end());
    for (const std::size_t position : positions) changes.push_back(Change{position, {}, {}, 0});
  } else {
    // The order differs, so the new list is walked instead. Sessions not stored yet are taken even
    // if `edit` does not name them, because there is no stored value to reuse. The positions come
    // out ascending.
    for (std::size_t position = 0; position < kept.size(); ++position) {
      const std::string& id = kept[position]->id;
      if (edit.sessions.contains(id) || !parts.positions.contains(id)) {
        changes.push_back(Change{position, {}, {}, 0});
      }
    }
  }
  for (Change& change : changes) change.value = json::to_value(*kept[change.position]);

  // The members besides the sessions, in the order `prepared` gives them, and the record's.
  SessionsState bare;
  // Every member of the state except the sessions has to be copied here; one left out would be
  // stored with its default value by this kind of save.
  bare.active_session_id = state.active_session_id;
  bare.order_initialized = state.order_initialized;
  bare.analysis_backfill_version = state.analysis_backfill_version;
  bare.seeded_session_ids = state.seeded_session_ids;
  json::Value value = json::to_value(bare);
  value[std::string(kGeneration)] = member_or_null(previous.document, kGeneration);
  json::Value metadata = json::Value::object();
  for (const auto& [key, member] : value.items()) {
    if (key != kGeneration && key != kSessions) metadata[key] = member;
  }
  watch.lap(cache.times.serialise_ns);

  // Compare and measure.
  std::size_t upserted = 0;
  std::uint64_t upserts_size = 0;
  for (Change& change : changes) {
    // Looked up by id, since the position in a change is the new one and may differ from the
    // stored one.
    auto stored = parts.positions.find(kept[change.position]->id);
    // A session that was named but is equal adds nothing to the record; its empty `text` marks
    // that.
    if (stored != parts.positions.end() && json::equal(before[stored->second], change.value)) {
      change.size = KESTRO_TRY(compact_size(change.value));
      continue;
    }
    change.text = json::write_compact(change.value);
    change.size = change.text.size();
    ++upserted;
    upserts_size += change.size;
  }
  std::uint64_t sessions_size = 0;
  std::vector<std::uint64_t> sizes;
  if (same_order) {
    sessions_size = parts.sessions_size;
    for (const Change& change : changes) {
      // The old size is part of the sum, so subtracting it first cannot go below zero. From 150,
      // replacing 50 bytes by 70 gives 170.
      sessions_size = sessions_size - parts.sizes[change.position] + change.size;
    }
  } else {
    sizes.reserve(kept.size());
    // Positions ascend in `changes`, so one iterator moving along with the loop finds each change.
    auto change = changes.begin();
    for (std::size_t position = 0; position < kept.size(); ++position) {
      if (change != changes.end() && change->position == position) {
        sizes.push_back((change++)->size);
      } else {
        // The id is sure to be found: a session missing from the stored ones was put among the
        // changes above.
        sizes.push_back(parts.sizes[parts.positions.at(kept[position]->id)]);
      }
      sessions_size += sizes.back();
    }
  }
  const std::uint64_t commas = kept.empty() ? 0 : kept.size() - 1;
  // `value` still has an empty session list, so its size covers the brackets; sessions and commas
  // are added as in `measured`.
  const std::uint64_t size = KESTRO_TRY(compact_size(value)) + sessions_size + commas;
  // Tested before anything is moved out of `previous`, so a refused save leaves the cached entry
  // usable.
  if (size > std::max(kSizeLimit, previous.size)) return Err(kNotesLimitReached);

  std::vector<std::string> ids;
  std::string order;
  if (!same_order) {
    ids.reserve(kept.size());
    for (const StoredSession* session : kept) ids.push_back(session->id);
    order = ids_text(ids);
  }
  const std::string& order_text = same_order ? parts.order : order;
  const std::string generation_text = json::write_compact(value[std::string(kGeneration)]);
  const std::string metadata_text = json::write_compact(metadata);
  constexpr std::string_view kGenerationKey = R"({"generation":)";
  constexpr std::string_view kMetadataKey = R"(,"metadata":)";
  constexpr std::string_view kOrderKey = R"(,"order":)";
  constexpr std::string_view kUpsertsKey = R"(,"upserts":[)";
  constexpr std::string_view kEnd = "]}\n";
  // The exact length, including the line feed in `kEnd`, is known before any text is joined, so a
  // record too long for the journal is not built. Two upserts of 100 and 50 bytes count 151 with
  // their comma.
  const std::uint64_t line_size = kGenerationKey.size() + generation_text.size() +
                                  kMetadataKey.size() + metadata_text.size() + kOrderKey.size() +
                                  order_text.size() + kUpsertsKey.size() + upserts_size +
                                  (upserted == 0 ? 0 : upserted - 1) + kEnd.size();
  watch.lap(cache.times.size_ns);

  // These conditions must agree with those in save_whole, or the two kinds of save would choose
  // differently between record and checkpoint.
  const bool record = !force_checkpoint && !previous.journal_unusable &&
                      previous.journal_length <= kJournalLimit &&
                      previous.journal_length + line_size <= kJournalLimit;
  std::string line;
  if (record) {
    line.reserve(line_size);
    line.append(kGenerationKey).append(generation_text).append(kMetadataKey).append(metadata_text);
    line.append(kOrderKey).append(order_text).append(kUpsertsKey);
    bool first = true;
    for (const Change& change : changes) {
      if (change.text.empty()) continue;
      if (!first) line.push_back(',');
      first = false;
      line.append(change.text);
    }
    line.append(kEnd);
  }

  // The new document and its parts, from the stored ones.
  json::Value sessions;
  SavedLayout next;
  // From here `previous` is being emptied, so no step may return early before `store` drops the
  // entry. An exception is covered by CacheUse, which has the cache cleared at its next use.
  if (same_order) {
    sessions = std::move(before);
    next = std::move(parts);
    for (Change& change : changes) {
      // Only sizes change in this case; the ids, positions and order text moved over from the old
      // layout still hold.
      next.sizes[change.position] = change.size;
      sessions[change.position] = std::move(change.value);
    }
  } else {
    sessions = json::Value::array();
    auto change = changes.begin();
    for (std::size_t position = 0; position < kept.size(); ++position) {
      if (change != changes.end() && change->position == position) {
        sessions.push_back(std::move((change++)->value));
      } else {
        // Each id occurs once in `kept`, so no stored session is moved out twice.
        sessions.push_back(std::move(before[parts.positions.at(kept[position]->id)]));
      }
      // Reads `ids`, so it has to come before that list is moved into the new layout.
      next.positions.emplace(ids[position], position);
    }
    next.ids = std::move(ids);
    next.sizes = std::move(sizes);
    next.order = std::move(order);
  }
  next.sessions_size = sessions_size;
  value[std::string(kSessions)] = std::move(sessions);
  // Copied out because `store` drops the entry `previous` refers to.
  const std::uint64_t previous_length = previous.journal_length;
  const bool previous_damaged = previous.damaged;
  watch.lap(cache.times.serialise_ns);
  ++cache.times.edits;
  return store(cache, checkpoint, NewDocument{std::move(value), size, std::move(next)},
               record ? &line : nullptr, previous_length, previous_damaged, watch);
}

}  // namespace

// Remembers how many exceptions are in flight, so that an object made during the unwinding of
// another exception does not take that one for its own. If an earlier use ended in an exception,
// the entries may be half taken apart and are thrown away here.
CacheUse::CacheUse(Cache& cache)
    : cache_(cache), exceptions_at_entry_(std::uncaught_exceptions()) {
  if (cache_.poisoned) {
    cache_.map.clear();
    cache_.poisoned = false;
    was_poisoned_ = true;
  }
}

CacheUse::~CacheUse() {
  // Only an exception passing through counts. Errors returned as a Result leave the flag alone,
  // since those paths keep the entry whole or have already dropped it.
  if (std::uncaught_exceptions() > exceptions_at_entry_) cache_.poisoned = true;
}

// Swaps the extension, so a checkpoint named `a.json` has its journal beside it as `a.journal`.
Path journal_path(const Path& checkpoint) {
  Path journal = checkpoint;
  journal.replace_extension("journal");
  return journal;
}

// A missing file is part of the stamp too: a journal that appears later makes the cached entry
// stale.
Stamps stamp(const Path& checkpoint) {
  return Stamps{file_stamp(checkpoint), file_stamp(journal_path(checkpoint))};
}

// The cache keeps one entry at a time, so references to any earlier entry end here, whatever its
// path. The rising version number lets an Edit tell whether the entry is still the one it started
// from.
const Cached& remember(Cache& cache, const Path& checkpoint, Cached entry) {
  cache.map.clear();
  entry.version = ++cache.last_version;
  return cache.map.emplace(checkpoint, std::move(entry)).first->second;
}

// Runs the compact writer into a counter, so the length is that of the text as written, without
// holding the text in memory.
Result<std::uint64_t> compact_size(const json::Value& value) {
  Counter counter;
  KESTRO_TRY(json::write_compact_to(value, counter));
  return counter.bytes();
}

// Of sessions with the same id the first is kept: a, b, a becomes a, b. Sessions without a text id
// cannot be compared and all stay.
Result<json::Value> prepared(const SessionsState& state) {
  json::Value value = json::to_value(state);
  auto sessions = value.find(kSessions);
  if (sessions == value.end() || !sessions->is_array()) return Err(kInvalidSessions);
  std::unordered_set<std::string> seen;
  json::Value kept = json::Value::array();
  for (json::Value& session : *sessions) {
    const std::string* id = id_text(session);
    if (id != nullptr && !seen.insert(*id).second) continue;
    kept.push_back(std::move(session));
  }
  *sessions = std::move(kept);
  return value;
}

// The pointer leads into the cache and is valid only until the entry is replaced or forgotten;
// null means there is no checkpoint.
Result<const json::Value*> current(Cache& cache, const Path& checkpoint) {
  const Cached* entry = KESTRO_TRY(current_entry(cache, checkpoint));
  return entry == nullptr ? nullptr : &entry->document;
}

// Stored without a layout, so the next save compares the whole document even when it comes with an
// Edit.
Result<const Cached*> checkpoint_value(Cache& cache, const Path& checkpoint, json::Value value,
                                       std::uint64_t limit) {
  return write_checkpoint(cache, checkpoint, std::move(value), limit, std::nullopt);
}

Result<std::optional<SessionsState>> load(Cache& cache, const Path& checkpoint, std::uint64_t& version) {
  CacheUse use(cache);
  const Cached* entry = KESTRO_TRY(current_entry(cache, checkpoint));
  // `version` is left as it was when there is no checkpoint.
  if (entry == nullptr) return std::optional<SessionsState>();
  version = entry->version;
  return std::optional<SessionsState>(KESTRO_TRY(json::from_value<SessionsState>(entry->document)));
}

Result<std::optional<SessionsState>> load(Cache& cache, const Path& checkpoint) {
  std::uint64_t version = 0;
  return load(cache, checkpoint, version);
}

Result<std::optional<SessionsState>> load(const Path& checkpoint) {
  // The cache lives for this call only, so the files are read each time.
  Cache cache;
  return load(cache, checkpoint);
}

Status save_with_limit(Cache& cache, const Path& checkpoint, const SessionsState& state,
                       bool force_checkpoint, Edit* edit) {
  CacheUse use(cache);
  Stopwatch watch;
  ++cache.times.saves;
  const Cached* previous = KESTRO_TRY(current_entry(cache, checkpoint));
  // The short way is open only if the caller's state grew from exactly the entry now cached. After
  // a replay the entry has a new version and no layout, so the save falls back to comparing
  // everything.
  if (edit != nullptr && previous != nullptr && previous->parts && previous->version == edit->base) {
    KESTRO_TRY(save_edit(cache, checkpoint, state, force_checkpoint, *edit,
                         *entry_for(cache, checkpoint), watch));
  } else {
    KESTRO_TRY(save_whole(cache, checkpoint, state, force_checkpoint, previous, watch));
  }
  if (edit != nullptr) {
    // Looked up again because the save replaced the entry and `previous` no longer points to
    // anything valid.
    const Cached* saved = entry_for(cache, checkpoint);
    edit->base = saved == nullptr ? 0 : saved->version;
    // Reached only after success. A failed save keeps the named sessions, so a later attempt still
    // knows what changed.
    edit->sessions.clear();
  }
  return {};
}

}  // namespace kestro::storage::sessions_storage
