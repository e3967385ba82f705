// What sign-out and account deletion stop, over the running application: the listen session
// through its stop operations, running cloud actions through their store, a running capture
// analysis through its slot.
#pragma once

#include <memory>
#include <utility>

#include "src/capture_answers/analysis_cancellation.h"
#include "src/cloud_actions/cloud_action_store.h"
#include "src/platform/account_work_host.h"
#include "src/voice/session/listen_context.h"

namespace kestro::app {

class AppAccountWorkHost final : public platform::AccountWorkHost {
 public:
  AppAccountWorkHost(std::shared_ptr<cloud_actions::CloudActionStore> cloud_actions,
                     std::shared_ptr<capture_answers::RunningAnalysis> analysis, voice::ListenContext listen)
      : cloud_actions_(std::move(cloud_actions)), analysis_(std::move(analysis)), listen_(std::move(listen)) {}

  asio::awaitable<ListenStop> stop_listen(bool sign_out) override;
  bool cancel_capture_analysis() override { return analysis_->cancel(); }
  Status cancel_cloud_actions() override { return cloud_actions_->cancel_all(); }

 private:
  std::shared_ptr<cloud_actions::CloudActionStore> cloud_actions_;
  std::shared_ptr<capture_answers::RunningAnalysis> analysis_;
  voice::ListenContext listen_;
};

}  // namespace kestro::app
