// Windows, each holding one webview, and the events they raise.
//
// A Window is the application's handle on a window; the backend's NativeWindow does the work
// (GTK in the application, an in-memory fake in tests). Every operation must run on the main
// thread; calling one elsewhere stops the process. After the window is destroyed the handle stays
// valid and every operation fails with kWindowDestroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "framework/config.h"
#include "framework/file_drop.h"
#include "framework/ipc/errors.h"

namespace kestro::framework {

enum class Theme { kLight, kDark };
std::string_view theme_name(Theme theme);  // "light" / "dark"

// Physical pixels: logical pixels times the window's scale factor.
struct PhysicalPosition {
  int x = 0;
  int y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
};
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// A monitor in physical pixels: its whole area, the part windows may use (without panels and
// docks), and its scale factor.
struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale = 1;
};

// What the window draws behind its webview (whose own background is made clear to show it): a
// panel with rounded corners filled with `fill`, or nothing.
struct Backdrop {
  bool visible = false;
  Rgba fill;
  double corner_radius = 0;
  bool operator==(const Backdrop&) const = default;
};

// A cubic Bézier timing curve from (0, 0) to (1, 1) with the control points (x1, y1) and (x2, y2).
struct Easing {
  double x1 = 0, y1 = 0, x2 = 1, y2 = 1;
  bool operator==(const Easing&) const = default;
};
// The curve's progress at `t` in [0, 1] (t outside is clamped).
double ease(const Easing& easing, double t);

enum class WindowEventKind { kCloseRequested, kDestroyed, kFocused, kThemeChanged, kMoved, kResized, kVisibilityChanged };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind(kind) {}
  WindowEventKind kind;
  bool focused = false;              // kFocused
  Theme theme = Theme::kLight;       // kThemeChanged
  PhysicalPosition position;         // kMoved
  PhysicalSize size;                 // kResized
  bool visible = false;              // kVisibilityChanged: shown (true) or hidden

  // kCloseRequested only: keeps the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

enum class PageLoadPhase { kStarted, kFinished };
struct PageLoad {
  std::string url;
  PageLoadPhase phase = PageLoadPhase::kStarted;
};

// Why the web-content process behind a webview ended.
enum class WebProcessTermination { kCrashed, kExceededMemoryLimit, kTerminatedByApi };

// Told, on the main thread, that the web-content process of a window's webview terminated. An
// observer only watches: what the toolkit does about the termination, and every other navigation
// and page-load callback, goes on exactly as without it.
using WebProcessObserver = std::function<void(WebProcessTermination)>;

