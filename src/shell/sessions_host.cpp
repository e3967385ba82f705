#include "src/shell/sessions_host.h"

#include "src/voice/transcript_reads.h"

namespace kestro::app {

Status AppSessionsHost::emit(std::string_view event, const json::Value& payload) {
  return desktop_->emit(event, payload);
}

Status AppSessionsHost::session_recordings(const std::vector<voice::RecordingScope>& scopes,
                                           const std::optional<codec::Uuid>& owner, bool remove) {
  std::optional<std::string> owner_folder;
  if (owner) owner_folder = owner->to_string();
  return voice::transcript_store::session_recordings(*voice_, data_directory_, scopes, owner_folder,
                                                     remove);
}

Status AppSessionsHost::remove_results(const storage::Path&, const codec::Uuid&,
                                       const std::vector<codec::Uuid>&, const std::vector<codec::Uuid>&) {
  return {};
}

}  // namespace kestro::app
