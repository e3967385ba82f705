/*
 * Keeps the snapshots of finished actions as JSON files in the owner's results folder, and builds
 * the content a request takes along from those files and the listen transcript. save_local_result
 * writes what local_snapshot, latest_compression and remove_results later look up, so file names
 * and formats here have to change together. attach_local_content is the way out: it reads a window
 * of turns, lets select_transcript cut it to the limits of the kind, then adds the saved detection
 * and compression. No state is held in memory between calls; the folder is all these functions
 * share.
 */
#include "src/cloud_actions/local_content.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "base/core/whole_file.h"
#include "src/cloud_actions/errors.h"
#include "src/cloud_actions/pending.h"
#include "src/storage/local_storage.h"
#include "src/storage/notes_storage.h"

namespace kestro::cloud_actions {
namespace {

constexpr std::string_view kResultsFolder = "results";
constexpr std::string_view kCompressionsFolder = "compressions";

std::filesystem::path json_file(const std::filesystem::path& folder, const codec::Uuid& id) {
  return folder / (id.to_string() + ".json");
}

// Converts to a Status as well as to any Result used here, so every storage failure can leave
// through the same call.
Err<std::string> storage_unavailable() { return Err(std::string(kActionStorageUnavailable)); }

// A request carries at most this many turns; a live answer about this many characters of recent
// speech; a question detection this many turns before the first new one.
constexpr std::size_t kMaxTurns = 100;
// Measured with characters(), in code points and not bytes: 1500 two-byte letters count as 1500,
// though they fill 3000 bytes.
constexpr std::size_t kLiveAnswerCharacters = 2000;
// Used twice: as a distance in seq when the window is read, and as a number of turns in
// select_transcript. The read has to reach back far enough for the selection, so a change must
// serve both.
constexpr std::size_t kDetectionLookBack = 12;

// Unicode scalar values of UTF-8 text: the bytes that are not continuation bytes.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char byte) {
    // In the two bytes C3 A9 of one accented letter, C3 masks to C0 and is counted, while A9 masks
    // to 80 and is not.
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  }));
}

// A saved result read for its session alone.
struct SessionRef {
  std::optional<codec::Uuid> session_id;

  static constexpr auto describe() {
    using S = SessionRef;
    return json::record("SessionRef",
                        json::field(&S::session_id, "session_id").with<fields::OptionalUuidText>());
  }
};

// {"action_id", "result"} of the listen session's latest compression, or null when there is none
// or it covers turns past `through_seq`.
Result<json::Value> latest_compression(const DataDirectory& data_directory, const codec::Uuid& owner,
                                       const codec::Uuid& session, std::uint64_t through_seq) {
  const std::filesystem::path results = KESTRO_TRY(directory(data_directory, owner));
  // Two steps lead to the result: this small file holds just an action id as a JSON string, and
  // the id then leads to the ordinary result file.
  auto read = read_whole_file(json_file(results / kCompressionsFolder, session), storage::kNotesLimit);
  if (!read.ok()) {
    // The code is compared only when the read was not refused. ENOENT means the session has no
    // compression yet, which is an answer and not an error.
    if (!read.error().refused() && read.error().code == ENOENT) return json::Value(nullptr);
    return storage_unavailable();
  }
  auto record = json::parse(*read);
  if (!record.ok() || !record->is_string()) return storage_unavailable();
  auto id = codec::Uuid::parse(record->get<std::string>());
  if (!id.ok()) return storage_unavailable();
  std::optional<ActionSnapshot> saved = KESTRO_TRY(local_snapshot(data_directory, owner, *id));
  // Unlike a missing record, a record whose result is gone is an error: save_local_result writes
  // the result before the record that names it.
  if (!saved) return storage_unavailable();
  if (!saved->result) return Err(std::string(kInvalidAiResult));
  auto result = json::parse(*saved->result);
  if (!result.ok() || !result->is_object()) return Err(std::string(kInvalidAiResult));
  auto covered = result->find("through_seq");
  if (covered == result->end() || !covered->is_number_unsigned()) return Err(std::string(kInvalidAiResult));
  // A compression made through seq 80 is of no use to a request that ends at seq 60, since it
  // would bring in later turns. Equal values are accepted.
  if (covered->get<std::uint64_t>() > through_seq) return json::Value(nullptr);
  json::Value compression = json::Value::object();
  compression["action_id"] = id->to_string();
  // The saved text goes out as it was stored; the parsed copy above served only to check
  // through_seq.
  compression["result"] = *saved->result;
  return compression;
}

}  // namespace

