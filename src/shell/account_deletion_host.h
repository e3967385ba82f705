// What account deletion needs of the running application: the transcript store's write permit
// and the sessions store its local clean-up rewrites.
#pragma once

#include <functional>
#include <utility>

#include "src/platform/account_deletion.h"
#include "src/voice/transcript_library.h"

namespace kestro::app {

class AppAccountDeletionHost final : public platform::AccountDeletionHost {
 public:
  explicit AppAccountDeletionHost(std::function<std::optional<storage::SessionsContext>()> sessions)
      : sessions_(std::move(sessions)) {}
  async::Mutex<>& library_write() override { return voice::library_write(); }
  std::optional<storage::SessionsContext> sessions() override { return sessions_(); }

 private:
  std::function<std::optional<storage::SessionsContext>()> sessions_;
};

}  // namespace kestro::app
