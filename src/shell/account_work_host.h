// What sign-out stops, over the running application. The listen session keeps no running work in
// its state object in this build yet: there is no session to stop, so that operation succeeds at
// once until the feature takes it over. Running cloud actions are signalled through their store,
// a running capture analysis through its slot.
#pragma once

#include <memory>
#include <utility>

#include "src/autopilot/analysis_cancellation.h"
#include "src/cloud_actions/cloud_action_store.h"
#include "src/platform/account_work_host.h"

namespace kestro::app {

class AppAccountWorkHost final : public platform::AccountWorkHost {
 public:
  AppAccountWorkHost(std::shared_ptr<cloud_actions::CloudActionStore> cloud_actions,
                     std::shared_ptr<autopilot::RunningAnalysis> analysis)
      : cloud_actions_(std::move(cloud_actions)), analysis_(std::move(analysis)) {}

  ListenStop stop_listen() override { return {}; }
  bool cancel_capture_analysis() override { return analysis_->cancel(); }
  Status cancel_cloud_actions() override { return cloud_actions_->cancel_all(); }

 private:
  std::shared_ptr<cloud_actions::CloudActionStore> cloud_actions_;
  std::shared_ptr<autopilot::RunningAnalysis> analysis_;
};

}  // namespace kestro::app
