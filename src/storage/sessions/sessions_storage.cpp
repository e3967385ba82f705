#include "src/storage/sessions/sessions_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
#include "base/core/whole_file.h"
#include "src/storage/local_storage.h"
#include "src/storage/fault_injection.h"
#include "src/storage/notes_storage.h"
#include "src/storage/sessions/errors.h"

namespace kestro::storage::sessions_storage {
namespace {

constexpr std::string_view kGeneration = "journalGeneration";
constexpr std::string_view kSessions = "sessions";

struct SessionsCache {
  std::mutex mutex;  // CACHE: guards map and poisoned
  bool poisoned = false;
  CacheMap map;
};

SessionsCache& cache() {
  static SessionsCache instance;
  return instance;
}

std::atomic<std::uint64_t> replays{0};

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
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

std::optional<FileStamp> file_stamp(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// A member of an object, or null when the value is no object or has no such member.
const json::Value& member_or_null(const json::Value& value, std::string_view key) {
  static const json::Value kNull;
  if (!value.is_object()) return kNull;
  auto found = value.find(key);
  return found == value.end() ? kNull : *found;
}

const std::string* id_text(const json::Value& session) {
  const json::Value& id = member_or_null(session, "id");
  return id.is_string() ? &id.get_ref<const std::string&>() : nullptr;
}

// The entry for the path, when the map holds one.
Cached* entry_for(CacheMap& map, const Path& checkpoint) {
  auto found = map.find(checkpoint);
  return found == map.end() ? nullptr : &found->second;
}

void forget(CacheMap& map, const Path& checkpoint) { map.erase(checkpoint); }

// The sessions of a replay, by id, and the order the last applied record gave them.
struct Replay {
  std::unordered_map<std::string, json::Value> by_id;
  json::Value metadata;
  std::vector<std::string> order;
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
    if (!upserted.contains(text) && !present.contains(text)) return false;
  }
  return true;
}

// Reads both files and replays the journal; the new entry is remembered. `stamps` were taken
// before reading.
Result<const Cached*> replay_from_disk(CacheMap& map, const Path& checkpoint, const Stamps& stamps) {
  replays.fetch_add(1, std::memory_order_relaxed);
  auto checkpoint_text = read_whole_file(checkpoint, kStoredDocumentReadLimit);
  if (!checkpoint_text.ok()) {
    if (checkpoint_text.error().code == ENOENT) return static_cast<const Cached*>(nullptr);
    return Err(std::move(checkpoint_text).error().message);
  }
  json::Value document = KESTRO_TRY(json::parse(*checkpoint_text));
  std::string journal;
  if (auto read = read_whole_file(journal_path(checkpoint), kStoredDocumentReadLimit); read.ok()) {
    journal = std::move(read).value();
  } else if (read.error().code != ENOENT) {
    return Err(std::move(read).error().message);
  }

  const json::Value generation = member_or_null(document, kGeneration);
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
      damaged = true;
      break;
    }
    const json::Value& record = *parsed;
    if (member_or_null(record, "generation") != generation) {
      journal_length += line_length;
      start = end + 1;
      continue;
    }
    if (!replay.applied) {
      const json::Value& sessions = member_or_null(document, kSessions);
      if (!sessions.is_array()) return Err(std::string(kInvalidSessions));
      for (const json::Value& session : sessions) {
        if (id_text(session) == nullptr) return Err(std::string(kInvalidSessionId));
      }
      for (const json::Value& session : sessions) present.insert(*id_text(session));
    }
    if (!record_fits(record, present)) {
      damaged = true;
      break;
    }
    if (!replay.applied) {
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
    std::erase_if(replay.by_id, [&listed](const auto& entry) { return !listed.contains(entry.first); });
    present = std::move(listed);
    replay.metadata = record["metadata"];
    journal_length += line_length;
    start = end + 1;
  }

  if (replay.applied) {
    json::Value rebuilt = std::move(replay.metadata);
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

  const std::uint64_t size = KESTRO_TRY(compact_size(document));
  return &remember(map, checkpoint,
                   Cached{std::move(document), stamps, size, journal_length, damaged});
}

// The cache entry for the path, valid or replayed; nullptr when there is no checkpoint.
Result<const Cached*> current_entry(CacheMap& map, const Path& checkpoint) {
  const Stamps stamps = stamp(checkpoint);
  if (const Cached* cached = entry_for(map, checkpoint); cached && cached->stamps == stamps) {
    return cached;
  }
  forget(map, checkpoint);
  return replay_from_disk(map, checkpoint, stamps);
}

// Appends `line` (a record and its line feed) after the first `previous.journal_length` bytes
// of the journal, then remembers `value` as the document.
Status append(CacheMap& map, const Path& checkpoint, json::Value value, std::uint64_t size,
              std::uint64_t previous_length, bool previous_damaged, std::string_view line) {
  if (previous_damaged) print_line(kDroppingDamagedRecords);
  const Path journal = journal_path(checkpoint);
  const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    forget(map, checkpoint);
    return os_err();
  }
  forget(map, checkpoint);
  OwnedFile file(fd, journal);
  // Cut away a damaged record and what follows it, and a last line left unfinished.
  if (::ftruncate(fd, static_cast<off_t>(previous_length)) != 0) return os_err();
  if (::lseek(fd, 0, SEEK_END) < 0) return os_err();
  WritableFile out(fd, journal);
  KESTRO_TRY(out.write_all(line));
  if (const testing::Faults* faults = testing::active_faults()) {
    if (faults->before_sync) faults->before_sync(false);
    if (faults->file_sync != 0) return os_err(faults->file_sync);
  }
  if (::fsync(fd) != 0) return os_err();
  file.close();
  remember(map, checkpoint,
           Cached{std::move(value), stamp(checkpoint), size, previous_length + line.size(), false});
  return {};
}

}  // namespace

