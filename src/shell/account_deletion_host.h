// What account deletion needs of the running application: its local clean-up run while the
// transcript library writes nothing, and the sessions store the clean-up rewrites.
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
  asio::awaitable<Result<Status>> without_transcript_writes(
      std::function<asio::awaitable<Result<Status>>()> cleanup) override {
    return voice_->transcripts()->while_no_writes(std::move(cleanup));
  }
  std::optional<storage::SessionsContext> sessions() override { return sessions_(); }

 private:
  std::shared_ptr<voice::VoiceStore> voice_;
  std::function<std::optional<storage::SessionsContext>()> sessions_;
};

}  // namespace kestro::app
