#include "framework/web_renderer.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace kestro::framework {

bool has_render_node(const std::filesystem::path& devices) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(devices, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

std::optional<const char*> cpu_painting_switch(const char* current, bool render_node) {
  if (current != nullptr || render_node) return std::nullopt;
  return "1";
}

void choose_web_painting(const std::filesystem::path& devices) {
  if (auto value = cpu_painting_switch(std::getenv(kCpuPaintingVariable), has_render_node(devices))) {
    ::setenv(kCpuPaintingVariable, *value, 0);
  }
}

}  // namespace kestro::framework
