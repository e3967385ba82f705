// The AI routing and own-provider-key commands, as the router takes them.
#pragma once

#include <memory>
#include <vector>

#include "base/async/task_scope.h"
#include "src/ai/byok_commands.h"
#include "src/commands/command.h"

namespace kestro::ai {

// The account platform the routing and sync commands reach, the own-key store (created once by
// the shell) and the build configuration that gates the own-key engine.
using AiContext = ByokContext;

// With `scope`, every body runs as a task of it (app::run_in_scope): answered APP_EXITING once the
// scope closes.
std::vector<app::Command> commands(AiContext context, std::shared_ptr<async::TaskScope> scope = nullptr);

}  // namespace kestro::ai
