/*
 * Turns points, colours and theme choices into calls on framework::Window. Operations on a window
 * check for the main thread first, then make their framework calls in order; KESTRO_TRY returns at
 * the first failure, and the steps already done stay applied. The chrome functions take their
 * rounded backdrop from panel() and refresh the shadow last. Placement is worked out in points and
 * becomes physical pixels only in the final calls.
 */
#include "src/appearance/window_chrome.h"

#include <algorithm>
#include <cmath>

#include "framework/main_thread.h"

namespace kestro::app::window_chrome {
namespace {

// Just the pointer is handed on, not the length, so the message must end in a NUL byte, as the
// header's string literals do.
void assert_on_main(std::string_view message) { framework::assert_main_thread(message.data()); }

framework::Backdrop panel(framework::Rgba fill) { return {true, fill, kBackdropCornerRadius}; }

// A negative length becomes 0 before the conversion to unsigned. 100.5 points at scale 1.5 are
// 150.75, so 151 pixels.
std::uint32_t physical_length(double points, double scale) {
  return static_cast<std::uint32_t>(std::lround(std::max(points, 0.0) * scale));
}

// A coordinate, unlike a length, may be negative, as on a monitor left of the primary one, so it
// is not clamped.
framework::PhysicalPosition physical_position(double x, double y, double scale) {
  return {static_cast<int>(std::lround(x * scale)), static_cast<int>(std::lround(y * scale))};
}

}  // namespace

std::optional<bool> effective_appearance_is_dark(host::Desktop& desktop) {
  if (!framework::is_main_thread()) return std::nullopt;
  return desktop.theme() == framework::Theme::kDark;
}

Status raise_workspace(framework::Window& window) {
  assert_on_main(kPresentationOffMainThread);
  KESTRO_TRY(window.show());
  return window.focus();
}

Status order_front_without_focus(framework::Window& window) {
  assert_on_main(kPresentationOffMainThread);
  return window.show_without_focus();
}

Status keep_above(framework::Window& parent, framework::Window& child) {
  assert_on_main(kOrderOffMainThread);
  return child.set_parent(parent);
}

Status fade_window(framework::Window& window, bool visible, std::uint32_t duration_ms) {
  assert_on_main(kPresentationOffMainThread);
  return window.fade(visible ? 1.0 : 0.0, duration_ms, visible ? kFadeInEasing : kFadeOutEasing);
}

Status configure_workspace(framework::Window& window, bool light) {
  assert_on_main(kChromeOffMainThread);
  KESTRO_TRY(window.set_keep_above(false));
  KESTRO_TRY(window.set_background_color(kClearBackdrop));
  KESTRO_TRY(window.set_backdrop(panel(light ? kLightBackdrop : kDarkBackdrop)));
  return window.refresh_shadow();
}

Status apply_auxiliary_glass(framework::Window& window, bool light) {
  // Off the main thread this answers an error, before any change, where the workspace functions
  // assert.
  if (!framework::is_main_thread()) return Err(kChromeOffMainThread);
  return apply_auxiliary_panel(window, light ? kLightBackdrop : kDarkBackdrop);
}

Status apply_auxiliary_panel(framework::Window& window, framework::Rgba fill) {
  if (!framework::is_main_thread()) return Err(kChromeOffMainThread);
  KESTRO_TRY(window.set_background_color(kClearBackdrop));
  KESTRO_TRY(window.set_backdrop(panel(fill)));
  return window.refresh_shadow();
}

Status configure_focus_surface(framework::Window& window, bool blur) {
  assert_on_main(kChromeOffMainThread);
  KESTRO_TRY(window.set_background_color(kClearBackdrop));
  KESTRO_TRY(window.set_backdrop(blur ? panel(kFocusMaterial) : framework::Backdrop{}));
  return window.refresh_shadow();
}

Status refresh_workspace_shadow(framework::Window& window) {
  assert_on_main(kChromeOffMainThread);
  return window.refresh_shadow();
}

Result<bool> is_workspace_exposed(framework::Window& window) {
  assert_on_main(kVisibilityOffMainThread);
  return window.is_exposed();
}

Status present_workspace_centered(framework::Window& window, double width, double height) {
  assert_on_main(kPlacementOffMainThread);
  const auto monitor = KESTRO_TRY(window.current_monitor());
  if (!monitor) return {};
  // A scale of 0 or less counts as 1, which keeps the divisions below defined.
  const double screen_scale = monitor->scale > 0 ? monitor->scale : 1;
  const double visible_x = monitor->work_position.x / screen_scale;
  const double visible_y = monitor->work_position.y / screen_scale;
  const double visible_width = monitor->work_size.width / screen_scale;
  const double visible_height = monitor->work_size.height / screen_scale;
  // std::min would pass a NaN width through, hence the separate test.
  const double w = std::isnan(width) ? visible_width : std::min(width, visible_width);
  const double h = std::isnan(height) ? visible_height : std::min(height, visible_height);
  // std::round rounds halves away from zero.
  const double x = std::round(visible_x + (visible_width - w) * 0.5);
  // With a work area at y 32, 868 points high, and h 700, this is 32 + 168 * 0.5 = 116 points, or
  // 232 pixels at a window scale of 2.
  const double y = std::round(visible_y + (visible_height - h) * 0.5);
  const double scale = KESTRO_TRY(window.scale_factor());
  KESTRO_TRY(window.set_size({physical_length(w, scale), physical_length(h, scale)}));
  KESTRO_TRY(window.set_position(physical_position(x, y, scale)));
  return window.refresh_shadow();
}

Status resize_workspace_about_center(framework::Window& window, double width, double height) {
  assert_on_main(kPlacementOffMainThread);
  const double scale = KESTRO_TRY(window.scale_factor());
  // Position and size are both read before anything is set, since the old centre comes from them.
  // At scale 2, x 200 and width 2000 pixels are 100 and 1000 points; for a new width of 800, x
  // becomes 100 + 200 * 0.5 = 200 points, or 400 pixels.
  const auto position = KESTRO_TRY(window.outer_position());
  const auto size = KESTRO_TRY(window.outer_size());
  const double x = position.x / scale + (size.width / scale - width) * 0.5;
  const double y = position.y / scale + (size.height / scale - height) * 0.5;
  KESTRO_TRY(window.set_size({physical_length(width, scale), physical_length(height, scale)}));
  return window.set_position(physical_position(x, y, scale));
}

}  // namespace kestro::app::window_chrome
