/*
 * Stands in for the toolkit: window operations change plain fields and, where the host must know,
 * report to it synchronously through desktop_->host_. The backend's start() stores that host and
 * stop() clears it, so IPC, page loads, key presses and close requests, which reach the host
 * without a null check, need a started backend. Scripts and IPC responses go into one log per
 * window, from which messages() and responses() pick their part. The desktop holds raw window
 * pointers by label while the caller of create_window owns the windows, so an entry is erased when
 * its window is destroyed or deleted.
 */
#include "tests/framework/fake_window_backend.h"

#include <glib.h>

#include "framework/image.h"
#include "framework/ipc/origin.h"

namespace kestro::framework::fake {
namespace {

constexpr std::string_view kDeliverPrefix = "window.__KESTRO__&&window.__KESTRO__.deliver(";

// Cuts the JSON argument out of a delivery script: the prefix goes, then the last two characters
// by count, so a script that continues the prefix with {"a":1}); yields {"a":1}. Scripts with
// another start, or whose rest is not JSON, give nullopt and are logged without a message.
std::optional<json::Value> message_of(const std::string& script) {
  // The length test keeps the unsigned subtraction on the next line from wrapping when the script
  // is little more than the prefix.
  if (script.rfind(kDeliverPrefix, 0) != 0 || script.size() < kDeliverPrefix.size() + 2) return std::nullopt;
  const std::string body = script.substr(kDeliverPrefix.size(), script.size() - kDeliverPrefix.size() - 2);
  // The last argument turns exceptions off, so malformed JSON comes back as a discarded value
  // instead of a throw.
  json::Value parsed = json::Value::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string resolve(const std::string& url) {
  return url.find("://") == std::string::npos ? app_url(url) : url;
}

}  // namespace

void pump() {
  // FALSE makes each pass non-blocking, so the loop ends at the first pass that dispatches
  // nothing. A timeout that is not yet due is not waited for.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

FakeWindow::FakeWindow(FakeDesktop* desktop, const WindowConfig& config)
    : config(config),
      current_url(resolve(config.url)),
      window_title(config.title),
      visible(config.visible),
      maximized(config.maximized),
      keep_above(config.always_on_top),
      skip_taskbar(config.skip_taskbar),
      size{static_cast<std::uint32_t>(config.width), static_cast<std::uint32_t>(config.height)},
      desktop_(desktop) {
  // One configured minimum is enough to set the pair: a min_width of 300 alone gives {300, 0}, and
  // with neither min_size stays empty.
  if (config.min_width || config.min_height) {
    min_size = LogicalSize{config.min_width.value_or(0), config.min_height.value_or(0)};
  }
}

FakeWindow::~FakeWindow() {
  // After destroy() the entry is already gone and the label may belong to a newer window, which a
  // second erase would unregister.
  if (!destroyed) desktop_->windows_.erase(config.label);
}

HttpRequest FakeWindow::call(std::string_view command, const json::Value& args) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(kIpcOrigin) + "/" + std::string(command);
  // Content-Type has to stay first, because raw_call overwrites headers[0].
  request.headers = {{"Content-Type", "application/json"},
                     {"Origin", std::string(kAppOrigin)},
                     {std::string(kCallIdHeader), "1"}};
  request.body = to_json_text(args);
  return request;
}

HttpRequest FakeWindow::raw_call(std::string_view command, std::string body, Headers headers) {
  HttpRequest request = call(command, json::Value::object());
  request.headers[0].value = "application/octet-stream";
  // Extra headers are appended and replace none, so a Content-Type passed here becomes a second
  // entry.
  for (auto& header : headers) request.headers.push_back(std::move(header));
  request.body = std::move(body);
  return request;
}

void FakeWindow::send_ipc(HttpRequest request) {
  // The callback holds the shared log and not the window, so a response that arrives after the
  // window was deleted still has somewhere to go.
  auto log = log_;
  desktop_->host_->ipc_request(config.label, current_url, std::move(request), [log](HttpResponse response) {
    log->push_back({PageLogEntry::Kind::kResponse, {}, std::move(response), std::nullopt});
  });
}

void FakeWindow::user_close() { (void)close(); }

void FakeWindow::load(const std::string& url) {
  current_url = resolve(url);
  // A load after a termination counts as a new process: web_processes_started begins at 1 and is 2
  // after one termination and one load. Further loads in a running process leave it alone.
  if (!web_process_running) {
    web_process_running = true;
    ++web_processes_started;
  }
  desktop_->host_->page_load(config.label, {current_url, PageLoadPhase::kStarted});
  desktop_->host_->page_load(config.label, {current_url, PageLoadPhase::kFinished});
}

void FakeWindow::terminate_web_process(WebProcessTermination reason) {
  if (destroyed || !web_process_running) return;
  web_process_running = false;
  // The loop runs over a copy, because an observer may register another one, and growing the
  // member vector would invalidate the iteration. The newcomer hears from the next termination on.
  const std::vector<WebProcessObserver> observers = web_process_observers_;
  for (const WebProcessObserver& observer : observers) observer(reason);
}

void FakeWindow::observe_web_process(WebProcessObserver observer) {
  web_process_observers_.push_back(std::move(observer));
}

void FakeWindow::drop_files(const FileDrop& drop) {
  if (destroyed) return;
  const std::vector<FileDropObserver> observers = file_drop_observers_;
  for (const FileDropObserver& observer : observers) observer(drop);
}

void FakeWindow::observe_file_drops(FileDropObserver observer) {
  file_drop_observers_.push_back(std::move(observer));
}

bool FakeWindow::press_key(KeyPress key) { return desktop_->host_->key_pressed(config.label, key); }

std::vector<json::Value> FakeWindow::messages() const {
  std::vector<json::Value> out;
  for (const auto& entry : *log_) {
    if (entry.message) out.push_back(*entry.message);
  }
  return out;
}

std::vector<HttpResponse> FakeWindow::responses() const {
  std::vector<HttpResponse> out;
  for (const auto& entry : *log_) {
    if (entry.kind == PageLogEntry::Kind::kResponse) out.push_back(entry.response);
  }
  return out;
}

void FakeWindow::set_visible(bool shown) {
  // Only a real change reaches the host, so showing a visible window twice reports once. The field
  // is set before the call, so a handler that asks is_visible() gets the new value.
  if (visible == shown) return;
  visible = shown;
  if (desktop_->host_) desktop_->host_->visibility_changed(config.label, shown);
}

Status FakeWindow::show() {
  // A scripted failure returns here, before any field changes. Operations without this line, such
  // as unmaximize or set_title, ignore an entry in failures.
  KESTRO_TRY(scripted("show"));
  set_visible(true);
  return {};
}
Status FakeWindow::hide() {
  KESTRO_TRY(scripted("hide"));
  set_visible(false);
  return {};
}
Status FakeWindow::focus() {
  KESTRO_TRY(scripted("focus"));
  set_visible(true);
  minimized = false;
  focused = true;
  return {};
}
Result<bool> FakeWindow::is_visible() const {
  KESTRO_TRY(scripted("is_visible"));
  return visible;
}
Result<bool> FakeWindow::is_minimized() const {
  KESTRO_TRY(scripted("is_minimized"));
  return minimized;
}
Result<bool> FakeWindow::is_maximized() const {
  KESTRO_TRY(scripted("is_maximized"));
  return maximized;
}
Status FakeWindow::maximize() {
  KESTRO_TRY(scripted("maximize"));
  maximized = true;
  return {};
}
Status FakeWindow::unmaximize() {
  maximized = false;
  return {};
}
Status FakeWindow::set_keep_above(bool above) {
  KESTRO_TRY(scripted("set_keep_above"));
  keep_above = above;
  return {};
}
Result<bool> FakeWindow::is_keep_above() const {
  KESTRO_TRY(scripted("is_keep_above"));
  return keep_above;
}
Status FakeWindow::set_skip_taskbar(bool skip) {
  skip_taskbar = skip;
  return {};
}
Status FakeWindow::set_resizable(bool value) {
  resizable = value;
  return {};
}
Result<bool> FakeWindow::is_resizable() const { return resizable; }
Status FakeWindow::set_maximizable(bool value) {
  maximizable = value;
  return {};
}
Result<bool> FakeWindow::is_maximizable() const { return maximizable; }
Status FakeWindow::start_dragging() {
  ++drags_started;
  return {};
}
Status FakeWindow::set_background_color(std::optional<Rgba> color) {
  background = color;
  return {};
}
Status FakeWindow::set_title(const std::string& title) {
  window_title = title;
  return {};
}
Result<std::string> FakeWindow::title() const { return window_title; }
Result<double> FakeWindow::scale_factor() const {
  KESTRO_TRY(scripted("scale_factor"));
  return scale;
}
Result<PhysicalPosition> FakeWindow::outer_position() const {
  KESTRO_TRY(scripted("outer_position"));
  return position;
}
Status FakeWindow::set_position(PhysicalPosition to) {
  KESTRO_TRY(scripted("set_position"));
  position = to;
  // Reported even when the position is the same as before, unlike visibility; the field is already
  // updated when the host hears of it.
  if (desktop_->host_) desktop_->host_->moved(config.label, to);
  return {};
}
Result<PhysicalSize> FakeWindow::inner_size() const { return size; }
Result<PhysicalSize> FakeWindow::outer_size() const { return size; }
Status FakeWindow::set_size(PhysicalSize to) {
  KESTRO_TRY(scripted("set_size"));
  // The size is taken as given: min_size is recorded but does not limit it.
  size = to;
  if (desktop_->host_) desktop_->host_->resized(config.label, to);
  return {};
}
Status FakeWindow::set_min_size(std::optional<LogicalSize> to) {
  KESTRO_TRY(scripted("set_min_size"));
  min_size = to;
  return {};
}
Status FakeWindow::center() {
  KESTRO_TRY(scripted("center"));
  // Counted before the monitor is looked up, so a request that then fails for want of a monitor
  // still shows in the count.
  ++centre_requests;
  auto screen = KESTRO_TRY(current_monitor());
  if (!screen) return Err(std::string(kNoMonitor));
  // With the default screen and a 640x480 window this gives x = 0 + (1512 - 640) / 2 = 436 and y =
  // 38 + (944 - 480) / 2 = 270. The casts to int let a window larger than the work area get a
  // negative offset instead of a wrapped unsigned one.
  position = {screen->work_position.x + (static_cast<int>(screen->work_size.width) - static_cast<int>(size.width)) / 2,
              screen->work_position.y + (static_cast<int>(screen->work_size.height) - static_cast<int>(size.height)) / 2};
  return {};
}
Result<Theme> FakeWindow::theme() const { return desktop_->theme(); }
Result<bool> FakeWindow::is_fullscreen() const {
  KESTRO_TRY(scripted("is_fullscreen"));
  return fullscreen;
}
Result<bool> FakeWindow::is_exposed() const {
  KESTRO_TRY(scripted("is_exposed"));
  return visible && !minimized && !on_other_workspace && !covered;
}
Status FakeWindow::set_focusable(bool to) {
  KESTRO_TRY(scripted("set_focusable"));
  focusable = to;
  return {};
}
Result<std::vector<Monitor>> FakeWindow::monitors() const {
  KESTRO_TRY(scripted("monitors"));
  return screens;
}
Result<std::optional<Monitor>> FakeWindow::current_monitor() const {
  KESTRO_TRY(scripted("current_monitor"));
  if (screens.empty()) return std::optional<Monitor>();
  for (const Monitor& screen : screens) {
    // Only the window's top-left corner counts, and the far edges are exclusive: on a 1512 wide
    // screen at 0, x = 1511 is inside and x = 1512 belongs to a neighbour.
    if (position.x >= screen.position.x && position.y >= screen.position.y &&
        position.x < screen.position.x + static_cast<int>(screen.size.width) &&
        position.y < screen.position.y + static_cast<int>(screen.size.height)) {
      return std::optional<Monitor>(screen);
    }
  }
  return std::optional<Monitor>(screens.front());
}
Status FakeWindow::set_backdrop(Backdrop to) {
  KESTRO_TRY(scripted("set_backdrop"));
  backdrop = to;
  return {};
}
Status FakeWindow::refresh_shadow() {
  KESTRO_TRY(scripted("refresh_shadow"));
  ++shadow_refreshes;
  return {};
}
Status FakeWindow::fade(double to, std::uint32_t duration_ms, Easing easing) {
  KESTRO_TRY(scripted("fade"));
  last_fade = Fade{to, duration_ms, easing};
  alpha = to;
  return {};
}
Status FakeWindow::set_parent(NativeWindow& to) {
  KESTRO_TRY(scripted("set_parent"));
  // The cast relies on both windows coming from this backend. Just the label is kept, so the
  // parent's lifetime is not tied to this window.
  parent = static_cast<FakeWindow&>(to).config.label;
  return {};
}
Status FakeWindow::show_without_focus() {
  KESTRO_TRY(scripted("show_without_focus"));
  set_visible(true);
  return {};
}
Status FakeWindow::scripted(std::string_view operation) const {
  const auto it = failures.find(operation);
  if (it == failures.end()) return {};
  return Err(it->second);
}

Status FakeWindow::close() {
  if (destroyed) return Err(std::string(kWindowDestroyed));
  // The host may destroy the window itself while it handles the request; the second look at
  // destroyed then avoids reporting kWindowDestroyed for a close that worked. A refused close is a
  // success that changes nothing.
  if (desktop_->host_->close_requested(config.label) && !destroyed) return destroy();
  return {};
}

Status FakeWindow::destroy() {
  if (destroyed) return Err(std::string(kWindowDestroyed));
  // As GTK does, a shown window is hidden on its way out, before it is reported gone.
  set_visible(false);
  // Marked and unregistered before the host is told, so a handler finds no window under this label
  // and a nested destroy() gets kWindowDestroyed instead of recursing.
  destroyed = true;
  desktop_->windows_.erase(config.label);
  desktop_->host_->destroyed(config.label);
  return {};
}

Status FakeWindow::navigate(const std::string& url) {
  load(url);
  return {};
}

Status FakeWindow::reload() {
  load(current_url);
  return {};
}

void FakeWindow::run_script(const std::string& script) {
  log_->push_back({PageLogEntry::Kind::kScript, script, {}, message_of(script)});
}

FakeWindow* FakeDesktop::window(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void FakeDesktop::set_system_theme(Theme theme) {
  // The effective theme and the system's are compared separately. Under a dark override, a system
  // change from light to dark alters no window's theme, yet the host still hears of the system's
  // change.
  const Theme before = this->theme();
  const Theme system_before = system_theme_;
  system_theme_ = theme;
  report_theme(before);
  if (theme != system_before && host_) host_->system_theme_changed(theme);
}

void FakeDesktop::report_theme(Theme before) {
  if (theme() == before || !host_) return;
  // Labels are copied first, because a theme handler may create or destroy windows and so change
  // windows_ during the loop.
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  for (const auto& label : labels) host_->theme_changed(label, theme());
}

class FakeBackend final : public Backend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeDesktop> desktop) : desktop_(std::move(desktop)) {}

