#include "src/autopilot/performance_log.h"

#include <mutex>
#include <system_error>

#include "base/core/os_error.h"
#include "src/names/names.h"

namespace kestro::autopilot {
namespace {

struct LogPath {
  std::mutex mutex;  // guards path
  std::optional<std::filesystem::path> path;
};

LogPath& log_path() {
  static auto* cell = new LogPath();
  return *cell;
}

}  // namespace

Status initialize_performance_telemetry(const std::filesystem::path& data_directory) {
  std::error_code error;
  std::filesystem::create_directories(data_directory, error);
  if (error) return Err(os_error_text(error.value()));
  LogPath& cell = log_path();
  std::lock_guard lock(cell.mutex);
  if (!cell.path) cell.path = data_directory / names::kPerformanceLogFile;
  return {};
}

std::optional<std::filesystem::path> performance_log_path() {
  LogPath& cell = log_path();
  std::lock_guard lock(cell.mutex);
  return cell.path;
}

}  // namespace kestro::autopilot
