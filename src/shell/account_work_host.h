// What sign-out stops, over the running application. The listen session, the capture analysis and
// the cloud actions keep no running work in their state objects in this build yet: there is no
// session to stop, no analysis to cancel and no action to signal, so each operation succeeds at
// once until those features take it over.
#pragma once

#include "src/platform/account_work_host.h"

namespace kestro::app {

class AppAccountWorkHost final : public platform::AccountWorkHost {
 public:
  ListenStop stop_listen() override { return {}; }
  bool cancel_capture_analysis() override { return false; }
  Status cancel_cloud_actions() override { return {}; }
};

}  // namespace kestro::app
