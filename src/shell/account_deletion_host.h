// What account deletion needs of the running application: the transcript store's write permit
// and the sessions store its local clean-up rewrites.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "src/platform/account_deletion.h"
#include "src/voice/session/voice_store.h"

namespace kestro::app {

class AppAccountDeletionHost final : public platform::AccountDeletionHost {
 public:
  AppAccountDeletionHost(std::shared_ptr<voice::VoiceStore> voice,
                         std::function<std::optional<storage::SessionsContext>()> sessions)
      : voice_(std::move(voice)), sessions_(std::move(sessions)) {}
  async::Mutex<>& library_write() override { return voice_->transcripts()->write_permit(); }
  std::optional<storage::SessionsContext> sessions() override { return sessions_(); }

 private:
  std::shared_ptr<voice::VoiceStore> voice_;
  std::function<std::optional<storage::SessionsContext>()> sessions_;
};

}  // namespace kestro::app