// The backend's window with its webview. Called on the main thread only.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;

  // Shows the window. The first time, the window reaches the screen only once its page has drawn
  // (or a short while has passed), so that it never shows an empty frame; it counts as shown from
  // the request on, and a hide before then cancels it.
  virtual Status show() = 0;
  virtual Status hide() = 0;
  // Brings the window forward and gives it the keyboard focus (the first time, as show()).
  virtual Status focus() = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_maximized() const = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Status set_keep_above(bool above) = 0;
  // The keep-above state last asked for.
  virtual Result<bool> is_keep_above() const = 0;
  // Keeps the window out of the taskbar and the pager (workspace switcher), or puts it back.
  virtual Status set_skip_taskbar(bool skip) = 0;
  // Whether the user may resize the window, and whether the window manager offers to maximize it.
  virtual Status set_resizable(bool resizable) = 0;
  virtual Result<bool> is_resizable() const = 0;
  virtual Status set_maximizable(bool maximizable) = 0;
  virtual Result<bool> is_maximizable() const = 0;
  // Hands the pointer to the window manager, which moves the window with it until the primary
  // button is released: what a press on a system title bar does.
  virtual Status start_dragging() = 0;
  // nullopt restores the default (transparent for transparent windows, else white).
  virtual Status set_background_color(std::optional<Rgba> color) = 0;
  virtual Status set_title(const std::string& title) = 0;
  virtual Result<std::string> title() const = 0;
  virtual Result<double> scale_factor() const = 0;
  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Status set_position(PhysicalPosition position) = 0;
  virtual Result<PhysicalSize> inner_size() const = 0;
  virtual Result<PhysicalSize> outer_size() const = 0;
  virtual Status set_size(PhysicalSize size) = 0;
  virtual Status set_min_size(std::optional<LogicalSize> size) = 0;
  virtual Status center() = 0;
  virtual Result<Theme> theme() const = 0;
  virtual Result<bool> is_fullscreen() const = 0;
  // Whether the window can be seen now: on the screen, not minimized, on the current workspace and
  // not wholly covered by the windows stacked above it (the focused window always counts as seen).
  virtual Result<bool> is_exposed() const = 0;
  // Whether the window takes the keyboard focus.
  virtual Status set_focusable(bool focusable) = 0;
  // The monitors of the window's display, and the one the window is on (the primary one while it
  // has none; nullopt when the display has no monitor).
  virtual Result<std::vector<Monitor>> monitors() const = 0;
  virtual Result<std::optional<Monitor>> current_monitor() const = 0;
  virtual Status set_backdrop(Backdrop backdrop) = 0;
  // Draws the window's frame and shadow again.
  virtual Status refresh_shadow() = 0;
  // Moves the window's opacity to `alpha` along `easing` over `duration_ms` on the window's frame
  // clock; at once for 0 or a window not on screen.
  virtual Status fade(double alpha, std::uint32_t duration_ms, Easing easing) = 0;
  // Keeps this window above `parent` (a window of the same backend) and with it: it moves when
  // the parent moves.
  virtual Status set_parent(NativeWindow& parent) = 0;
  // Shows the window in front of the others without giving it the keyboard focus.
  virtual Status show_without_focus() = 0;
  // Asks to close: the host hears a close request and destroys the window unless it is prevented.
  virtual Status close() = 0;
  virtual Status destroy() = 0;

  virtual Status navigate(const std::string& url) = 0;
  virtual Status reload() = 0;
  // The URL the webview shows.
  virtual std::string url() const = 0;
  // Runs a script in the page (fire and forget; the page may be gone).
  virtual void run_script(const std::string& script) = 0;
  // Adds an observer of web-content process terminations; observers are called in the order added
  // and live as long as the window.
  virtual void observe_web_process(WebProcessObserver observer) = 0;
  // Adds an observer of drops of files from another program (see file_drop.h); observers are
  // called in the order added and live as long as the window.
  virtual void observe_file_drops(FileDropObserver observer) = 0;

  // The toolkit objects (GtkWindow*, WebKitWebView*); nullptr for the fake backend.
  virtual void* native_window() = 0;
  virtual void* native_webview() = 0;
};

class Window {
 public:
  Window(std::string label, std::unique_ptr<NativeWindow> native);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  bool destroyed() const { return native_ == nullptr; }

  Status show();
  Status hide();
  Status focus();
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Result<bool> is_maximized() const;
  Status maximize();
  Status unmaximize();
  Status set_keep_above(bool above);
  Result<bool> is_keep_above() const;
  Status set_skip_taskbar(bool skip);
  Status set_resizable(bool resizable);
  Result<bool> is_resizable() const;
  Status set_maximizable(bool maximizable);
  Result<bool> is_maximizable() const;
  Status start_dragging();
  Status set_background_color(std::optional<Rgba> color);
  Status set_title(const std::string& title);
  Result<std::string> title() const;
  Result<double> scale_factor() const;
  Result<PhysicalPosition> outer_position() const;
  Status set_position(PhysicalPosition position);
  Result<PhysicalSize> inner_size() const;
  Result<PhysicalSize> outer_size() const;
  Status set_size(PhysicalSize size);
  Status set_min_size(std::optional<LogicalSize> size);
  Status center();
  Result<Theme> theme() const;
  Result<bool> is_fullscreen() const;
  Result<bool> is_exposed() const;
  Status set_focusable(bool focusable);
  Result<std::vector<Monitor>> monitors() const;
  Result<std::optional<Monitor>> current_monitor() const;
  Status set_backdrop(Backdrop backdrop);
  Status refresh_shadow();
  Status fade(double alpha, std::uint32_t duration_ms, Easing easing);
  // Fails with kWindowDestroyed when either window is gone.
  Status set_parent(Window& parent);
  Status show_without_focus();
  Status close();
  Status destroy();
  Status navigate(const std::string& url);
  Status reload();
  Result<std::string> url() const;
  void run_script(const std::string& script);
  // Fails with kWindowDestroyed once the window is gone.
  Status observe_web_process(WebProcessObserver observer);
  // Fails with kWindowDestroyed once the window is gone.
  Status observe_file_drops(FileDropObserver observer);
  void* native_window();
  void* native_webview();

  // For the application: the backend reported the window gone. The native object is kept until
  // `release_native` so that a toolkit callback that is still running can finish.
  std::unique_ptr<NativeWindow> release_native();

 private:
  NativeWindow* checked(const char* op) const;

  std::string label_;
  std::unique_ptr<NativeWindow> native_;
};

}  // namespace kestro::framework
