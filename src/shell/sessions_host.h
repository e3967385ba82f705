// The sessions store's host over the running application: events go to every window. The local
// transcript store and the cloud-action store do not exist in this build yet: nothing writes
// transcripts or saved results, so no file can belong to a deleted session, and their two
// operations succeed without touching the disk until those stores take them over.
#pragma once

#include <memory>

#include "src/shell/shell.h"
#include "src/storage/sessions/sessions.h"

namespace kestro::app {

class AppSessionsHost final : public storage::SessionsHost {
 public:
  explicit AppSessionsHost(std::shared_ptr<AppDesktop> desktop) : desktop_(std::move(desktop)) {}

  Status emit(std::string_view event, const json::Value& payload) override;
  Status session_recordings(const std::vector<voice::RecordingScope>& scopes,
                            const std::optional<codec::Uuid>& owner, bool remove) override;
  Status remove_results(const storage::Path& data_directory, const codec::Uuid& owner,
                        const std::vector<codec::Uuid>& recording_ids,
                        const std::vector<codec::Uuid>& action_ids) override;

 private:
  std::shared_ptr<AppDesktop> desktop_;
};

}  // namespace kestro::app
