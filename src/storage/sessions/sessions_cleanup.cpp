// Selecting a session, and the queue of deleted sessions whose transcripts and saved results are
// still to be removed.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <variant>

#include "base/core/whole_file.h"
#include "src/storage/notes_storage.h"
#include "src/storage/local_storage.h"
#include "src/storage/sessions/errors.h"
#include "src/storage/sessions/sessions.h"
#include "src/storage/sessions/sessions_selection.h"
#include "src/telemetry/reporting.h"

namespace kestro::storage {
namespace {

void defer(std::string_view error) {
  std::fprintf(stderr, "%s%.*s\n", std::string(kCleanupDeferred).c_str(), static_cast<int>(error.size()),
               error.data());
  std::fflush(stderr);
}

// Removes the file; a missing one is fine.
Status remove_file(const Path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_err();
  return {};
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON value that starts at `at` (after white space), or npos when the text ends
// first. Only brackets and strings are followed; the value itself is checked by the parser.
std::size_t value_end(std::string_view text, std::size_t at) {
  const char first = text[at];
  if (first != '{' && first != '[' && first != '"') {
    std::size_t end = at;
    while (end < text.size() && !is_blank(text[end]) && text[end] != ',' && text[end] != ']' &&
           text[end] != '}') {
      ++end;
    }
    return end;
  }
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0 || --depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// One salvaged entry: the stub of its id with every other member that reads on its own, or the
// stub alone when they do not read together; none when the entry has no text id.
std::optional<StoredSession> salvage_entry(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto id = entry.find("id");
  if (id == entry.end() || !id->is_string()) return std::nullopt;
  const json::Value stub = salvage_queued_session(id->get<std::string>());
  json::Value combined = stub;
  for (const auto& [key, value] : entry.items()) {
    if (key == "id" || key == "title" || key == "text") continue;
    json::Value candidate = stub;
    candidate[key] = value;
    if (json::from_value<StoredSession>(candidate).ok()) combined[key] = value;
  }
  if (auto session = json::from_value<StoredSession>(combined); session.ok()) return std::move(session).value();
  if (auto session = json::from_value<StoredSession>(stub); session.ok()) return std::move(session).value();
  return std::nullopt;
}

// The reader's error reduced to where it happened: the queue holds the text of the user's notes,
// and this message goes to telemetry.
std::string position_only(std::string_view error) {
  const std::size_t at = error.rfind(" at line ");
  return at == std::string_view::npos ? "parse error" : "parse error" + std::string(error.substr(at));
}

}  // namespace

json::Value salvage_queued_session(const std::string& id) {
  return json::Value{{"id", id}, {"title", ""}, {"text", ""}, {"updatedAt", ""}};
}

Path cleanup_queue_path(const SessionsContext& context) {
  return context.data_directory / "sessions-cleanup.json";
}

Result<std::vector<StoredSession>> read_cleanup_queue(const Path& path) {
  auto bytes = read_whole_file(path, kStoredDocumentReadLimit);
  if (!bytes.ok()) {
    if (bytes.error().code == ENOENT) return std::vector<StoredSession>();
    return Err(std::move(bytes).error().message);
  }
  auto queue = json::from_text<std::vector<StoredSession>>(*bytes);
  if (queue.ok()) return queue;

  const std::string_view text = *bytes;
  std::vector<StoredSession> kept;
  std::size_t lost = 0;
  std::size_t at = text.find('[');
  if (at == std::string_view::npos) {
    if (std::any_of(text.begin(), text.end(), [](char c) { return !is_blank(c); })) lost = 1;
  } else {
    ++at;
    for (;;) {
      while (at < text.size() && (is_blank(text[at]) || text[at] == ',')) ++at;
      if (at >= text.size() || text[at] == ']') break;
      const std::size_t end = value_end(text, at);
      auto value = end == std::string_view::npos ? Result<json::Value>(Err(std::string("cut short")))
                                                 : json::parse(text.substr(at, end - at));
      if (!value.ok()) {
        ++lost;
        break;
      }
      if (std::optional<StoredSession> session = salvage_entry(*value)) {
        kept.push_back(std::move(*session));
      } else {
        ++lost;
      }
      at = end;
    }
  }
  if (kept.empty()) {
    KESTRO_TRY(remove_file(path));
  } else {
    KESTRO_TRY(storage::save(path, kept));
  }
  telemetry::log_error("Repaired the unreadable session cleanup queue: kept " + std::to_string(kept.size()) +
                       " entries, lost " + std::to_string(lost) + ": " + position_only(queue.error()));
  return kept;
}

void cleanup_deleted_sessions(const SessionsContext& context, const std::vector<StoredSession>& sessions) {
  const Path path = cleanup_queue_path(context);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  auto queue = read_cleanup_queue(path);
  if (!queue.ok()) {
    defer(queue.error());
    return;
  }
  std::set<std::string_view> stored;
  for (const StoredSession& s : sessions) stored.insert(s.id);

  std::vector<StoredSession> remaining;
  for (const StoredSession& queued : *queue) {
    // Still in the document: the deletion never reached it, and its files stay.
    if (stored.contains(queued.id)) continue;
    Status cleaned = [&]() -> Status {
      const std::vector<voice::RecordingScope> scopes = KESTRO_TRY(session_recording_scopes(queued));
      // An owner that is not an account id names no transcript folder: nothing can match.
      std::optional<codec::Uuid> owner;
      if (queued.owner_user_id) {
        auto parsed = codec::Uuid::parse(*queued.owner_user_id);
        if (parsed.ok()) owner = *parsed;
      }
      if (!queued.owner_user_id || owner) {
        KESTRO_TRY(context.host->session_recordings(scopes, owner, /*remove=*/true));
      }
      if (!owner) return {};
      std::vector<codec::Uuid> recordings;
      for (const voice::RecordingScope& scope : scopes) {
        if (!scope.recordings) continue;
        if (const auto* one = std::get_if<codec::Uuid>(&*scope.recordings)) {
          recordings.push_back(*one);
        } else {
          const auto& several = std::get<std::vector<codec::Uuid>>(*scope.recordings);
          recordings.insert(recordings.end(), several.begin(), several.end());
        }
      }
      std::vector<codec::Uuid> actions;
      for (const std::string& id : queued.cloud_action_ids) {
        if (auto action = codec::Uuid::parse(id); action.ok()) actions.push_back(*action);
      }
      return context.host->remove_results(context.data_directory, *owner, recordings, actions);
    }();
    if (!cleaned.ok()) {
      defer(cleaned.error());
      remaining.push_back(queued);
    }
  }

  if (remaining.empty()) {
    if (Status removed = remove_file(path); !removed.ok()) defer(removed.error());
  } else if (remaining.size() != queue->size()) {
    if (Status saved = storage::save(path, remaining); !saved.ok()) defer(saved.error());
  }
}

Status select_active_session_blocking(const SessionsContext& context, const std::string& session_id) {
  const auto& known = context.store->known_session_ids();
  if (!known || !known->contains(session_id)) return Err(kUnknownSession);
  KESTRO_TRY(sessions_selection::save(context.data_directory, session_id));
  return context.host->emit(kSessionsSelectedEvent, json::Value(session_id));
}

}  // namespace kestro::storage
