// What sign-out stops, over the running application. The listen session and the capture analysis
// keep no running work in their state objects in this build yet: there is no session to stop and
// no analysis to cancel, so those operations succeed at once until those features take them over.
// Running cloud actions are signalled through their store.
#pragma once

#include <memory>
#include <utility>

#include "src/cloud_actions/cloud_action_store.h"
#include "src/platform/account_work_host.h"

namespace kestro::app {

class AppAccountWorkHost final : public platform::AccountWorkHost {
 public:
  explicit AppAccountWorkHost(std::shared_ptr<cloud_actions::CloudActionStore> cloud_actions)
      : cloud_actions_(std::move(cloud_actions)) {}

  ListenStop stop_listen() override { return {}; }
  bool cancel_capture_analysis() override { return false; }
  Status cancel_cloud_actions() override { return cloud_actions_->cancel_all(); }

 private:
  std::shared_ptr<cloud_actions::CloudActionStore> cloud_actions_;
};

}  // namespace kestro::app
