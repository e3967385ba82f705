/*
 * Records the variables set for this program's own processes in a comma-separated list that is
 * itself an environment variable, and filters the listed names out of the environment built for
 * other programs. Because the list lives in the environment, a child process that inherits it can
 * filter the same way.
 */
#include "base/core/launch_environment.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace kestro {

void set_for_own_processes(const char* name, const char* value) {
  // An existing variable is neither changed nor listed, so a value from the starting environment
  // still reaches launched programs.
  if (std::getenv(name) != nullptr) return;
  ::setenv(name, value, 0);
  const char* listed = std::getenv(kOwnVariablesList);
  std::string list = listed != nullptr && *listed != '\0' ? std::string(listed) + "," + name : std::string(name);
  ::setenv(kOwnVariablesList, list.c_str(), 1);
}

std::vector<std::string> own_process_variables() {
  std::vector<std::string> names;
  if (const char* listed = std::getenv(kOwnVariablesList)) {
    std::string_view rest(listed);
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view name = rest.substr(0, comma);
      if (!name.empty()) names.emplace_back(name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  names.emplace_back(kOwnVariablesList);
  return names;
}

std::vector<std::string> launch_environment() {
  const std::vector<std::string> left_out = own_process_variables();
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (std::find(left_out.begin(), left_out.end(), name) != left_out.end()) continue;
    entries.emplace_back(text);
  }
  return entries;
}

std::vector<char*> environment_pointers(std::vector<std::string>& entries) {
  std::vector<char*> pointers;
  pointers.reserve(entries.size() + 1);
  // These point into the strings' own storage, so adding to, changing or destroying entries
  // afterwards can leave them dangling.
  for (std::string& entry : entries) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace kestro