CacheLock::CacheLock()
    : lock_(cache().mutex), exceptions_at_entry_(std::uncaught_exceptions()) {
  if (cache().poisoned) {
    cache().map.clear();
    cache().poisoned = false;
    was_poisoned_ = true;
  }
}

CacheLock::~CacheLock() {
  if (std::uncaught_exceptions() > exceptions_at_entry_) cache().poisoned = true;
}

CacheMap& CacheLock::map() { return cache().map; }

Path journal_path(const Path& checkpoint) {
  Path journal = checkpoint;
  journal.replace_extension("journal");
  return journal;
}

Stamps stamp(const Path& checkpoint) {
  return Stamps{file_stamp(checkpoint), file_stamp(journal_path(checkpoint))};
}

const Cached& remember(CacheMap& map, const Path& checkpoint, Cached entry) {
  map.clear();
  return map.emplace(checkpoint, std::move(entry)).first->second;
}

std::uint64_t disk_replays() { return replays.load(std::memory_order_relaxed); }

Result<std::uint64_t> compact_size(const json::Value& value) {
  Counter counter;
  KESTRO_TRY(json::write_compact_to(value, counter));
  return counter.bytes();
}

Result<json::Value> prepared(const SessionsState& state) {
  json::Value value = json::to_value(state);
  auto sessions = value.find(kSessions);
  if (sessions == value.end() || !sessions->is_array()) return Err(std::string(kInvalidSessions));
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

Result<const json::Value*> current(CacheMap& map, const Path& checkpoint) {
  const Cached* entry = KESTRO_TRY(current_entry(map, checkpoint));
  return entry == nullptr ? nullptr : &entry->document;
}

Result<const Cached*> checkpoint_value(CacheMap& map, const Path& checkpoint, json::Value value,
                                       std::uint64_t limit) {
  value[std::string(kGeneration)] = codec::Uuid::v4().to_string();
  forget(map, checkpoint);
  const std::uint64_t size = KESTRO_TRY(write_limited(checkpoint, value, limit, /*pretty=*/false));
  const Path journal = journal_path(checkpoint);
  const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_err();
  OwnedFile file(fd, journal);
  if (::fsync(fd) != 0) return os_err();
  file.close();
  return &remember(map, checkpoint, Cached{std::move(value), stamp(checkpoint), size, 0, false});
}

Result<std::optional<SessionsState>> load(const Path& checkpoint) {
  CacheLock lock;
  const json::Value* document = KESTRO_TRY(current(lock.map(), checkpoint));
  if (document == nullptr) return std::optional<SessionsState>();
  return std::optional<SessionsState>(KESTRO_TRY(json::from_value<SessionsState>(*document)));
}

Status save_with_limit(const Path& checkpoint, const SessionsState& state, bool force_checkpoint) {
  CacheLock lock;
  CacheMap& map = lock.map();
  json::Value value = KESTRO_TRY(prepared(state));
  const Cached* previous = KESTRO_TRY(current_entry(map, checkpoint));
  const json::Value generation =
      previous == nullptr ? json::Value() : member_or_null(previous->document, kGeneration);
  value[std::string(kGeneration)] = generation;

  const std::uint64_t size = KESTRO_TRY(compact_size(value));
  const std::uint64_t allowed =
      previous == nullptr ? kSizeLimit : std::max(kSizeLimit, previous->size);
  if (size > allowed) return Err(std::string(kNotesLimitReached));
  constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
  if (force_checkpoint || previous == nullptr || previous->journal_length > kJournalLimit) {
    KESTRO_TRY(checkpoint_value(map, checkpoint, std::move(value), kNoLimit));
    return {};
  }

  const json::Value& before = member_or_null(previous->document, kSessions);
  const json::Value& after = value[std::string(kSessions)];
  if (!before.is_array() || !after.is_array()) return Err(std::string(kInvalidSessions));
  std::unordered_map<std::string_view, const json::Value*> stored;
  for (const json::Value& session : before) {
    if (const std::string* id = id_text(session)) stored.emplace(*id, &session);
  }
  json::Value record = json::Value::object();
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
    if (found == stored.end() || !json::equal(*found->second, session)) upserts.push_back(session);
  }
  std::string line = json::write_compact(record);
  line.push_back('\n');

  if (previous->journal_length + line.size() > kJournalLimit) {
    KESTRO_TRY(checkpoint_value(map, checkpoint, std::move(value), kNoLimit));
    return {};
  }
  return append(map, checkpoint, std::move(value), size, previous->journal_length,
                previous->damaged, line);
}

}  // namespace kestro::storage::sessions_storage