Result<std::filesystem::path> directory(const DataDirectory& data_directory, const codec::Uuid& owner) {
  if (!data_directory) return storage_unavailable();
  return pending::folder(*data_directory, owner) / kResultsFolder;
}

Status save_local_result(const DataDirectory& data_directory, const codec::Uuid& owner,
                         const ActionRequest& request, const ActionSnapshot& snapshot) {
  const std::filesystem::path results = KESTRO_TRY(directory(data_directory, owner));
  // Tested after the directory lookup, so even a running snapshot reports an error when there is
  // no data directory.
  if (snapshot.status == ActionStatus::kRunning) return {};
  if (!storage::make_private_directory(results).ok()) return storage_unavailable();
  const LocalResult saved{request.session_id, request.kind, snapshot};
  // The result is written before the compression record. If a later step fails, the record still
  // names the earlier compression and never one that was not saved.
  if (!storage::save(json_file(results, request.id), saved).ok()) {
    return storage_unavailable();
  }
  // A failed or empty compression stops here, so the session keeps its last usable one as the
  // latest.
  if (request.kind != ActionKind::kContextCompression || snapshot.status != ActionStatus::kCompleted ||
      !snapshot.result) {
    return {};
  }
  if (!request.session_id) return Err(std::string(kInvalidBody));
  const std::filesystem::path compressions = results / kCompressionsFolder;
  if (!storage::make_private_directory(compressions).ok()) return storage_unavailable();
  if (!storage::save(json_file(compressions, *request.session_id), json::Value(snapshot.id.to_string())).ok()) {
    return storage_unavailable();
  }
  return {};
}

Result<std::optional<ActionSnapshot>> local_snapshot(const DataDirectory& data_directory, const codec::Uuid& owner,
                                                     const codec::Uuid& id) {
  const std::filesystem::path results = KESTRO_TRY(directory(data_directory, owner));
  auto read = read_whole_file(json_file(results, id), storage::kNotesLimit);
  if (!read.ok()) {
    if (!read.error().refused() && read.error().code == ENOENT) return std::optional<ActionSnapshot>();
    return storage_unavailable();
  }
  auto saved = json::from_text<LocalResult>(*read);
  if (!saved.ok()) return storage_unavailable();
  // The file name alone is not taken as proof: validate gets the id asked for and can turn down a
  // snapshot that does not fit it.
  ActionSnapshot snapshot = KESTRO_TRY(validate(std::move(saved->snapshot), id));
  return std::optional<ActionSnapshot>(std::move(snapshot));
}

