// The AI routing and own-provider-key commands, as the router takes them.
#pragma once

#include <vector>

#include "src/ai/byok_commands.h"
#include "src/commands/command.h"

namespace kestro::ai {

// The account platform the routing and sync commands reach, the own-key store (created once by
// the shell) and the build configuration that gates the own-key engine.
using AiContext = ByokContext;

std::vector<app::Command> commands(AiContext context);

}  // namespace kestro::ai
