// What sign-out stops, over the running application. The listen session and the cloud actions
// keep no running work in their state objects in this build yet: there is no session to stop and
// no action to signal, so each of those operations succeeds at once until those features take it
// over. A running capture analysis is cancelled through its slot.
#pragma once

#include <memory>
#include <utility>

#include "src/autopilot/analysis_cancellation.h"
#include "src/platform/account_work_host.h"

namespace kestro::app {

class AppAccountWorkHost final : public platform::AccountWorkHost {
 public:
  explicit AppAccountWorkHost(std::shared_ptr<autopilot::RunningAnalysis> analysis) : analysis_(std::move(analysis)) {}

  ListenStop stop_listen() override { return {}; }
  bool cancel_capture_analysis() override { return analysis_->cancel(); }
  Status cancel_cloud_actions() override { return {}; }

 private:
  std::shared_ptr<autopilot::RunningAnalysis> analysis_;
};

}  // namespace kestro::app
