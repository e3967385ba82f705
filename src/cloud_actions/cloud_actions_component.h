// The cloud actions as the shell starts and stops them. The component owns the store of the
// actions running now (registered with the application among the state objects) and builds the
// cloud-action commands over it and the ports the shell hands in.
//
//   auto actions = std::make_shared<CloudActionsComponent>(runtime);
//   actions->attach(ports);                 // once the platform, sessions and transcripts exist
//   append(commands, actions->commands());
//   ...
//   actions->stop(2s);  // running actions are cancelled and waited for (on the runtime's timers);
//                       // new ones are refused
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "base/async/runtime.h"
#include "src/cloud_actions/cloud_action_commands.h"
#include "src/cloud_actions/cloud_action_store.h"
#include "src/commands/command.h"
#include "src/commands/component.h"

namespace kestro::cloud_actions {

// What the cloud-action commands need of the other areas.
struct CloudActionsPorts {
  platform::PlatformContext platform;
  TranscriptSource transcripts;
  std::shared_ptr<storage::SessionsStore> sessions;
  VoiceBatch voice_batch;
};

class CloudActionsComponent final : public app::Component {
 public:
  // A cancelled action's remote cancellation, then its end.
  static constexpr std::chrono::milliseconds kExitBound{2'000};

  // The stop waits on `runtime`'s timers; it must outlive the component's stop.
  explicit CloudActionsComponent(async::Runtime& runtime) : runtime_(&runtime) {}
  CloudActionsComponent(const CloudActionsComponent&) = delete;
  CloudActionsComponent& operator=(const CloudActionsComponent&) = delete;

  // Before commands().
  void attach(CloudActionsPorts ports);

  std::string_view name() const override { return "cloud_actions"; }
  std::vector<app::Command> commands() override;
  // Stops the store (CloudActionStore::stop) and waits for its actions to end, at most `limit` on
  // the runtime's timers; actions still running then are logged and end with the router's scope.
  void stop(std::chrono::milliseconds limit) override;
  std::chrono::milliseconds exit_bound() const override { return kExitBound; }

  // The state object the application registers; every path that starts an action shares it.
  const std::shared_ptr<CloudActionStore>& store() const { return store_; }
  // What the commands work with.
  CloudActionsContext context() const;

 private:
  async::Runtime* runtime_;
  const std::shared_ptr<CloudActionStore> store_ = std::make_shared<CloudActionStore>();
  CloudActionsPorts ports_;
};

}  // namespace kestro::cloud_actions
