/*
 * Holds the own-key store and the task scope that the commands share, hands both out with the
 * command table, and closes the scope at exit.
 */
#include "src/ai/ai_component.h"

#include <string>
#include <utility>

#include "src/telemetry/reporting.h"

namespace kestro::ai {

AiComponent::AiComponent(ModelListAccess access, appconfig::BuildConfiguration build, async::Runtime& runtime)
    : store_(std::make_shared<ByokStore>(std::move(access))),
      build_(build),
      scope_(std::make_shared<async::TaskScope>(runtime, "ai")) {}

void AiComponent::attach(platform::PlatformContext platform) { platform_ = std::move(platform); }

std::vector<app::Command> AiComponent::commands() { return ai::commands(context(), scope_); }

void AiComponent::stop(std::chrono::milliseconds limit) {
  // When the limit runs out first, the bodies still running are counted and logged, and stop
  // returns anyway.
  if (!scope_->close(limit)) {
    telemetry::log_error("ai commands still running at exit: " + std::to_string(scope_->running()));
  }
}

}  // namespace kestro::ai
