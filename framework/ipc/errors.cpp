/*
 * Builds the error sentences that carry names or details, by plain concatenation: the inserted
 * text is neither quoted nor escaped.
 */
#include "framework/ipc/errors.h"

namespace kestro::framework {

// The key comes before the command in the text, the reverse of the parameters: ("open", "url",
// "missing required key") gives "invalid args `url` for command `open`: missing required key".
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

std::string command_not_found(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string command_not_allowed(std::string_view command, std::string_view label) {
  return "command " + std::string(command) + " not allowed on window " + std::string(label);
}

std::string window_exists(std::string_view label) {
  return "a window labelled " + std::string(label) + " already exists";
}

std::string add_on_failed(std::string_view name, std::string_view error) {
  return "add-on " + std::string(name) + " failed to initialise: " + std::string(error);
}

std::string malformed_call(std::string_view what) { return "malformed IPC call: " + std::string(what); }

}  // namespace kestro::framework
