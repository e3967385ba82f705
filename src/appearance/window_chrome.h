// The chrome of the application's windows for a light or dark theme. The workspace and Settings
// get a backdrop of their own colour (white when light, grey 30/255 when dark); Focus Mode a clear
// surface. Main thread only: elsewhere each operation fails with kChromeOffMainThread.
#pragma once

#include <optional>
#include <string_view>

#include "base/core/result.h"
#include "src/host/desktop.h"
#include "framework/window.h"

namespace kestro::app::window_chrome {

inline constexpr std::string_view kChromeOffMainThread = "window chrome must be changed on the main thread";

inline constexpr framework::Rgba kLightBackdrop{255, 255, 255, 255};
inline constexpr framework::Rgba kDarkBackdrop{30, 30, 30, 255};
inline constexpr framework::Rgba kClearBackdrop{0, 0, 0, 0};

// Whether the application's windows show the dark appearance; none off the main thread.
std::optional<bool> effective_appearance_is_dark(host::Desktop& desktop);

// The workspace window's backdrop for the theme.
Status configure_workspace(framework::Window& window, bool light);

// The Settings window's backdrop, the same as the workspace's.
Status apply_auxiliary_glass(framework::Window& window, bool light);

// The Focus Mode surface: a clear background. This desktop has no translucent material to blur
// behind it, so `blur` changes nothing.
Status configure_focus_surface(framework::Window& window, bool blur);

}  // namespace kestro::app::window_chrome
