// The frame of the workspace window "main" across launches: its position in points, a saved
// position applied only while the window would still be on a monitor, and the saves of the frame
// into the settings document (the workspace frame in `rezadovi`, the Focus Mode frame in
// `focusMode`). Sizes and positions are in points: the framework's physical pixels divided by the
// window's scale factor, or by each monitor's own for monitors.
#pragma once

#include <optional>
#include <utility>

#include "base/core/result.h"
#include "framework/window.h"
#include "src/settings/window_geometry.h"
#include "src/windows/windows_context.h"

namespace kestro::windows::window_geometry {

// A saved position is applied when at least this much of the window (in points, on each axis)
// lies on one monitor.
inline constexpr double kMinimumOverlap = 64;

enum class Target { kWorkspace, kFocusMode };

// Main thread. The window's top-left corner in points.
Result<std::pair<double, double>> stored_position(const framework::Window& window);

// Main thread. The window's size in points (the size the framework sets with set_size, title
// bar included).
Result<std::pair<double, double>> size_in_points(const framework::Window& window);

// Main thread. Moves the window's top-left corner to (x, y) points when both are given and the
// window would overlap a monitor by at least kMinimumOverlap points on both axes (monitors in the
// framework's order; a side that is not a number is ignored). True when it moved.
Result<bool> restore_position(framework::Window& window, std::optional<double> x, std::optional<double> y);

// Any thread (blocking). Under the SettingsStore lock writes `geometry` into the target's frame
// fields (the workspace target also writes `workspaceMaximized` = `maximized`), validates, writes
// the file and advances the revision. No event is sent.
Status save(const WindowsContext& context, const settings::WindowGeometry& geometry, Target target, bool maximized);

// Any thread (blocking). Sets `workspaceMaximized`, keeping the saved frame.
Status save_maximized(const WindowsContext& context);

// Runs `save` on a blocking worker in the context's background scope; a failure is logged as
// kCouldNotSaveWindowFrame.
void save_in_background(const WindowsContext& context, const settings::WindowGeometry& geometry, Target target,
                        bool maximized);

// Main thread, when the application is asked to exit. No "main": nothing saved. In full screen or
// minimized: nothing saved. Maximized: `save_maximized` (in Focus Mode nothing). Otherwise the
// frame is saved into the Focus Mode frame while Focus Mode is on, else into the workspace frame
// with `workspaceMaximized` false.
Status save_before_exit(const WindowsContext& context);

}  // namespace kestro::windows::window_geometry
