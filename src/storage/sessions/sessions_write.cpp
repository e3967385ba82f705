// The paths of the sessions store, the guarded write of the document, the removal of a deleted
// account's sessions and the recording scopes of a session.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/time/rfc3339.h"
#include "src/storage/sessions/errors.h"
#include "src/storage/sessions/sessions.h"
#include "src/storage/sessions/sessions_selection.h"
#include "src/storage/sessions/sessions_storage.h"

namespace kestro::storage {
namespace {

// The deleted-account marker of `owner`. Its name is built from the parsed UUID, so no owner
// text ever becomes part of a path.
Path deleted_account_marker(const Path& data_directory, const codec::Uuid& owner) {
  return data_directory / (std::string(kDeletedAccountPrefix) + owner.to_string());
}

// True while the deleted-account marker of `owner` exists.
bool account_deleted(const Path& data_directory, const codec::Uuid& owner) {
  struct stat st {};
  return ::stat(deleted_account_marker(data_directory, owner).c_str(), &st) == 0;
}

bool owned_by_account(const StoredSession& session, const codec::Uuid& owner) {
  if (!session.owner_user_id) return false;
  auto parsed = codec::Uuid::parse(*session.owner_user_id);
  return parsed.ok() && *parsed == owner;
}

// The document without the account's sessions, as a new checkpoint.
Status rewrite_without_account(const SessionsContext& context, const codec::Uuid& owner) {
  const Path checkpoint = sessions_file_path(context);
  sessions_storage::Cache& cache = context.store->cache();
  std::optional<SessionsState> loaded = KESTRO_TRY(sessions_storage::load(cache, checkpoint));
  if (!loaded) return {};
  SessionsState state = std::move(*loaded);
  std::erase_if(state.sessions, [&](const StoredSession& session) { return owned_by_account(session, owner); });
  if (state.active_session_id) {
    const bool remains = std::any_of(state.sessions.begin(), state.sessions.end(), [&](const StoredSession& s) {
      return s.id == *state.active_session_id;
    });
    if (!remains) state.active_session_id.reset();
  }
  sessions_storage::CacheUse use(cache);  // a poisoned cache comes back emptied
  json::Value value = KESTRO_TRY(sessions_storage::prepared(state));
  KESTRO_TRY(sessions_storage::checkpoint_value(cache, checkpoint, std::move(value), sessions_storage::kSizeLimit));
  return {};
}

}  // namespace

Path sessions_file_path(const SessionsContext& context) {
  return context.data_directory / std::string(kSessionsFileName);
}

Path projects_file_path(const SessionsContext& context) {
  return context.data_directory / "projects.json";
}

Status write_sessions_state_with(const SessionsContext& context, const SessionsState& state,
                                 bool force_checkpoint, sessions_storage::Edit* edit) {
  // One session of a deleted account blocks every write, so that nothing of that account is
  // written back after its local data was removed.
  for (const StoredSession& session : state.sessions) {
    if (!session.owner_user_id) continue;
    auto owner = codec::Uuid::parse(*session.owner_user_id);
    if (owner.ok() && account_deleted(context.data_directory, *owner)) {
      return Err(kAccountDeleted);
    }
  }
  const Path path = sessions_file_path(context);
  const std::optional<Path> parent = parent_directory(path);
  if (!parent) return Err(kSessionsPathNoParentDirectory);
  std::error_code error;
  std::filesystem::create_directories(*parent, error);
  if (error) return os_err(error.value());
  KESTRO_TRY(sessions_storage::save_with_limit(context.store->cache(), path, state, force_checkpoint, edit));
  return sessions_selection::save(*parent, state.active_session_id);
}

namespace {

// The removal itself, as one job of the store's sequence.
Status remove_account_sessions_on_sequence(const SessionsContext& context, const codec::Uuid& owner,
                                           const AccountRemovalSteps& steps) {
  const auto done = [&](std::string_view step) {
    if (steps) steps(step);
  };
  std::error_code error;
  std::filesystem::create_directories(context.data_directory, error);
  if (error) return os_err(error.value());
  KESTRO_TRY(write_atomic(deleted_account_marker(context.data_directory, owner), ""));
  done("marker");
  KESTRO_TRY(rewrite_without_account(context, owner));
  done("document");

  // Read back exactly as the session commands read it, so that the known ids are theirs.
  std::optional<SessionsState> state = KESTRO_TRY(read_sessions_state(context));
  if (state) {
    std::set<std::string> ids;
    for (const StoredSession& session : state->sessions) ids.insert(session.id);
    context.store->known_session_ids() = std::move(ids);
  } else {
    context.store->known_session_ids().reset();
  }
  done("known_ids");
  return {};
}

}  // namespace

Status remove_account_sessions_blocking(const SessionsContext& context, const codec::Uuid& owner,
                                        const AccountRemovalSteps& steps) {
  auto removal = [&context, &owner, &steps] { return remove_account_sessions_on_sequence(context, owner, steps); };
  return context.store->sequence().run_sync(removal);
}

Result<std::vector<voice::RecordingScope>> session_recording_scopes(const StoredSession& session) {
  std::vector<voice::RecordingScope> scopes;
  for (std::size_t i = 0; i < session.capture_session_kinds.size(); ++i) {
    const std::string& kind = session.capture_session_kinds[i];
    if (kind != kCaptureKindListen && kind != kCaptureKindListenDemo) continue;
    voice::RecordingScope scope;
    if (i < session.capture_session_recording_ids.size()) {
      scope.recordings = session.capture_session_recording_ids[i];
    }
    if (i < session.capture_session_durations_ms.size()) {
      scope.duration_ms = session.capture_session_durations_ms[i];
    }
    if (!scope.recordings && !scope.duration_ms) continue;
    if (i >= session.capture_session_timestamps.size()) {
      return Err(kMissingAudioTimestamp);
    }
    auto started = time::parse_rfc3339(session.capture_session_timestamps[i]);
    if (!started.ok()) return Err(kInvalidAudioTimestamp);
    scope.started = *started;
    scope.project = session.context_id;
    scopes.push_back(std::move(scope));
  }
  return scopes;
}

}  // namespace kestro::storage
