// The screen-capture answer commands, as the router takes them. Bodies of a subsystem that is not built yet answer that the
// command is not available; their parameters are decoded as the real bodies will decode them.
#pragma once

#include <vector>

#include "src/autopilot/autopilot_context.h"
#include "src/commands/command.h"

namespace kestro::autopilot {

std::vector<app::Command> commands(AutopilotContext context);

}  // namespace kestro::autopilot
