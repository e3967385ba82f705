/*
 * Converts the workspace window's frame between physical pixels and points, puts a saved position
 * back and writes the frame into the settings document. Reading divides by the window's scale
 * factor and restoring multiplies by it, so the stored numbers do not depend on the scale.
 * save_before_exit reads the window and saves in the same call, while save_in_background hands the
 * same save to a worker through save_job. A failed window query ends the operation before anything
 * is written.
 */
#include "src/windows/window_geometry.h"

#include <cmath>
#include <string>
#include <utility>

#include "base/async/task.h"
#include "src/settings/settings_storage.h"
#include "src/telemetry/reporting.h"
#include "src/windows/errors.h"
#include "src/windows/workspace_window.h"

namespace kestro::windows::window_geometry {
namespace {

// One monitor's rectangle in points.
struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
};

// The length the window and the monitor share on one axis; std::fmin and std::fmax ignore a side
// that is not a number.
double overlap(double start, double length, double frame_start, double frame_length) {
  // For a window at 1880 that is 800 long and a monitor from 0 to 1920, this gives 1920 - 1880 =
  // 40. Where the two do not meet the result is negative, for example -80 for a start of 2000, and
  // so fails the minimum too.
  return std::fmin(start + length, frame_start + frame_length) - std::fmax(start, frame_start);
}

// The parameters are taken by value because the coroutine can outlive the caller's references
// while it is suspended.
asio::awaitable<void> save_job(WindowsContext context, settings::WindowGeometry geometry, Target target,
                               bool maximized) {
  auto body = [context, geometry, target, maximized] { return save(context, geometry, target, maximized); };
  auto saved = co_await async::run_blocking(body);
  // save_in_background returns nothing, so a failed save can only be reported here.
  if (!saved.ok()) telemetry::log_error(std::string(kCouldNotSaveWindowFrame) + saved.error());
}

}  // namespace

Result<std::pair<double, double>> stored_position(const framework::Window& window) {
  const auto position = KESTRO_TRY(window.outer_position());
  const double scale = KESTRO_TRY(window.scale_factor());
  // At a scale of 1.5, a left edge at 300 pixels is stored as 200 points.
  return std::pair{position.x / scale, position.y / scale};
}

Result<std::pair<double, double>> size_in_points(const framework::Window& window) {
  const auto size = KESTRO_TRY(window.inner_size());
  const double scale = KESTRO_TRY(window.scale_factor());
  return std::pair{size.width / scale, size.height / scale};
}

Result<bool> restore_position(framework::Window& window, std::optional<double> x, std::optional<double> y) {
  // One coordinate alone is not enough to place the window.
  if (!x || !y) return false;
  const auto monitors = KESTRO_TRY(window.monitors());
  const auto [width, height] = KESTRO_TRY(size_in_points(window));
  const double scale = KESTRO_TRY(window.scale_factor());
  for (const framework::Monitor& monitor : monitors) {
    // A scale of zero or less is taken as 1, which avoids dividing by zero or turning the frame
    // inside out.
    const double s = monitor.scale > 0 ? monitor.scale : 1;
    const Frame frame{monitor.position.x / s, monitor.position.y / s, monitor.size.width / s, monitor.size.height / s};
    // Both axes must pass on the same monitor: a window showing 40 points on each of two monitors
    // is refused. The first match is enough, since the target position does not depend on which
    // monitor matched.
    if (overlap(*x, width, frame.x, frame.width) >= kMinimumOverlap &&
        overlap(*y, height, frame.y, frame.height) >= kMinimumOverlap) {
      // The reverse of stored_position: 200 points at a scale of 1.5 become 300 pixels. Halves
      // round away from zero.
      KESTRO_TRY(window.set_position({static_cast<int>(std::lround(*x * scale)), static_cast<int>(std::lround(*y * scale))}));
      return true;
    }
  }
  return false;
}

Status save(const WindowsContext& context, const settings::WindowGeometry& geometry, Target target, bool maximized) {
  auto change = [&](settings::SettingsState& document) -> Status {
    // maximized is ignored in this branch, and the workspace frame stays untouched.
    if (target == Target::kFocusMode) {
      document.focus_mode.width = geometry.width;
      document.focus_mode.height = geometry.height;
      document.focus_mode.position_x = geometry.position_x;
      document.focus_mode.position_y = geometry.position_y;
    } else {
      auto& layout = document.workspace_layout;
      layout.workspace_width = geometry.width;
      layout.workspace_height = geometry.height;
      layout.workspace_position_x = geometry.position_x;
      layout.workspace_position_y = geometry.position_y;
      layout.workspace_maximized = maximized;
    }
    return {};
  };
  KESTRO_TRY(context.appearance.settings->update(change));
  return {};
}

Status save_maximized(const WindowsContext& context) {
  // Only the flag is written, because the size of a maximized window would replace the frame to
  // return to.
  auto change = [](settings::SettingsState& document) -> Status {
    document.workspace_layout.workspace_maximized = true;
    return {};
  };
  KESTRO_TRY(context.appearance.settings->update(change));
  return {};
}

void save_in_background(const WindowsContext& context, const settings::WindowGeometry& geometry, Target target,
                        bool maximized) {
  // Without a scope the job is not even created. A missing scope and a refused job log the same
  // reason, and in both cases this frame is not saved.
  if (!context.background || !context.background->spawn(save_job(context, geometry, target, maximized))) {
    telemetry::log_error(std::string(kCouldNotSaveWindowFrame) + std::string(kFallbackScopeClosed));
  }
}

Status save_before_exit(const WindowsContext& context) {
  auto window = context.desktop().window(kWorkspaceWindow);
  if (!window) return {};
  const bool focus_mode = context.appearance.focus_mode->active();
  // Full screen and minimized are tested before maximized, so a window that is also maximized
  // still leaves the saved settings alone.
  if (KESTRO_TRY(window->is_fullscreen())) return {};
  if (KESTRO_TRY(window->is_minimized())) return {};
  if (KESTRO_TRY(window->is_maximized())) {
    // save_maximized would set the workspace's flag, which does not describe the Focus Mode
    // window.
    if (focus_mode) return {};
    return save_maximized(context);
  }
  const auto [width, height] = KESTRO_TRY(size_in_points(*window));
  const auto [x, y] = KESTRO_TRY(stored_position(*window));
  // The initialiser is positional: width, height, then x and y.
  return save(context, settings::WindowGeometry{width, height, x, y},
              focus_mode ? Target::kFocusMode : Target::kWorkspace, false);
}

}  // namespace kestro::windows::window_geometry
