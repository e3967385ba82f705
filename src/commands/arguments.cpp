/*
 * Builds the error text for commands without a body, naming the command.
 */
#include "src/commands/arguments.h"

#include "src/commands/errors.h"

namespace kestro::app {

std::string command_not_available(std::string_view command) {
  return "command " + std::string(command) + " is not available in this build";
}

}  // namespace kestro::app
