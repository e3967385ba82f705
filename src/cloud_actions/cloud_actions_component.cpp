/*
 * Ties the store of running actions and the ports from attach() into the context that the commands
 * work over, and on stop blocks the caller until the store's actions end or the limit passes.
 */
#include "src/cloud_actions/cloud_actions_component.h"

#include <string>
#include <utility>

#include "base/async/task.h"
#include "src/telemetry/reporting.h"

namespace kestro::cloud_actions {

void CloudActionsComponent::attach(CloudActionsPorts ports) { ports_ = std::move(ports); }

std::vector<app::Command> CloudActionsComponent::commands() { return cloud_actions::commands(context()); }

CloudActionsContext CloudActionsComponent::context() const {
  return CloudActionsContext{ports_.platform, store_, ports_.transcripts, ports_.sessions, ports_.voice_batch};
}

void CloudActionsComponent::stop(std::chrono::milliseconds limit) {
  // Stopping the store comes first; the wait is for the actions that this cancels.
  store_->stop();
  auto ending = store_->ended();
  if (!async::block_on(*runtime_, std::move(ending), limit).ok()) {
    telemetry::log_error("cloud actions still running at exit: " + std::to_string(store_->running()));
  }
}

}  // namespace kestro::cloud_actions
