// The paths of the sessions store, the guarded write of the document and the recording scopes of
// a session.
#include <sys/stat.h>

#include <system_error>

#include "base/time/rfc3339.h"
#include "src/storage/sessions/errors.h"
#include "src/storage/sessions/sessions.h"
#include "src/storage/sessions/sessions_selection.h"
#include "src/storage/sessions/sessions_storage.h"

namespace kestro::storage {
namespace {

// True while the deleted-account marker of `owner` exists. The marker's name is built from the
// parsed UUID, so no owner text ever becomes part of a path.
bool account_deleted(const Path& data_directory, const codec::Uuid& owner) {
  struct stat st {};
  return ::stat((data_directory / ("deleted-account-" + owner.to_string())).c_str(), &st) == 0;
}

}  // namespace

Path sessions_file_path(const SessionsContext& context) {
  return context.data_directory / "sessions.json";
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
      return Err(std::string(kAccountDeleted));
    }
  }
  const Path path = sessions_file_path(context);
  const std::optional<Path> parent = parent_directory(path);
  if (!parent) return Err(std::string(kSessionsPathNoParentDirectory));
  std::error_code error;
  std::filesystem::create_directories(*parent, error);
  if (error) return os_err(error.value());
  KESTRO_TRY(sessions_storage::save_with_limit(path, state, force_checkpoint, edit));
  return sessions_selection::save(*parent, state.active_session_id);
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
      return Err(std::string(kMissingAudioTimestamp));
    }
    auto started = time::parse_rfc3339(session.capture_session_timestamps[i]);
    if (!started.ok()) return Err(std::string(kInvalidAudioTimestamp));
    scope.started = *started;
    scope.project = session.context_id;
    scopes.push_back(std::move(scope));
  }
  return scopes;
}

}  // namespace kestro::storage
