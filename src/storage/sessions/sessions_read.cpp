// Reading the sessions document, its normalisation, the one-time migration of `projects.json`,
// and `initialize_sessions_state`.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/core/whole_file.h"
#include "src/storage/sessions/errors.h"
#include "src/storage/local_storage.h"
#include "src/storage/sessions/legacy_projects.h"
#include "src/storage/sessions/sessions.h"
#include "src/storage/sessions/sessions_selection.h"
#include "src/storage/sessions/sessions_storage.h"

namespace kestro::storage {
namespace {

// Loads the sessions document and brings it into the shape the rest of the storage code expects.
// `initialize_sessions_state_blocking` takes its state from the stored document, else from
// `projects.json`, else from the caller, then runs it through `repair`, writes it if needed,
// refreshes the store's known ids and emits the state. `read_sessions_state` is the shared entry
// for plain reads: it lays the separately saved selection over the document and retries the queued
// clean-up. `normalize_sessions_state` is shared with the mutation batch, which needs the ids it
// touched.
bool can_inspect(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Sessions written by older versions: fewer kinds or durations than captures.
std::set<std::string> padded_sessions(const SessionsState& state) {
  std::set<std::string> padded;
  for (const StoredSession& s : state.sessions) {
    const std::size_t captures = s.capture_session_starts.size();
    // With 3 starts and 2 kinds the session is listed; with 3 starts and 3 of each it is not.
    if (s.capture_session_kinds.size() < captures || s.capture_session_durations_ms.size() < captures) {
      padded.insert(s.id);
    }
  }
  return padded;
}

// Whether the file still uses the names of the oldest versions.
bool uses_older_names(const json::Value& projects) {
  if (!projects.is_object()) return false;
  if (projects.contains("activeCardByProject")) return true;
  auto list = projects.find("projects");
  if (list == projects.end() || !list->is_array()) return false;
  // One project with `cards` is enough, since the file is rewritten as a whole.
  return std::any_of(list->begin(), list->end(),
                     [](const json::Value& p) { return p.is_object() && p.contains("cards"); });
}

// The sessions of `projects.json`, which is repaired and rewritten first when needed.
Result<SessionsState> migrate_projects(const Path& path) {
  auto bytes = read_whole_file(path, kStoredDocumentReadLimit);
  if (!bytes.ok()) return Err(std::move(bytes).error().message);
  const json::Value value = KESTRO_TRY(json::parse(*bytes));
  // Taken from the raw JSON, because the test looks for key names that the parsed struct does not
  // carry.
  const bool older_names = uses_older_names(value);
  ProjectsState projects = KESTRO_TRY(json::from_value<ProjectsState>(value));
  // `repair_notes` must stay on the left: it changes `projects`, and with the operands swapped the
  // short circuit would skip it for files with older names.
  if (repair_notes(projects) || older_names) {
    const std::optional<Path> parent = parent_directory(path);
    if (!parent) return Err(kProjectsPathNoParentDirectory);
    std::error_code error;
    std::filesystem::create_directories(*parent, error);
    if (error) return os_err(error.value());
    KESTRO_TRY(write_atomic(path, json::to_pretty(projects)));
  }

  // Projects are flattened in file order, each note becoming a session that keeps its project only
  // as `context_id`. `order_initialized` stays false and the backfill version 0, so `repair` still
  // sorts and back-fills the result.
  SessionsState state;
  for (const StoredProject& project : projects.projects) {
    for (const StoredNote& note : project.notes) {
      StoredSession session;
      session.id = note.id;
      session.title = note.title;
      session.text = note.text;
      session.read_only = note.read_only;
      session.capture_session_starts = note.capture_session_starts;
      session.capture_session_timestamps = note.capture_session_timestamps;
      // The update time stands in for the creation time, which then serves as the sort key in
      // `normalize_sessions_state`.
      session.created_at = note.updated_at;
      session.updated_at = note.updated_at;
      session.context_id = project.id;
      state.sessions.push_back(std::move(session));
    }
  }
  std::optional<std::string> active;
  if (projects.active_project_id) {
    auto note = projects.active_note_by_project.find(*projects.active_project_id);
    if (note != projects.active_note_by_project.end()) active = note->second;
  }
  // Reached when no project is active or the active one has no entry in the map. The choice is the
  // first session in file order, made before the sort, and it holds afterwards because it is
  // stored as an id.
  if (!active && !state.sessions.empty()) active = state.sessions.front().id;
  state.active_session_id = std::move(active);
  return state;
}

// Normalisation, the one-time backfill and the collapse of split Listen captures; whether any of
// them changed the document.
bool repair(const SessionsContext& context, SessionsState& state) {
  // Must come before normalisation, which fills the short lists: a session with 3 starts and 1
  // kind has 3 kinds afterwards and would no longer be found. The ids normalisation reports would
  // not do instead, as they include sessions that only lacked `created_at`.
  const std::set<std::string> padded = padded_sessions(state);
  bool changed = normalize_sessions_state(state);
  if (state.analysis_backfill_version == 0) {
    backfill_session_analysis_metadata(state.sessions, performance_analysis_sources(context));
    state.analysis_backfill_version = 1;
    changed = true;
  }
  if (collapse_legacy_listen_capture_sessions(state.sessions, padded)) changed = true;
  return changed;
}

// Adds the seeds of `given` that the document has not seeded yet; whether any was added.
bool add_seeds(SessionsState& state, const SessionsState& given) {
  bool added = false;
  for (const std::string& id : given.seeded_session_ids) {
    if (std::find(state.seeded_session_ids.begin(), state.seeded_session_ids.end(), id) !=
        state.seeded_session_ids.end()) {
      continue;
    }
    auto has_id = [&id](const StoredSession& s) { return s.id == id; };
    // A stored session with the seed's id is kept as it is, not overwritten. A new seed goes to
    // the end of the list.
    if (std::none_of(state.sessions.begin(), state.sessions.end(), has_id)) {
      auto seed = std::find_if(given.sessions.begin(), given.sessions.end(), has_id);
      if (seed != given.sessions.end()) state.sessions.push_back(*seed);
    }
    // Recorded even when nothing was added, so a seed the user deletes later does not come back.
    // With "a" recorded and "a", "b" given, only "b" is handled.
    state.seeded_session_ids.push_back(id);
    added = true;
  }
  return added;
}

}  // namespace

bool normalize_sessions_state(SessionsState& state, std::unordered_set<std::string>* changed_ids) {
  bool changed = false;
  for (StoredSession& s : state.sessions) {
    bool padded = false;
    const std::size_t captures = s.capture_session_starts.size();
    // Lists are only lengthened; one longer than the starts is left alone.
    if (s.capture_session_durations_ms.size() < captures) {
      s.capture_session_durations_ms.resize(captures);
      padded = true;
    }
    if (s.capture_session_kinds.size() < captures) {
      s.capture_session_kinds.resize(captures);
      padded = true;
    }
    // Has to precede the sort below, which orders by `created_at`.
    if (s.created_at.empty() && !s.updated_at.empty()) {
      s.created_at = s.updated_at;
      padded = true;
    }
    // Reports sessions whose own fields changed. A sort alone adds no id, though the function
    // still returns true.
    if (padded && changed_ids != nullptr) changed_ids->insert(s.id);
    changed = changed || padded;
  }
  if (!state.order_initialized) {
    // Newest first, by string comparison: "2", "" and "1" become "2", "1", "". Equal values keep
    // their order, and the flag stops later calls from undoing the user's own ordering.
    std::stable_sort(state.sessions.begin(), state.sessions.end(),
                     [](const StoredSession& a, const StoredSession& b) { return a.created_at > b.created_at; });
    state.order_initialized = true;
    changed = true;
  }
  return changed;
}

Result<std::optional<SessionsState>> read_sessions_state(const SessionsContext& context,
                                                         std::uint64_t* version) {
  const Path path = sessions_file_path(context);
  // An empty optional, not an error, tells callers that there is no document, so they can fall
  // back to another source.
  if (!can_inspect(path)) return std::optional<SessionsState>();
  std::uint64_t loaded_version = 0;
  std::optional<SessionsState> loaded =
      KESTRO_TRY(sessions_storage::load(context.store->cache(), path, loaded_version));
  if (version != nullptr) *version = loaded_version;
  if (!loaded) return Err(kMissingSessionsState);
  const std::optional<Path> folder = parent_directory(path);
  if (!folder) return Err(kSessionsNoParentDirectory);
  auto selection = sessions_selection::load(*folder);
  // An unreadable selection is only logged; the document's own active id then stands and the
  // sessions still load.
  if (!selection.ok()) {
    std::fprintf(stderr, "%s%s\n", std::string(kUnreadableSelection).c_str(), selection.error().c_str());
    std::fflush(stderr);
  } else if (const std::optional<std::string>& id = *selection) {
    // A selection naming no stored session (deleted meanwhile) leaves the document's own.
    auto named = [&id](const StoredSession& s) { return s.id == *id; };
    if (std::any_of(loaded->sessions.begin(), loaded->sessions.end(), named)) {
      // The selection wins over the document because `select_active_session_blocking` saves only
      // the selection and leaves the document untouched.
      loaded->active_session_id = id;
    }
  }
  // Each successful read retries deletions left in the queue. The loaded sessions are passed so
  // that queued ones still in the document keep their files.
  cleanup_deleted_sessions(context, loaded->sessions);
  return loaded;
}

Result<SessionsState> initialize_sessions_state_blocking(const SessionsContext& context,
                                                         const SessionsState& given) {
  std::optional<SessionsState> stored = KESTRO_TRY(read_sessions_state(context));
  SessionsState state;
  bool write = true;
  if (stored) {
    state = std::move(*stored);
    // Seeds first: a seeded session is repaired like every stored one.
    const bool seeded = add_seeds(state, given);
    const bool repaired = repair(context, state);
    write = repaired || seeded;
  } else {
    const Path projects = projects_file_path(context);
    state = can_inspect(projects) ? KESTRO_TRY(migrate_projects(projects)) : given;
    // The result is not needed here: `write` is still true, so a first document is stored even if
    // nothing was repaired.
    repair(context, state);
  }
  if (write) KESTRO_TRY(write_sessions_state_with(context, state, /*force_checkpoint=*/false));

  std::set<std::string> ids;
  for (const StoredSession& s : state.sessions) ids.insert(s.id);
  // `select_active_session_blocking` refuses every id until this set exists, and afterwards any id
  // outside it. It is replaced only once the write has succeeded.
  context.store->known_session_ids() = std::move(ids);
  KESTRO_TRY(context.host->emit(kSessionsChangedEvent, json::to_value(state)));
  return state;
}

}  // namespace kestro::storage
