/*
 * Combines two findings, whether a render node exists and whether the environment already holds a
 * painting switch, into the list of variables to set. The environment is read through a function
 * argument, so the choice can be computed without touching the process; only choose_web_painting
 * writes to it.
 */
#include "framework/web_renderer.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/core/launch_environment.h"

namespace kestro::framework {

bool has_render_node(const std::filesystem::path& devices) {
  std::error_code error;
  // A missing or unreadable directory sets `error` instead of throwing, and counts as having no
  // render node.
  for (std::filesystem::directory_iterator it(devices, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

std::vector<std::string> software_painting_switches(const std::function<const char*(const char*)>& current,
                                                    bool render_node, bool automation) {
  if (render_node) return {};
  for (const char* name : {kCpuPaintingVariable, kBufferSharingOffVariable}) {
    // Presence alone counts as a choice here, even with the value "0", whereas
    // paints_without_compositor treats "0" as off.
    if (current(name) != nullptr) return {};
  }
  for (const char* name : kOtherPaintingVariables) {
    if (current(name) != nullptr) return {};
  }
  if (automation) return {kCpuPaintingVariable};
  return {kCpuPaintingVariable, kBufferSharingOffVariable};
}

bool paints_without_compositor(const std::function<const char*(const char*)>& current) {
  // The engine counts a switch as set unless it is "0".
  const auto on = [&](const char* name) {
    const char* value = current(name);
    // An empty value therefore counts as on.
    return value != nullptr && std::string_view(value) != "0";
  };
  return on(kBufferSharingOffVariable) || on(kCompositingOffVariable);
}

void choose_web_painting(bool automation, const std::filesystem::path& devices) {
  const auto lookup = [](const char* name) -> const char* { return std::getenv(name); };
  for (const std::string& name : software_painting_switches(lookup, has_render_node(devices), automation)) {
    // Meant for the engine's processes: the programs started for the user do not see them.
    set_for_own_processes(name.c_str(), "1");
  }
}

}  // namespace kestro::framework
