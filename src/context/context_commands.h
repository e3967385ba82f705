// The project context, document, job posting and context preset commands, as the router takes them. A body that is not built yet answers that the
// command is not available; their parameters are decoded as the real bodies will decode them.
#pragma once

#include <vector>

#include "src/commands/command.h"
#include "src/context/project_context_commands.h"

namespace kestro::context {

std::vector<app::Command> commands(ContextResources context);

}  // namespace kestro::context
