// Applying a batch of mutation messages to the stored sessions.
#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "src/storage/notes_storage.h"
#include "src/storage/sessions/errors.h"
#include "src/storage/sessions/session_merge.h"
#include "src/storage/sessions/sessions.h"

namespace kestro::storage {
namespace {

StoredSession prepared_as_new(StoredSession session, const std::string& writer, std::int64_t now_ms) {
  session.revision = 1;
  session.capture_session_revisions.assign(session.capture_session_starts.size(),
                                           CaptureRevision{1, now_ms, 1, now_ms, writer});
  return session;
}

std::vector<StoredSession>::iterator find_session(SessionsState& state, const std::string& id) {
  return std::find_if(state.sessions.begin(), state.sessions.end(),
                      [&id](const StoredSession& s) { return s.id == id; });
}

void rename(SessionsState& state, const RenameSession& message) {
  auto session = find_session(state, message.session_id);
  if (session == state.sessions.end()) return;
  session->title = message.title;
  session->updated_at = message.updated_at;
  session->revision = session->revision ? *session->revision + 1 : 1;
}

// Moves the listed sessions among the places they already hold, into the listed order. A list
// that names an id twice or an id that no session has (or that two sessions share) changes nothing.
void reorder(SessionsState& state, const std::vector<std::string>& ids) {
  std::map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < ids.size(); ++i) position[ids[i]] = i;
  if (position.size() != ids.size()) return;
  std::vector<std::size_t> slots;
  for (std::size_t i = 0; i < state.sessions.size(); ++i) {
    if (position.contains(state.sessions[i].id)) slots.push_back(i);
  }
  if (slots.size() != ids.size()) return;
  std::vector<StoredSession> moved;
  moved.reserve(slots.size());
  for (const std::size_t slot : slots) moved.push_back(std::move(state.sessions[slot]));
  std::stable_sort(moved.begin(), moved.end(), [&position](const StoredSession& a, const StoredSession& b) {
    return position.at(a.id) < position.at(b.id);
  });
  for (std::size_t k = 0; k < slots.size(); ++k) state.sessions[slots[k]] = std::move(moved[k]);
}

// Asks the transcript store whether the Listen recordings of `session` may be deleted now, without
// deleting anything.
Status check_recordings(const SessionsContext& context, const StoredSession& session) {
  const std::vector<voice::RecordingScope> scopes = KESTRO_TRY(session_recording_scopes(session));
  // An owner that is not an account id names no transcript folder: nothing of it can be in use.
  std::optional<codec::Uuid> owner;
  if (session.owner_user_id) {
    auto parsed = codec::Uuid::parse(*session.owner_user_id);
    if (!parsed.ok()) return {};
    owner = *parsed;
  }
  return context.host->session_recordings(scopes, owner, /*remove=*/false);
}

Status delete_sessions(const SessionsContext& context, SessionsState& state, const std::vector<std::string>& ids) {
  const std::set<std::string_view> doomed_ids(ids.begin(), ids.end());
  auto doomed = [&doomed_ids](const StoredSession& s) { return doomed_ids.contains(s.id); };
  std::vector<StoredSession> deleted;
  std::copy_if(state.sessions.begin(), state.sessions.end(), std::back_inserter(deleted), doomed);

  // Every session is checked before anything changes, so a refused deletion leaves no trace.
  for (const StoredSession& session : deleted) KESTRO_TRY(check_recordings(context, session));

  // The queue is saved before the document: a session never leaves the document unqueued, and the
  // clean-up skips queued sessions that are still stored.
  const Path queue_path = cleanup_queue_path(context);
  std::vector<StoredSession> queue = KESTRO_TRY(read_cleanup_queue(queue_path));
  queue.insert(queue.end(), deleted.begin(), deleted.end());
  KESTRO_TRY(storage::save(queue_path, queue));

  const auto first = std::find_if(state.sessions.begin(), state.sessions.end(), doomed);
  const std::size_t first_index = static_cast<std::size_t>(first - state.sessions.begin());
  std::erase_if(state.sessions, doomed);
  if (state.active_session_id && doomed_ids.contains(*state.active_session_id)) {
    // The session that moved into the deleted one's place takes over, or the new last one.
    if (state.sessions.empty()) {
      state.active_session_id.reset();
    } else {
      state.active_session_id = state.sessions[std::min(first_index, state.sessions.size() - 1)].id;
    }
  }
  return {};
}

}  // namespace

