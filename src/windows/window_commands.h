// The window, tray, onboarding, store-review and billing commands, as the router takes them. Bodies of a subsystem that is not built yet answer that the
// command is not available; their parameters are decoded as the real bodies will decode them.
#pragma once

#include <vector>

#include "src/commands/command.h"
#include "src/windows/windows_context.h"

namespace kestro::windows {

std::vector<app::Command> commands(WindowsContext context);

}  // namespace kestro::windows
