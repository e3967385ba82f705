/*
 * Switches the workspace window between its ordinary form and Focus Mode, and serves the page's
 * requests for blur, theme and fades. A switch first checks the caller, the geometry and the
 * window, then measures the frame being left, saves it and runs apply_transition towards the new
 * one. The same function, given the old frame and mode, undoes a failed switch. The shared
 * FocusModeState changes only after the window has followed, so that it describes what is on
 * screen.
 */
#include "src/windows/focus_mode.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "src/appearance/appearance.h"
#include "src/appearance/window_chrome.h"
#include "src/settings/settings_storage.h"
#include "src/telemetry/reporting.h"
#include "src/windows/errors.h"
#include "src/windows/menu_bar.h"
#include "src/windows/window_geometry.h"
#include "src/windows/workspace_window.h"

namespace kestro::windows::focus_mode {
namespace {

// Not a number is tested first because std::max would hand it back, every comparison with it being
// false. With a minimum of 400, both 350 and not a number give 400, and 900 stays 900.
double at_least(double value, double minimum) { return std::isnan(value) ? minimum : std::max(value, minimum); }

// A failed read and a missing document both give the defaults, so unreadable settings do not stop
// a switch.
settings::SettingsState document_or_defaults(const Result<std::optional<settings::SettingsState>>& read) {
  if (read.ok() && read->has_value()) return **read;
  return settings::SettingsState{};
}

}  // namespace

Status apply_surface(const WindowsContext& context, framework::Window& window, bool active, bool blur) {
  if (active) return app::window_chrome::configure_focus_surface(window, blur);
  const settings::SettingsState document = document_or_defaults(context.appearance.settings->read());
  const bool dark = app::resolved_application_theme(context.desktop(), document.application.theme);
  // Read before the chrome is configured and put back afterwards, so that whatever the configuring
  // does to keep-above does not last.
  const bool above = KESTRO_TRY(window.is_keep_above());
  KESTRO_TRY(app::window_chrome::configure_workspace(window, !dark));
  return window.set_keep_above(above);
}

Status apply_transition(const WindowsContext& context, framework::Window& window, const Frame& before,
                        const settings::WindowGeometry& target, bool active, bool blur) {
  if (active) KESTRO_TRY(window.set_min_size(framework::LogicalSize{kFocusMinimumWidth, kFocusMinimumHeight}));
  KESTRO_TRY(apply_surface(context, window, active, blur));
  const double width = at_least(target.width, active ? kFocusMinimumWidth : kWorkspaceMinimumWidth);
  const double height = at_least(target.height, active ? kFocusMinimumHeight : kWorkspaceMinimumHeight);
  KESTRO_TRY(app::window_chrome::resize_workspace_about_center(window, width, height));
  // Half the difference in size is added to the old corner, which keeps the centre. From x 100 and
  // width 1200 to width 400, x becomes 100 + 800 / 2 = 500, and the centre stays at 700.
  double x = before.x + (before.width - width) / 2;
  double y = before.y + (before.height - height) / 2;
  // A stored position counts only when both coordinates are present; with one alone the centred
  // position is kept.
  if (target.position_x && target.position_y) {
    x = *target.position_x;
    y = *target.position_y;
  }
  const auto moved = window_geometry::restore_position(window, x, y);
  // Covers both an error and a position that was not restored. Centring is a last resort, so its
  // own failure does not fail the transition.
  if (!moved.ok() || !*moved) (void)window.center();
  if (!active) KESTRO_TRY(window.set_min_size(framework::LogicalSize{kWorkspaceMinimumWidth, kWorkspaceMinimumHeight}));
  return {};
}

bool remaximize_after_focus_mode(const Result<std::optional<settings::SettingsState>>& read) {
  return read.ok() && read->has_value() && (*read)->workspace_layout.workspace_maximized;
}

Result<settings::WindowGeometry> set_workspace_focus_mode(const WindowsContext& context, std::string_view caller,
                                                          bool active, const settings::WindowGeometry& geometry,
                                                          bool blur) {
  if (caller != kWorkspaceWindow) return Err(kFocusModeBelongsToMain);
  // Checked before the window is touched, so a refused geometry leaves the window, the saved
  // frames and the flags as they were.
  KESTRO_TRY(geometry.validate(active));
  auto window = context.desktop().window(kWorkspaceWindow);
  if (!window) return Err(kNoWorkspaceWindow);
  if (KESTRO_TRY(window->is_fullscreen())) return Err(kExitFullScreenFirst);
  const bool maximized = KESTRO_TRY(window->is_maximized());
  const auto [width, height] = KESTRO_TRY(window_geometry::size_in_points(*window));
  const auto [x, y] = KESTRO_TRY(window_geometry::stored_position(*window));
  const Frame before{x, y, width, height};
  settings::FocusModeState& state = *context.appearance.focus_mode;
  const bool was_active = state.active();
  const bool was_blurred = state.blur();

  // This frame has three uses: it is saved, it is the target of a rollback, and it is the answer
  // to the page. A maximized window's measured size is not the one to return to, so the saved
  // frame of the mode being left replaces it below.
  settings::WindowGeometry previous{width, height, x, y};
  if (maximized) {
    const settings::SettingsState document = document_or_defaults(context.appearance.settings->read());
    if (was_active) {
      previous = document.focus_mode.geometry();
    } else {
      const auto& layout = document.workspace_layout;
      previous = {layout.workspace_width, layout.workspace_height, layout.workspace_position_x,
                  layout.workspace_position_y};
    }
  }
  // The frame is filed under the mode being left, not the one being entered. The last argument is
  // true only for a workspace maximized outside Focus Mode.
  window_geometry::save_in_background(context, previous,
                                      was_active ? window_geometry::Target::kFocusMode
                                                 : window_geometry::Target::kWorkspace,
                                      maximized && !was_active);

  // A maximized window keeps its size until it is unmaximized.
  Status moved = maximized ? window->unmaximize() : Status{};
  // Skipped when unmaximizing failed; that error then takes the same rollback path as a failed
  // transition.
  if (moved.ok()) moved = apply_transition(context, *window, before, geometry, active, blur);
  if (!moved.ok()) {
    const Status restored = apply_transition(context, *window, before, previous, was_active, was_blurred);
    if (restored.ok()) return Err(moved.error());
    return Err(moved.error() + std::string(kCouldNotRestoreWindow) + restored.error());
  }
  // Set before the menu is refreshed, so that its items are worked out from the new mode.
  state.set_active(active);
  state.set_blur(blur);
  // The menu-bar menu names the way back (or in).
  refresh_menu_bar_items(context);

  if (!active && remaximize_after_focus_mode(context.appearance.settings->read())) {
    // Focus Mode is left whatever happens here: the page learns the frame it left, as it must to
    // agree with the window.
    if (Status again = window->maximize(); !again.ok()) {
      telemetry::log_error(std::string(kCouldNotRemaximize) + again.error());
    }
  }
  return previous;
}

bool get_workspace_focus_mode(const WindowsContext& context) { return context.appearance.focus_mode->active(); }

Status set_workspace_focus_appearance(const WindowsContext& context, std::string_view caller, bool blur) {
  if (caller != kWorkspaceWindow) return Err(kFocusModeBelongsToMain);
  settings::FocusModeState& state = *context.appearance.focus_mode;
  // Outside Focus Mode the blur is not even remembered; the next switch brings its own value.
  if (!state.active()) return {};
  auto window = context.desktop().window(kWorkspaceWindow);
  if (!window) return Err(kNoWorkspaceWindow);
  KESTRO_TRY(apply_surface(context, *window, true, blur));
  // Kept only once the surface has taken it, because a later failed switch restores the window
  // with this value.
  state.set_blur(blur);
  return {};
}

Status set_workspace_focus_theme(const WindowsContext& context, std::string_view caller, bool dark) {
  if (caller != kWorkspaceWindow) return Err(kFocusModeBelongsToMain);
  // Unlike the blur, the theme flag is kept whether or not Focus Mode is on.
  context.appearance.focus_mode->set_dark(dark);
  return {};
}

Result<bool> fade_workspace_window(const WindowsContext& context, std::string_view caller, bool visible,
                                   std::uint32_t duration_ms) {
  if (caller != kWorkspaceWindow) return Err(kFocusModeBelongsToMain);
  auto window = context.desktop().window(kWorkspaceWindow);
  if (!window) return Err(kNoWorkspaceWindow);
  // A longer request is shortened rather than refused: 5000 becomes 1000, while 200 stays 200.
  KESTRO_TRY(app::window_chrome::fade_window(*window, visible, std::min(duration_ms, kMaxFadeMs)));
  return true;
}

}  // namespace kestro::windows::focus_mode
