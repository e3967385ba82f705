/*
 * Puts a guarded layer over a NativeWindow that the Window owns until release_native takes it
 * away. The operations pass through checked(), which first stops the process if the caller is off
 * the main thread and then yields the native window or null. With null, those that return a Status
 * or Result fail with kWindowDestroyed, while the script runner does nothing and the raw handle
 * getters return null. The easing function stands apart and uses no window state.
 */
#include "framework/window.h"

#include <algorithm>

#include "framework/main_thread.h"

namespace kestro::framework {

std::string_view theme_name(Theme theme) { return theme == Theme::kDark ? "dark" : "light"; }

double ease(const Easing& easing, double t) {
  // Progress outside the range is held at the ends, so a late frame with t = 1.2 gives the final
  // value.
  t = std::clamp(t, 0.0, 1.0);
  // x(s) and y(s) of the curve at parameter s; x is increasing for control points in [0, 1], so
  // the s with x(s) = t is found by bisection.
  auto bezier = [](double a, double b, double s) {
    const double r = 1 - s;
    // The curve runs from 0 to 1, so the start point's term vanishes and the end point's is plain
    // s cubed.
    return 3 * r * r * s * a + 3 * r * s * s * b + s * s * s;
  };
  double low = 0, high = 1;
  // Each pass halves the interval, so 60 passes narrow it to 2^-60, about the limit of what a
  // double can resolve here, at a fixed cost.
  for (int i = 0; i < 60; ++i) {
    const double mid = (low + high) / 2;
    (bezier(easing.x1, easing.x2, mid) < t ? low : high) = mid;
  }
  // With x1 = x2 = 0 and y1 = y2 = 1, t = 0.125 gives s = 0.5, since x(s) is s cubed, and the
  // result is 0.375 + 0.375 + 0.125 = 0.875. The result is not clamped: y control points outside
  // [0, 1] can carry it past either end.
  return bezier(easing.y1, easing.y2, (low + high) / 2);
}

Window::Window(std::string label, std::unique_ptr<NativeWindow> native)
    : label_(std::move(label)), native_(std::move(native)) {}

Window::~Window() = default;

// The thread check comes before the pointer is read, so a call from the wrong thread aborts even
// when the native window is gone. Callers must test the result for null.
NativeWindow* Window::checked(const char*) const {
  assert_main_thread(kWindowOffMainThread);
  return native_.get();
}

std::unique_ptr<NativeWindow> Window::release_native() {
  assert_main_thread(kWindowOffMainThread);
  // Moving out leaves native_ null, which is the state the other methods report as destroyed. The
  // caller now owns the native window and decides when it dies.
  return std::move(native_);
}

// `params` and `args` bring their own parentheses, so a list with commas passes as one macro
// argument. The fade line below thus becomes Window::fade(double alpha, ...) returning
// n->fade(alpha, duration_ms, easing).
#define KESTRO_WINDOW_FORWARD(ret, name, params, args)         \
  ret Window::name params {                                    \
    NativeWindow* n = checked(#name);                          \
    if (!n) return Err(kWindowDestroyed);         \
    return n->name args;                                       \
  }

// The const form differs only in the qualifier. checked() returns a non-const pointer even from a
// const Window, so the native method need not be const itself.
#define KESTRO_WINDOW_FORWARD_CONST(ret, name, params, args)   \
  ret Window::name params const {                              \
    NativeWindow* n = checked(#name);                          \
    if (!n) return Err(kWindowDestroyed);         \
    return n->name args;                                       \
  }

// The native result is returned unchanged. A return type with a comma outside parentheses would be
// split into two macro arguments, so such a method has to be written out by hand.
KESTRO_WINDOW_FORWARD(Status, show, (), ())
KESTRO_WINDOW_FORWARD(Status, hide, (), ())
KESTRO_WINDOW_FORWARD(Status, focus, (), ())
KESTRO_WINDOW_FORWARD_CONST(Result<bool>, is_visible, (), ())
KESTRO_WINDOW_FORWARD_CONST(Result<bool>, is_minimized, (), ())
KESTRO_WINDOW_FORWARD_CONST(Result<bool>, is_maximized, (), ())
KESTRO_WINDOW_FORWARD(Status, maximize, (), ())
KESTRO_WINDOW_FORWARD(Status, unmaximize, (), ())
KESTRO_WINDOW_FORWARD(Status, set_keep_above, (bool above), (above))
KESTRO_WINDOW_FORWARD_CONST(Result<bool>, is_keep_above, (), ())
KESTRO_WINDOW_FORWARD(Status, set_skip_taskbar, (bool skip), (skip))
KESTRO_WINDOW_FORWARD(Status, set_resizable, (bool resizable), (resizable))
KESTRO_WINDOW_FORWARD_CONST(Result<bool>, is_resizable, (), ())
KESTRO_WINDOW_FORWARD(Status, set_maximizable, (bool maximizable), (maximizable))
KESTRO_WINDOW_FORWARD_CONST(Result<bool>, is_maximizable, (), ())
KESTRO_WINDOW_FORWARD(Status, start_dragging, (), ())
KESTRO_WINDOW_FORWARD(Status, set_background_color, (std::optional<Rgba> color), (color))
KESTRO_WINDOW_FORWARD(Status, set_title, (const std::string& title), (title))
KESTRO_WINDOW_FORWARD_CONST(Result<std::string>, title, (), ())
KESTRO_WINDOW_FORWARD_CONST(Result<double>, scale_factor, (), ())
KESTRO_WINDOW_FORWARD_CONST(Result<PhysicalPosition>, outer_position, (), ())
KESTRO_WINDOW_FORWARD(Status, set_position, (PhysicalPosition position), (position))
KESTRO_WINDOW_FORWARD_CONST(Result<PhysicalSize>, inner_size, (), ())
KESTRO_WINDOW_FORWARD_CONST(Result<PhysicalSize>, outer_size, (), ())
KESTRO_WINDOW_FORWARD(Status, set_size, (PhysicalSize size), (size))
KESTRO_WINDOW_FORWARD(Status, set_min_size, (std::optional<LogicalSize> size), (size))
KESTRO_WINDOW_FORWARD(Status, center, (), ())
KESTRO_WINDOW_FORWARD_CONST(Result<Theme>, theme, (), ())
KESTRO_WINDOW_FORWARD_CONST(Result<bool>, is_fullscreen, (), ())
KESTRO_WINDOW_FORWARD_CONST(Result<bool>, is_exposed, (), ())
KESTRO_WINDOW_FORWARD(Status, set_focusable, (bool focusable), (focusable))
KESTRO_WINDOW_FORWARD_CONST(Result<std::vector<Monitor>>, monitors, (), ())
KESTRO_WINDOW_FORWARD_CONST(Result<std::optional<Monitor>>, current_monitor, (), ())
KESTRO_WINDOW_FORWARD(Status, set_backdrop, (Backdrop backdrop), (backdrop))
KESTRO_WINDOW_FORWARD(Status, refresh_shadow, (), ())
KESTRO_WINDOW_FORWARD(Status, fade, (double alpha, std::uint32_t duration_ms, Easing easing),
                      (alpha, duration_ms, easing))
KESTRO_WINDOW_FORWARD(Status, show_without_focus, (), ())
KESTRO_WINDOW_FORWARD(Status, close, (), ())
KESTRO_WINDOW_FORWARD(Status, destroy, (), ())
KESTRO_WINDOW_FORWARD(Status, navigate, (const std::string& url), (url))
KESTRO_WINDOW_FORWARD(Status, reload, (), ())

#undef KESTRO_WINDOW_FORWARD
#undef KESTRO_WINDOW_FORWARD_CONST

Status Window::set_parent(Window& parent) {
  NativeWindow* n = checked("set_parent");
  NativeWindow* p = parent.checked("set_parent");
  // Both windows must still have their native part, and the error does not tell which one lacked
  // it.
  if (!n || !p) return Err(kWindowDestroyed);
  return n->set_parent(*p);
}

Result<std::string> Window::url() const {
  NativeWindow* n = checked("url");
  if (!n) return Err(kWindowDestroyed);
  return n->url();
}

void Window::run_script(const std::string& script) {
  // There is no result to carry an error, so a script for a released window is silently dropped.
  if (NativeWindow* n = checked("run_script")) n->run_script(script);
}

Status Window::observe_web_process(WebProcessObserver observer) {
  NativeWindow* n = checked("observe_web_process");
  if (!n) return Err(kWindowDestroyed);
  // The observer is handed on only after the null test; on failure it is destroyed without having
  // been installed.
  n->observe_web_process(std::move(observer));
  return {};
}

Status Window::observe_file_drops(FileDropObserver observer) {
  NativeWindow* n = checked("observe_file_drops");
  if (!n) return Err(kWindowDestroyed);
  n->observe_file_drops(std::move(observer));
  return {};
}

void* Window::native_window() {
  NativeWindow* n = checked("native_window");
  // Null here means the native window was released, so callers must test before casting.
  return n ? n->native_window() : nullptr;
}

void* Window::native_webview() {
  NativeWindow* n = checked("native_webview");
  return n ? n->native_webview() : nullptr;
}

}  // namespace kestro::framework
