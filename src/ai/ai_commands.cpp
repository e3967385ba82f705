#include "src/ai/ai_commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/codec/uuid.h"

namespace kestro::ai {

std::vector<app::Command> commands() {
  using namespace app;
  using namespace app::command_types;
  using codec::Uuid;
  return {
      task("ai_routing_save", not_built, arg<Text>("group"), arg<Text>("profileId"),
           arg<std::uint64_t>("revision")),
      task("ai_routing_settings", not_built),
      task("byok_list_models", not_built, arg<Pending<"AiProvider">>("provider")),
      task("byok_remove_api_key", not_built, arg<Pending<"AiProvider">>("provider")),
      task("byok_save_api_base_url", not_built, arg<Pending<"AiProvider">>("provider"), arg<Text>("apiBaseUrl")),
      task("byok_save_api_key", not_built, arg<Pending<"AiProvider">>("provider"), arg<Text>("apiKey")),
      task("byok_select_model", not_built, arg<Pending<"AiProvider">>("provider"), arg<Text>("model")),
      task("byok_select_provider", not_built, arg<Pending<"AiProvider">>("provider")),
      task("byok_select_reasoning_effort", not_built, arg<Pending<"AiProvider">>("provider"), arg<Text>("model"),
           arg<Text>("reasoningEffort")),
      task("byok_settings", not_built),
  };
}

}  // namespace kestro::ai
