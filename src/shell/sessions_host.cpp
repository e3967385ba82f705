/*
 * Passes the sessions store's requests on to the desktop, the transcript store and the
 * cloud-action store, and hands their Status back unchanged. It keeps no state beyond the handles
 * it was built with.
 */
#include "src/shell/sessions_host.h"

#include "src/cloud_actions/local_content.h"
#include "src/voice/session/session_recordings.h"

namespace kestro::app {

Status AppSessionsHost::emit(std::string_view event, const json::Value& payload) {
  return desktop_->emit(event, payload);
}

Status AppSessionsHost::session_recordings(const std::vector<voice::RecordingScope>& scopes,
                                           const std::optional<codec::Uuid>& owner, bool remove) {
  // An absent owner stays absent rather than turning into an empty folder name, so the transcript
  // store receives the two cases as different values.
  std::optional<std::string> owner_folder;
  if (owner) owner_folder = owner->to_string();
  return voice::transcript_store::session_recordings(*voice_, data_directory_, scopes, owner_folder,
                                                     remove);
}

Status AppSessionsHost::remove_results(const storage::Path& data_directory, const codec::Uuid& owner,
                                       const std::vector<codec::Uuid>& recording_ids,
                                       const std::vector<codec::Uuid>& action_ids) {
  return cloud_actions::remove_results(data_directory, owner, recording_ids, action_ids);
}

}  // namespace kestro::app
