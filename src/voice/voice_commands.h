// The listen commands: the listen demo and the listen session, as the router takes them. Bodies of a subsystem that is not built yet answer that the
// command is not available; their parameters are decoded as the real bodies will decode them.
#pragma once

#include <vector>

#include "src/commands/command.h"

namespace kestro::voice {

std::vector<app::Command> commands();

}  // namespace kestro::voice
