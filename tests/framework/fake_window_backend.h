// A window backend without a display, for tests of the framework and of subsystems that need
// windows. Windows keep their state in plain fields; scripts run in a page and IPC responses are
// recorded in order, so a test can see what a page would have received and when.
//
//   auto desktop = std::make_shared<FakeDesktop>();
//   auto app = *AppBuilder(config).backend(make_fake_backend(desktop)).build();
//   auto window = *app->create_window(main_config);
//   desktop->window("main")->send_ipc(FakeWindow::call("load_settings_state", {}));
//   pump();  // runs what was posted to the main thread
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/backend.h"
#include "framework/ipc/ipc.h"

namespace kestro::framework::fake {

// Runs everything that is ready on the GLib default main context (posted tasks among it).
void pump();

// What a page received, in order: scripts run in it and responses to its IPC requests.
struct PageLogEntry {
  enum class Kind { kScript, kResponse } kind;
  std::string script;
  HttpResponse response;
  // For kScript: the message handed to the page's command layer, when the script is one.
  std::optional<json::Value> message;
};

class FakeDesktop;

class FakeWindow final : public NativeWindow {
 public:
  FakeWindow(FakeDesktop* desktop, const WindowConfig& config);
  ~FakeWindow() override;

  // A request to ipc://localhost/<command> from the app page, with JSON arguments or a raw body.
  static HttpRequest call(std::string_view command, const json::Value& args);
  static HttpRequest raw_call(std::string_view command, std::string body, Headers headers);

  // What the page does.
  void send_ipc(HttpRequest request);
  // The user clicks the close button.
  void user_close();
  // The page navigates (load started, then finished).
  void load(const std::string& url);
  // The webview's web-content process ends, as WebKit reports it: the page is gone (blank) until
  // the next load starts a new process.
  void terminate_web_process(WebProcessTermination reason);
  // Another program drops files onto the webview: the observers hear of it.
  void drop_files(const FileDrop& drop);
  // The user presses a key in the window, as the toolkit reports it; true when the application
  // took it (a menu accelerator) and the page does not see it.
  bool press_key(KeyPress key);

  const std::vector<PageLogEntry>& page_log() const { return *log_; }
  std::vector<json::Value> messages() const;
  std::vector<HttpResponse> responses() const;

  // State, readable and settable by tests.
  WindowConfig config;
  std::string current_url;
  std::string window_title;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool keep_above = false;
  bool resizable = true;
  bool maximizable = true;
  int drags_started = 0;
  // Out of the taskbar and the pager.
  bool skip_taskbar = false;
  bool focused = false;
  bool destroyed = false;
  // Whether a web-content process shows the page; counts the processes started so far.
  bool web_process_running = true;
  std::size_t web_processes_started = 1;
  std::optional<Rgba> background;
  std::optional<LogicalSize> min_size;
  double scale = 1;
  PhysicalPosition position;
  PhysicalSize size;
  bool fullscreen = false;
  // Exposure: a shown, unminimized window is exposed unless it is on another workspace or covered.
  bool on_other_workspace = false;
  bool covered = false;
  bool focusable = true;
  // The display's monitors; the window is on the first that holds its position (else the first).
  std::vector<Monitor> screens{Monitor{{0, 0}, {1512, 982}, {0, 38}, {1512, 944}, 1}};
  std::optional<Backdrop> backdrop;
  int shadow_refreshes = 0;
  // The window this one is kept above.
  std::optional<std::string> parent;
  int centre_requests = 0;
  // The opacity, set at once; the last fade asked for.
  double alpha = 1;
  struct Fade {
    double alpha = 1;
    std::uint32_t duration_ms = 0;
    Easing easing;
  };
  std::optional<Fade> last_fade;
  // Failures to script, by operation name ("set_keep_above", "maximize", "set_size", ...): the
  // operation fails with the text and changes nothing.
  std::map<std::string, std::string, std::less<>> failures;

  // NativeWindow
  Status show() override;
  Status hide() override;
  Status focus() override;
  Result<bool> is_visible() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_maximized() const override;
  Status maximize() override;
  Status unmaximize() override;
  Status set_keep_above(bool above) override;
  Result<bool> is_keep_above() const override;
  Status set_skip_taskbar(bool skip) override;
  Status set_resizable(bool value) override;
  Result<bool> is_resizable() const override;
  Status set_maximizable(bool value) override;
  Result<bool> is_maximizable() const override;
  Status start_dragging() override;
  Status set_background_color(std::optional<Rgba> color) override;
  Status set_title(const std::string& title) override;
  Result<std::string> title() const override;
  Result<double> scale_factor() const override;
  Result<PhysicalPosition> outer_position() const override;
  Status set_position(PhysicalPosition position) override;
  Result<PhysicalSize> inner_size() const override;
  Result<PhysicalSize> outer_size() const override;
  Status set_size(PhysicalSize size) override;
  Status set_min_size(std::optional<LogicalSize> size) override;
  Status center() override;
  Result<Theme> theme() const override;
  Result<bool> is_fullscreen() const override;
  Result<bool> is_exposed() const override;
  Status set_focusable(bool focusable) override;
  Result<std::vector<Monitor>> monitors() const override;
  Result<std::optional<Monitor>> current_monitor() const override;
  Status set_backdrop(Backdrop backdrop) override;
  Status refresh_shadow() override;
  Status fade(double alpha, std::uint32_t duration_ms, Easing easing) override;
  Status set_parent(NativeWindow& parent) override;
  Status show_without_focus() override;
  Status close() override;
  Status destroy() override;
  Status navigate(const std::string& url) override;
  Status reload() override;
  std::string url() const override { return current_url; }
  void run_script(const std::string& script) override;
  void observe_web_process(WebProcessObserver observer) override;
  void observe_file_drops(FileDropObserver observer) override;
  void* native_window() override { return nullptr; }
  void* native_webview() override { return nullptr; }

 private:
  // The scripted failure of `operation`, if any.
  Status scripted(std::string_view operation) const;
  // Shows or hides the window, telling the host when that changes its visibility (as GTK does).
  void set_visible(bool shown);

  FakeDesktop* desktop_;
  std::vector<WebProcessObserver> web_process_observers_;
  std::vector<FileDropObserver> file_drop_observers_;
  std::shared_ptr<std::vector<PageLogEntry>> log_ = std::make_shared<std::vector<PageLogEntry>>();
};

// The fake screen: the live windows by label, the system theme and the window icon.
class FakeDesktop {
 public:
  FakeWindow* window(std::string_view label) const;
  std::vector<std::string> created;  // labels in creation order
  bool fail_start = false;
  // Labels of windows the toolkit refuses to create ("TOOLKIT_REFUSED: no window <label>").
  std::set<std::string, std::less<>> refused;

  // The desktop changes its appearance: windows whose theme changes report it, and the host
  // hears of the system's change.
  void set_system_theme(Theme theme);
  Theme theme() const { return override_.value_or(system_theme_); }

  // The PNG every window shows as its icon, once one was set.
  std::optional<std::string> window_icon;

 private:
  friend class FakeBackend;
  friend class FakeWindow;
  void report_theme(Theme before);

  WindowHost* host_ = nullptr;
  std::map<std::string, FakeWindow*, std::less<>> windows_;
  Theme system_theme_ = Theme::kLight;
  std::optional<Theme> override_;
};

std::unique_ptr<Backend> make_fake_backend(std::shared_ptr<FakeDesktop> desktop);

}  // namespace kestro::framework::fake
