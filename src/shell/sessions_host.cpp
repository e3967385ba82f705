#include "src/shell/sessions_host.h"

namespace kestro::app {

Status AppSessionsHost::emit(std::string_view event, const json::Value& payload) {
  return desktop_->emit(event, payload);
}

Status AppSessionsHost::session_recordings(const std::vector<voice::RecordingScope>&,
                                           const std::optional<codec::Uuid>&, bool) {
  return {};
}

Status AppSessionsHost::remove_results(const storage::Path&, const codec::Uuid&,
                                       const std::vector<codec::Uuid>&, const std::vector<codec::Uuid>&) {
  return {};
}

}  // namespace kestro::app