StoredSession apply_session_save(SessionsState& state, const StoredSession& session, const std::string& writer,
                                 std::int64_t now_ms, bool create) {
  auto stored = find_session(state, session.id);
  if (create) {
    if (stored != state.sessions.end()) return session;
    StoredSession created = prepared_as_new(session, writer, now_ms);
    state.sessions.insert(state.sessions.begin(), created);
    state.active_session_id = created.id;
    return created;
  }
  if (stored == state.sessions.end()) return prepared_as_new(session, writer, now_ms);
  *stored = merge_session_update(*stored, session, writer, now_ms);
  return *stored;
}

Result<SessionsState> apply_sessions_mutations_blocking(const SessionsContext& context, const std::string& writer,
                                                        const std::vector<SessionsMutation>& mutations,
                                                        const std::optional<SessionsState>& initial_state) {
  // The sessions the batch names or normalises, for a save that compares only those with the
  // stored ones.
  sessions_storage::Edit edit;
  std::optional<SessionsState> stored = KESTRO_TRY(read_sessions_state(context, &edit.base));
  if (!stored && !initial_state) return Err(kSessionsNotInitialized);
  SessionsState state = stored ? std::move(*stored) : *initial_state;
  normalize_sessions_state(state, &edit.sessions);
  const std::int64_t now_ms = context.clock->unix_ms();

  std::vector<SessionsMutation> applied;
  applied.reserve(mutations.size());
  bool deletes = false;
  for (const SessionsMutation& mutation : mutations) {
    Status done = std::visit(
        [&](const auto& message) -> Status {
          using M = std::decay_t<decltype(message)>;
          if constexpr (std::is_same_v<M, SelectSession>) {
            if (find_session(state, message.session_id) != state.sessions.end()) {
              state.active_session_id = message.session_id;
            }
            applied.push_back(message);
          } else if constexpr (std::is_same_v<M, CreateSession> || std::is_same_v<M, UpdateSession>) {
            edit.sessions.insert(message.session.id);
            applied.push_back(
                M{apply_session_save(state, message.session, writer, now_ms, std::is_same_v<M, CreateSession>)});
          } else if constexpr (std::is_same_v<M, RenameSession>) {
            edit.sessions.insert(message.session_id);
            rename(state, message);
            applied.push_back(message);
          } else if constexpr (std::is_same_v<M, ReorderSessions>) {
            reorder(state, message.session_ids);
            applied.push_back(message);
          } else if constexpr (std::is_same_v<M, DeleteSessions>) {
            deletes = true;
            applied.push_back(message);
            return delete_sessions(context, state, message.session_ids);
          } else {
            // A new mutation type is applied here before it compiles.
            static_assert(sizeof(M) == 0, "a sessions mutation the batch does not apply");
          }
          return {};
        },
        static_cast<const SessionsMutation::variant&>(mutation));
    KESTRO_TRY(std::move(done));
  }

  // A deletion starts a new checkpoint, so that no journal line keeps the deleted sessions' text.
  KESTRO_TRY(write_sessions_state_with(context, state, /*force_checkpoint=*/deletes,
                                       stored ? &edit : nullptr));
  cleanup_deleted_sessions(context, state.sessions);
  std::set<std::string> ids;
  for (const StoredSession& s : state.sessions) ids.insert(s.id);
  context.store->known_session_ids() = std::move(ids);
  KESTRO_TRY(context.host->emit(kSessionsMutatedEvent, json::to_value(applied)));
  return state;
}

}  // namespace kestro::storage
