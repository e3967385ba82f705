#include "framework/window.h"

#include "framework/main_thread.h"

namespace kestro::framework {
namespace {
constexpr const char* kOffMainThread = "window operations must run on the main thread";
}  // namespace

std::string_view theme_name(Theme theme) { return theme == Theme::kDark ? "dark" : "light"; }

Window::Window(std::string label, std::unique_ptr<NativeWindow> native)
    : label_(std::move(label)), native_(std::move(native)) {}

Window::~Window() = default;

NativeWindow* Window::checked(const char*) const {
  assert_main_thread(kOffMainThread);
  return native_.get();
}

std::unique_ptr<NativeWindow> Window::release_native() {
  assert_main_thread(kOffMainThread);
  return std::move(native_);
}

#define KESTRO_WINDOW_FORWARD(ret, name, params, args)         \
  ret Window::name params {                                    \
    NativeWindow* n = checked(#name);                          \
    if (!n) return Err(kWindowDestroyed);         \
    return n->name args;                                       \
  }

#define KESTRO_WINDOW_FORWARD_CONST(ret, name, params, args)   \
  ret Window::name params const {                              \
    NativeWindow* n = checked(#name);                          \
    if (!n) return Err(kWindowDestroyed);         \
    return n->name args;                                       \
  }

KESTRO_WINDOW_FORWARD(Status, show, (), ())
KESTRO_WINDOW_FORWARD(Status, hide, (), ())
KESTRO_WINDOW_FORWARD(Status, focus, (), ())
KESTRO_WINDOW_FORWARD_CONST(Result<bool>, is_visible, (), ())
KESTRO_WINDOW_FORWARD_CONST(Result<bool>, is_minimized, (), ())
KESTRO_WINDOW_FORWARD_CONST(Result<bool>, is_maximized, (), ())
KESTRO_WINDOW_FORWARD(Status, maximize, (), ())
KESTRO_WINDOW_FORWARD(Status, unmaximize, (), ())
KESTRO_WINDOW_FORWARD(Status, set_keep_above, (bool above), (above))
KESTRO_WINDOW_FORWARD(Status, set_skip_taskbar, (bool skip), (skip))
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
KESTRO_WINDOW_FORWARD(Status, close, (), ())
KESTRO_WINDOW_FORWARD(Status, destroy, (), ())
KESTRO_WINDOW_FORWARD(Status, navigate, (const std::string& url), (url))
KESTRO_WINDOW_FORWARD(Status, reload, (), ())

#undef KESTRO_WINDOW_FORWARD
#undef KESTRO_WINDOW_FORWARD_CONST

Result<std::string> Window::url() const {
  NativeWindow* n = checked("url");
  if (!n) return Err(kWindowDestroyed);
  return n->url();
}

void Window::run_script(const std::string& script) {
  if (NativeWindow* n = checked("run_script")) n->run_script(script);
}

Status Window::observe_web_process(WebProcessObserver observer) {
  NativeWindow* n = checked("observe_web_process");
  if (!n) return Err(kWindowDestroyed);
  n->observe_web_process(std::move(observer));
  return {};
}

void* Window::native_window() {
  NativeWindow* n = checked("native_window");
  return n ? n->native_window() : nullptr;
}

void* Window::native_webview() {
  NativeWindow* n = checked("native_webview");
  return n ? n->native_webview() : nullptr;
}

}  // namespace kestro::framework
