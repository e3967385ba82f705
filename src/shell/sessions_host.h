// The sessions store's host over the running application: events go to every window, the
// transcripts of deleted sessions are found and removed by the local transcript store, and their
// saved cloud-action results by the cloud-action store.
#pragma once

#include <memory>

#include "src/shell/shell.h"
#include "src/storage/sessions/sessions.h"
#include "src/voice/session/voice_store.h"

namespace kestro::app {

class AppSessionsHost final : public storage::SessionsHost {
 public:
  AppSessionsHost(std::shared_ptr<AppDesktop> desktop, std::shared_ptr<voice::VoiceStore> voice,
                  storage::Path data_directory)
      : desktop_(std::move(desktop)), voice_(std::move(voice)), data_directory_(std::move(data_directory)) {}

  Status emit(std::string_view event, const json::Value& payload) override;
  Status session_recordings(const std::vector<voice::RecordingScope>& scopes,
                            const std::optional<codec::Uuid>& owner, bool remove) override;
  Status remove_results(const storage::Path& data_directory, const codec::Uuid& owner,
                        const std::vector<codec::Uuid>& recording_ids,
                        const std::vector<codec::Uuid>& action_ids) override;

 private:
  std::shared_ptr<AppDesktop> desktop_;
  std::shared_ptr<voice::VoiceStore> voice_;
  storage::Path data_directory_;
};

}  // namespace kestro::app
