// The chrome of the application's windows: the workspace's rounded panel in its theme's colour
// (white when light, grey 30/255 when dark) behind a clear webview, under an empty client-side
// title bar; the Focus Mode surface; raising, fading, centring and resizing the workspace, and its
// exposure test. The Settings window's glass and the About window's background are the workspace's
// panel.
//
// Every operation runs on the main thread; called elsewhere it stops the process with its own
// message (kPresentationOffMainThread and the others below).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/core/result.h"
#include "src/host/desktop.h"
#include "framework/window.h"

namespace kestro::app::window_chrome {

inline constexpr std::string_view kChromeOffMainThread = "window chrome must be changed on the main thread";
inline constexpr std::string_view kPresentationOffMainThread = "window presentation must run on the main thread";
inline constexpr std::string_view kOrderOffMainThread = "window order must be changed on the main thread";
inline constexpr std::string_view kVisibilityOffMainThread = "window visibility must be read on the main thread";
inline constexpr std::string_view kPlacementOffMainThread = "window placement must run on the main thread";

inline constexpr framework::Rgba kLightBackdrop{255, 255, 255, 255};
inline constexpr framework::Rgba kDarkBackdrop{30, 30, 30, 255};
inline constexpr framework::Rgba kClearBackdrop{0, 0, 0, 0};
inline constexpr double kBackdropCornerRadius = 16;
// The Focus Mode surface with blur on. X11 has no blur of what lies behind a window, so the blur
// material is stood in for by a translucent neutral tint with the same rounded corners: it sets
// the panel apart from the desktop, but nothing behind it is blurred.
inline constexpr framework::Rgba kFocusMaterial{40, 40, 40, 150};

// The fades' timing curves: ease-out when fading in, ease-in when fading out.
inline constexpr framework::Easing kFadeInEasing{0, 0, 0.2, 1.0};
inline constexpr framework::Easing kFadeOutEasing{0.4, 0, 1.0, 1.0};

// Whether the application's windows show the dark appearance; none off the main thread.
std::optional<bool> effective_appearance_is_dark(host::Desktop& desktop);

// Shows the window, de-minimizes it, brings it to the front and gives it the focus.
Status raise_workspace(framework::Window& window);

// Shows the window in front of the others without making it the focused window.
Status order_front_without_focus(framework::Window& window);

// Makes `child` a window kept above `parent`; nothing changes when it is one already.
Status keep_above(framework::Window& parent, framework::Window& child);

// Moves the window's opacity to 1 (visible) or 0 over `duration_ms` on the frame clock, with
// kFadeInEasing or kFadeOutEasing; at once for 0.
Status fade_window(framework::Window& window, bool visible, std::uint32_t duration_ms);

// The workspace chrome: the rounded panel for the theme behind a clear webview, and the normal
// window level (keep-above off: callers that keep the workspace pinned apply the pin after it).
Status configure_workspace(framework::Window& window, bool light);

// The Settings window's backdrop, the same panel as the workspace's.
Status apply_auxiliary_glass(framework::Window& window, bool light);

// The rounded panel filled with `fill` behind a clear webview (the About window's background).
Status apply_auxiliary_panel(framework::Window& window, framework::Rgba fill);

// The Focus Mode surface: no panel, and with `blur` the tint of kFocusMaterial. The window level is
// left as it is.
Status configure_focus_surface(framework::Window& window, bool blur);

// Draws the window's frame and shadow again.
Status refresh_workspace_shadow(framework::Window& window);

// Whether the window can be seen now: shown, not minimized, on the current workspace and not wholly
// covered.
Result<bool> is_workspace_exposed(framework::Window& window);

// A frame of `width` x `height` points (each at most the monitor's work area; not a number: the work
// area's) centred on the work area of the window's monitor, the origin rounded to whole points.
// No monitor: nothing changes.
Status present_workspace_centered(framework::Window& window, double width, double height);

// A new size in points, keeping the centre of the window's frame; no rounding, no clamping.
Status resize_workspace_about_center(framework::Window& window, double width, double height);

}  // namespace kestro::app::window_chrome