Status remove_results(const std::filesystem::path& data_directory, const codec::Uuid& owner,
                      const std::vector<codec::Uuid>& listen_sessions, const std::vector<codec::Uuid>& action_ids) {
  const std::filesystem::path results = pending::folder(data_directory, owner) / kResultsFolder;
  std::error_code error;
  // Opened before anything is deleted, so a missing folder ends the call early. The same iterator
  // serves the scan further down.
  std::filesystem::directory_iterator listing(results, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return {};
    return storage_unavailable();
  }
  const auto remove = [](const std::filesystem::path& file) {
    std::error_code removing;
    std::filesystem::remove(file, removing);
    // std::filesystem::remove returns false without setting an error when the file does not exist,
    // so a file already gone counts as removed and a repeated call succeeds.
    return !removing;
  };
  // The records go before the results they name, so an error partway does not leave one of these
  // sessions with a record that points at a deleted result.
  for (const codec::Uuid& session : listen_sessions) {
    if (!remove(json_file(results / kCompressionsFolder, session))) return storage_unavailable();
  }
  for (const codec::Uuid& id : action_ids) {
    if (!remove(json_file(results, id))) return storage_unavailable();
  }
  // Without sessions there is nothing to match by content, which spares reading every result file.
  if (listen_sessions.empty()) return {};

  for (; listing != std::filesystem::directory_iterator(); listing.increment(error)) {
    if (error) return storage_unavailable();
    const std::filesystem::path file = listing->path();
    // This also passes over the compressions folder, which sits among the results.
    if (file.extension() != ".json") continue;
    auto read = read_whole_file(file, storage::kNotesLimit);
    if (!read.ok()) {
      // A file can vanish between listing and reading, and the listing may still show results
      // deleted by id above.
      if (!read.error().refused() && read.error().code == ENOENT) continue;
      // A folder or link under a result's name is nobody's result.
      if (read.error().refused()) continue;
      return storage_unavailable();
    }
    auto ref = json::from_text<SessionRef>(*read);
    if (!ref.ok()) {
      std::fprintf(stderr, "[cloud-actions] skipped unreadable cached result %s: %s\n", file.c_str(),
                   ref.error().c_str());
      continue;
    }
    // A result saved without a session belongs to none of those being deleted and stays.
    if (!ref->session_id || std::find(listen_sessions.begin(), listen_sessions.end(), *ref->session_id) ==
                                listen_sessions.end()) {
      continue;
    }
    if (!remove(file)) return storage_unavailable();
  }
  // A failed increment turns the iterator into the end iterator, so the loop simply stops. Without
  // this check an incomplete scan would pass for success.
  if (error) return storage_unavailable();
  return {};
}

json::Value transcript_json(const std::vector<TranscriptTurn>& turns) {
  json::Value objects = json::Value::array();
  for (const TranscriptTurn& turn : turns) {
    json::Value object = json::Value::object();
    object["event_id"] = turn.id.to_string();
    object["seq"] = turn.seq;
    object["source"] = turn.microphone ? "microphone" : "system";
    object["start_ms"] = turn.start_ms;
    object["end_ms"] = turn.end_ms;
    object["text"] = turn.text;
    objects.push_back(std::move(object));
  }
  return objects;
}

Result<std::vector<TranscriptTurn>> select_transcript(std::vector<TranscriptTurn> turns, ActionKind kind,
                                                      std::uint64_t after_seq, std::uint64_t through_seq) {
  // Later turns go first, so that n and all the positions below count only turns the request may
  // carry.
  std::erase_if(turns, [through_seq](const TranscriptTurn& turn) { return turn.seq > through_seq; });
  const std::size_t n = turns.size();
  // The index of the oldest turn that still fits: with 130 turns it is 30, leaving 30 to 129.
  const std::size_t newest_hundred = n > kMaxTurns ? n - kMaxTurns : 0;
  // The number of turns at or below after_seq (the turns are in ascending seq).
  const auto covered = [&] {
    // A binary search, which gives a meaningful position only while the turns are in ascending
    // seq.
    auto first_new = std::partition_point(turns.begin(), turns.end(),
                                          [after_seq](const TranscriptTurn& turn) { return turn.seq <= after_seq; });
    return static_cast<std::size_t>(first_new - turns.begin());
  };
  std::size_t start = 0;
  switch (kind) {
    case ActionKind::kLiveAnswer: {
      if (n == 0) break;
      // Walks back from the newest turn, which is taken whatever its length. With 900, 800 and 700
      // characters, newest first, 1700 fits but 2400 does not, so two turns are kept.
      start = n - 1;
      std::size_t sum = characters(turns[start].text);
      while (start > 0) {
        const std::size_t next = sum + characters(turns[start - 1].text);
        if (next > kLiveAnswerCharacters) break;
        sum = next;
        --start;
      }
      // Many short turns could stay within the character limit and still be more than 100; the
      // later of the two starts meets both limits.
      start = std::max(start, newest_hundred);
      break;
    }
    case ActionKind::kQuestionDetection: {
      const std::size_t p = covered();
      // With 20 turns at or below after_seq the selection starts at index 8; with 5 it starts at
      // 0, as the subtraction would wrap around.
      start = p >= kDetectionLookBack ? p - kDetectionLookBack : 0;
      break;
    }
    case ActionKind::kContextCompression:
      start = covered();
      break;
    default:
      start = newest_hundred;
      break;
  }
  // Only detections and compressions can get here with too many turns, because the other kinds
  // start at newest_hundred or later. Dropping turns silently would leave a gap in what they
  // cover. For a detection with p = 20, 108 turns give exactly 100 and pass; 109 fail.
  if (n - start > kMaxTurns) return Err(std::string(kInputTooLarge));
  turns.erase(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(start));
  return turns;
}