  Status start(const AppConfig&, WindowHost& host) override {
    if (desktop_->fail_start) return Err("DISPLAY_UNAVAILABLE: no fake display");
    desktop_->host_ = &host;
    return {};
  }
  Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config) override {
    // Refused before anything is recorded, so the label appears in neither created nor windows_.
    if (desktop_->refused.count(config.label)) return Err("TOOLKIT_REFUSED: no window " + config.label);
    auto window = std::make_unique<FakeWindow>(desktop_.get(), config);
    desktop_->windows_[config.label] = window.get();
    desktop_->created.push_back(config.label);
    return std::unique_ptr<NativeWindow>(std::move(window));
  }
  Theme theme() const override { return desktop_->theme(); }
  void set_theme_override(std::optional<Theme> theme) override {
    const Theme before = desktop_->theme();
    desktop_->override_ = theme;
    desktop_->report_theme(before);
  }
  Status set_window_icon(std::string_view png) override {
    if (!is_png(png)) return Err(std::string(kNotPng));
    desktop_->window_icon = std::string(png);
    return {};
  }
  void stop() override { desktop_->host_ = nullptr; }

 private:
  std::shared_ptr<FakeDesktop> desktop_;
};

std::unique_ptr<Backend> make_fake_backend(std::shared_ptr<FakeDesktop> desktop) {
  return std::make_unique<FakeBackend>(std::move(desktop));
}

}  // namespace kestro::framework::fake
