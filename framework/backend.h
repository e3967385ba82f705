// The seam between the application object and a windowing toolkit. The application drives a
// Backend; the backend reports what happens to its windows through the WindowHost.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "framework/config.h"
#include "framework/ipc/http.h"
#include "framework/window.h"

namespace kestro::framework {

// A key pressed in one of our windows: the modifier bits of an accelerator (Shift 1, Control 2,
// Alt 4, Super 8, as global_shortcut::Modifier) and the key's keysym, lower case for letters.
struct KeyPress {
  unsigned modifiers = 0;
  unsigned keysym = 0;
};

// Completes an HTTP exchange of a custom scheme. Called once, on the main thread.
using Responder = std::function<void(HttpResponse)>;

// What a backend tells the application. All calls come on the main thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // The user (or a script, or WebDriver) asked to close the window. True: go ahead and destroy it.
  virtual bool close_requested(const std::string& label) = 0;
  virtual void destroyed(const std::string& label) = 0;
  virtual void focus_changed(const std::string& label, bool focused) = 0;
  virtual void moved(const std::string& label, PhysicalPosition position) = 0;
  virtual void resized(const std::string& label, PhysicalSize size) = 0;
  virtual void theme_changed(const std::string& label, Theme theme) = 0;
  // The window was shown or hidden, by the application or by the toolkit (presenting a hidden
  // window shows it). Told once per change.
  virtual void visibility_changed(const std::string& label, bool visible) = 0;
  // The desktop's own light or dark appearance changed (whatever the app-wide override).
  virtual void system_theme_changed(Theme theme) = 0;
  virtual void page_load(const std::string& label, const PageLoad& load) = 0;
  // A request to the IPC scheme from the webview of `label`, which shows `page_url`.
  virtual void ipc_request(const std::string& label, const std::string& page_url,
                           HttpRequest request, Responder respond) = 0;
  // A request to the app scheme.
  virtual HttpResponse asset_request(const std::string& url) = 0;
  // A key press in the window, before its page sees it. True: an application-menu accelerator
  // took it, and the page does not get it.
  virtual bool key_pressed(const std::string& label, KeyPress key) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Prepares the toolkit. Main thread, once, before any window.
  virtual Status start(const AppConfig& config, WindowHost& host) = 0;
  virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config) = 0;
  // The theme windows follow: the app-wide override when set, else the system's.
  virtual Theme theme() const = 0;
  // nullopt returns to the system theme. Windows whose theme changes report it to the host.
  virtual void set_theme_override(std::optional<Theme> theme) = 0;
  // The icon of every window, now and created later, from PNG bytes. Fails with kNotPng, changing
  // nothing, when the bytes do not decode.
  virtual Status set_window_icon(std::string_view png) = 0;
  // After the loop has ended and every window is gone.
  virtual void stop() = 0;
};

// The GTK 3 + WebKitGTK backend of the application.
std::unique_ptr<Backend> make_gtk_backend();

// The version of the web engine the GTK backend runs on, WebKitGTK's "major.minor.micro"
// ("2.48.3"). Any thread; needs no display.
std::string web_engine_version();

}  // namespace kestro::framework
