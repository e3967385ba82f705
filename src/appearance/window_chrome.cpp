#include "src/appearance/window_chrome.h"

#include "framework/main_thread.h"

namespace kestro::app::window_chrome {

std::optional<bool> effective_appearance_is_dark(host::Desktop& desktop) {
  if (!framework::is_main_thread()) return std::nullopt;
  return desktop.theme() == framework::Theme::kDark;
}

Status configure_workspace(framework::Window& window, bool light) {
  if (!framework::is_main_thread()) return Err(kChromeOffMainThread);
  return window.set_background_color(light ? kLightBackdrop : kDarkBackdrop);
}

Status apply_auxiliary_glass(framework::Window& window, bool light) {
  if (!framework::is_main_thread()) return Err(kChromeOffMainThread);
  return window.set_background_color(light ? kLightBackdrop : kDarkBackdrop);
}

Status configure_focus_surface(framework::Window& window, bool) {
  if (!framework::is_main_thread()) return Err(kChromeOffMainThread);
  return window.set_background_color(kClearBackdrop);
}

}  // namespace kestro::app::window_chrome
