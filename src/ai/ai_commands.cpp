/*
 * Builds the table that ties each command name to the coroutine answering it. A call's arguments
 * go by value or move into that coroutine, and within() then either hands it back as it is or
 * makes it a task of the scope. The routing commands get only the platform part of the context,
 * the own-key commands the whole of it.
 */
#include "src/ai/ai_commands.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/ai/ai_routing.h"
#include "src/ai/provider_configuration.h"
#include "src/commands/run_in_scope.h"

namespace kestro::ai {

namespace {

// The body as a task of `scope` when there is one.
template <class R>
asio::awaitable<R> within(const std::shared_ptr<async::TaskScope>& scope, asio::awaitable<R> body) {
  // An asio awaitable does not start until it is awaited, so the body has done nothing yet when it
  // is handed back here or passed to the scope.
  if (!scope) return body;
  return app::run_in_scope(scope, std::move(body));
}

}  // namespace

std::vector<app::Command> commands(AiContext context, std::shared_ptr<async::TaskScope> scope) {
  using namespace app;
  using namespace app::command_types;
  // Each handler captures its own copy of the context and the scope pointer, so the table stays
  // usable after this function returns and keeps the shared store and scope alive. The arg entries
  // stand in the order of the handler's parameters: for the save below, "group", "profileId",
  // "revision". Two Text entries swapped would still compile and exchange their values.
  return {
      task(
          "ai_routing_save",
          [context, scope](Text group, Text profile_id, std::uint64_t revision) {
            return within(scope, ai_routing_save(context.platform, std::move(group), std::move(profile_id), revision));
          },
          arg<Text>("group"), arg<Text>("profileId"), arg<std::uint64_t>("revision")),
      task("ai_routing_settings", [context, scope] { return within(scope, ai_routing_settings(context.platform)); }),
      task(
          "byok_list_models", [context, scope](AiProvider provider) { return within(scope, byok_list_models(context, provider)); },
          arg<AiProvider>("provider")),
      task(
          "byok_remove_api_key", [context, scope](AiProvider provider) { return within(scope, byok_remove_api_key(context, provider)); },
          arg<AiProvider>("provider")),
      task(
          "byok_save_api_base_url",
          [context, scope](AiProvider provider, Text api_base_url) {
            return within(scope, byok_save_api_base_url(context, provider, std::move(api_base_url)));
          },
          arg<AiProvider>("provider"), arg<Text>("apiBaseUrl")),
      task(
          "byok_save_api_key",
          [context, scope](AiProvider provider, Text api_key) {
            return within(scope, byok_save_api_key(context, provider, std::move(api_key)));
          },
          arg<AiProvider>("provider"), arg<Text>("apiKey")),
      task(
          "byok_select_model",
          [context, scope](AiProvider provider, Text model) { return within(scope, byok_select_model(context, provider, std::move(model))); },
          arg<AiProvider>("provider"), arg<Text>("model")),
      task(
          "byok_select_provider", [context, scope](AiProvider provider) { return within(scope, byok_select_provider(context, provider)); },
          arg<AiProvider>("provider")),
      task(
          "byok_select_reasoning_effort",
          [context, scope](AiProvider provider, Text model, Text reasoning_effort) {
            return within(scope, byok_select_reasoning_effort(context, provider, std::move(model), std::move(reasoning_effort)));
          },
          arg<AiProvider>("provider"), arg<Text>("model"), arg<Text>("reasoningEffort")),
      task("byok_settings", [context, scope] { return within(scope, byok_settings(context)); }),
  };
}

}  // namespace kestro::ai
