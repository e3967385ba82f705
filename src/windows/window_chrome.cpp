/*
 * Sets window backdrops and reads the theme through the framework. Each function checks the thread
 * before touching the app or window, so a call from elsewhere changes nothing.
 */
#include "src/windows/window_chrome.h"

#include "framework/main_thread.h"

namespace kestro::windows::window_chrome {

// Off the main thread the answer is nullopt, meaning unknown; callers must not read it as light.
std::optional<bool> effective_appearance_is_dark(framework::App& app) {
  if (!framework::is_main_thread()) return std::nullopt;
  return app.theme() == framework::Theme::kDark;
}

Status configure_workspace(framework::Window& window, bool light) {
  if (!framework::is_main_thread()) return Err(kChromeOffMainThread);
  return window.set_background_color(light ? kLightBackdrop : kDarkBackdrop);
}

Status apply_auxiliary_glass(framework::Window& window, bool light) {
  if (!framework::is_main_thread()) return Err(kChromeOffMainThread);
  return window.set_background_color(light ? kLightBackdrop : kDarkBackdrop);
}

// The unnamed flag has no effect: the backdrop is clear in either theme.
Status configure_focus_surface(framework::Window& window, bool) {
  if (!framework::is_main_thread()) return Err(kChromeOffMainThread);
  return window.set_background_color(kClearBackdrop);
}

}  // namespace kestro::windows::window_chrome
