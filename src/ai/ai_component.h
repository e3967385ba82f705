// The AI routing and own-key engine as the shell starts and stops it. The component owns the
// own-key store (registered with the application among the state objects) and the scope its
// commands run in, so that stop ends a model list or a settings sync still talking to a vendor or
// the platform.
//
//   auto ai = std::make_shared<AiComponent>(access, build);
//   ai->attach(platform);                   // the account platform the commands reach
//   append(commands, ai->commands());
//   ...
//   ai->stop(2s);  // running command bodies are cancelled; later ones answer APP_EXITING
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task_scope.h"
#include "src/ai/ai_commands.h"
#include "src/ai/byok_store.h"
#include "src/commands/command.h"
#include "src/commands/component.h"
#include "src/deployment/build_configuration.h"

namespace kestro::ai {

class AiComponent final : public app::Component {
 public:
  // A vendor's model list or the platform's copy of the preferences in flight.
  static constexpr std::chrono::milliseconds kExitBound{2'000};

  AiComponent(ModelListAccess access, appconfig::BuildConfiguration build, async::Runtime& runtime);
  AiComponent(const AiComponent&) = delete;
  AiComponent& operator=(const AiComponent&) = delete;

  // Before commands(): the account platform the routing and sync commands reach.
  void attach(platform::PlatformContext platform);

  std::string_view name() const override { return "ai"; }
  // The commands' bodies run in the component's scope.
  std::vector<app::Command> commands() override;
  // Closes the scope: running bodies are cancelled and waited for at most `limit`.
  void stop(std::chrono::milliseconds limit) override;
  std::chrono::milliseconds exit_bound() const override { return kExitBound; }

  // The state object the application registers; the capture answers share it.
  const std::shared_ptr<ByokStore>& store() const { return store_; }
  // What the commands and the capture answers work with.
  ByokContext context() const { return ByokContext{platform_, store_, build_}; }

 private:
  const std::shared_ptr<ByokStore> store_;
  appconfig::BuildConfiguration build_;
  platform::PlatformContext platform_;
  std::shared_ptr<async::TaskScope> scope_;
};

}  // namespace kestro::ai