asio::awaitable<Status> attach_local_content(DataDirectory data_directory, TranscriptSource transcripts,
                                             ActionRequest* request, codec::Uuid owner) {
  // The pointer is used after suspensions too, so the request must outlive this coroutine.
  if (request->text) {
    request->local_content.reset();
    co_return Status{};
  }
  if (!request->session_id) co_return Err(std::string(kInvalidBody));
  if (!data_directory || !transcripts.window) co_return storage_unavailable();
  const codec::Uuid session = *request->session_id;
  // Without an audio part the bounds are open: every turn counts as new and none as too late.
  const std::uint64_t after_seq = request->audio ? request->audio->after_seq : 0;
  const std::uint64_t through_seq =
      request->audio ? request->audio->through_seq : std::numeric_limits<std::uint64_t>::max();

  TurnWindow window;
  window.through = through_seq;
  if (request->kind == ActionKind::kQuestionDetection) {
    // For after_seq 40 this reads from seq 29, so 29 to 40 are the context when no numbers are
    // skipped. Below 12 the read starts at the beginning.
    window.after = after_seq >= kDetectionLookBack ? after_seq - kDetectionLookBack : 0;
  } else if (request->kind == ActionKind::kContextCompression) {
    window.after = after_seq;
  } else {
    window.limit = kMaxTurns;
  }
  auto reading = transcripts.window(*data_directory, owner, session, window);
  auto read = co_await std::move(reading);
  std::vector<TranscriptTurn> turns = KESTRO_CO_TRY(std::move(read));
  std::vector<TranscriptTurn> selected =
      KESTRO_CO_TRY(select_transcript(std::move(turns), request->kind, after_seq, through_seq));

  // Stays JSON null unless a question is named, so the key is present in the content either way.
  json::Value detection = nullptr;
  if (request->audio && request->audio->question) {
    const codec::Uuid detected = request->audio->question->action_id;
    std::optional<ActionSnapshot> saved = KESTRO_CO_TRY(local_snapshot(data_directory, owner, detected));
    if (!saved || !saved->result) co_return Err(std::string(kQuestionNotAvailable));
    detection = json::Value::object();
    detection["action_id"] = detected.to_string();
    detection["result"] = *saved->result;
  }

  json::Value compression = nullptr;
  if (request->kind == ActionKind::kLiveAnswer || request->kind == ActionKind::kContextCompression) {
    compression = KESTRO_CO_TRY(latest_compression(data_directory, owner, session, through_seq));
  }

  json::Value content = json::Value::object();
  content["transcript"] = transcript_json(selected);
  content["detection"] = std::move(detection);
  content["compression"] = std::move(compression);
  // Assigned last, once every step that can fail is done.
  request->local_content = std::move(content);
  co_return Status{};
}

}  // namespace kestro::cloud_actions
