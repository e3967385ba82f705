// The program's 130 IPC commands, in one table: name, where each runs, its parameters in declared
// order and its body. A body still marked `not_built` belongs to a subsystem this build does not
// contain yet.
#pragma once

#include <span>

#include "src/commands/command.h"

namespace kestro::app {

// Lives for the whole process.
std::span<const Command> command_table();

}  // namespace kestro::app
