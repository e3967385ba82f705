// The GTK 3 + WebKitGTK 4.1 backend.
//
// One web context serves every window, so windows share one website-data store (local storage
// and the like) kept under the application data directory. Pages come from the app scheme and
// call commands through the IPC scheme; both are registered as secure and CORS-enabled.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "framework/backend.h"
#include "framework/image.h"
#include "framework/ipc/ipc.h"
#include "framework/ipc/origin.h"
#include "framework/web_renderer.h"
#include "framework/x11_exposure.h"
#include "base/text/ascii.h"

namespace kestro::framework {
namespace {

class GtkBackend;

// WebKit creates the folders it is given with the default mode, and they hold cookies, the pages'
// local storage and their cache: the folder and any missing ancestors are made 0700 first, and a
// folder an earlier run left with wider permissions is narrowed. A failure is left to WebKit,
// which then reports the folder itself.
void make_private_folder(const std::string& dir) {
  if (g_mkdir_with_parents(dir.c_str(), 0700) == 0) (void)::chmod(dir.c_str(), 0700);
}

// `backdrop_filters`: whether the engine paints the page's backdrop filters (it does not without
// its compositor), for the page to style what would sit on one.
std::string page_init_script(const std::string& label, bool backdrop_filters) {
  // The page's command layer takes over `deliver`; messages that arrive before it loads wait.
  return "(function(){if(window.__KESTRO__)return;var pending=[];"
         "Object.defineProperty(window,'__KESTRO__',{value:{label:" +
         to_json_text(json::Value(label)) + ",backdropFilters:" + (backdrop_filters ? "true" : "false") +
         ",pending:pending,deliver:function(m){pending.push(m);}},"
         "configurable:false,enumerable:false,writable:false});})();";
}

void finish_request(WebKitURISchemeRequest* request, const HttpResponse& http) {
  GBytes* bytes = g_bytes_new(http.body.data(), http.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(http.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(http.status), nullptr);
  if (!http.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, http.content_type.c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The response's MIME type does not show in its headers by itself.
  if (!http.content_type.empty() && !find_header(http.headers, "content-type")) {
    soup_message_headers_append(headers, "Content-Type", http.content_type.c_str());
  }
  for (const auto& [name, value] : http.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The request's body, read at most to one byte past `limit`: the rest of a longer body is never
// read, and Invocation::parse refuses the call by its size.
std::string read_body(WebKitURISchemeRequest* request, std::size_t limit) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buffer[64 * 1024];
  while (body.size() <= limit) {
    const std::size_t wanted = std::min(sizeof buffer, limit + 1 - body.size());
    const gssize n = g_input_stream_read(stream, buffer, wanted, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

Headers request_headers(WebKitURISchemeRequest* request) {
  Headers out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return out;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) out.emplace_back(name, value);
  return out;
}

std::string resolve_url(const std::string& url) {
  return url.find("://") == std::string::npos ? app_url(url) : url;
}

Err<std::string> destroyed_error() { return Err{std::string(kWindowDestroyed)}; }

#ifdef GDK_WINDOWING_X11
// GDK's X11 functions, declared here: <gdk/gdkx.h> brings Xlib's macros (Status, KeyPress...),
// which would rename our own names.
extern "C" {
GType gdk_x11_window_get_type(void);
guint32 gdk_x11_window_get_desktop(GdkWindow* window);
guint32 gdk_x11_screen_get_current_desktop(GdkScreen* screen);
}
#endif

Monitor monitor_of(GdkMonitor* monitor) {
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  auto physical = [scale](int v) { return static_cast<std::uint32_t>(std::max(0, v) * scale); };
  return Monitor{{area.x * scale, area.y * scale}, {physical(area.width), physical(area.height)},
                 {work.x * scale, work.y * scale}, {physical(work.width), physical(work.height)},
                 static_cast<double>(scale)};
}

// The title bar of a window with a backdrop: empty, with the window buttons, and transparent so
// that the backdrop shows through it. The frame around it draws nothing and takes no room, so that
// the window on screen is the panel (the window manager resizes it from its edges). The buttons of
// an overlaid title bar sit in the top right corner of the page's own 32 px bar.
constexpr const char* kBackdropCss =
    "headerbar.kestro-backdrop-titlebar{background:none;border:none;box-shadow:none;}"
    "window.kestro-backdrop, window.kestro-backdrop decoration"
    "{background:none;border:none;box-shadow:none;border-radius:0;margin:0;padding:0;}"
    "box.kestro-window-buttons{margin:4px 8px 0 0;}"
    "box.kestro-window-buttons button{min-width:24px;min-height:24px;padding:0;margin:0 0 0 4px;"
    "border:none;border-radius:12px;background:none;box-shadow:none;}"
    "box.kestro-window-buttons button:hover{background:alpha(currentColor,0.12);}"
    "box.kestro-window-buttons button:active{background:alpha(currentColor,0.2);}";

// Until a window is first shown, its page draws in an offscreen window. The first show waits until
// the page has painted content (text, an image: its first contentful paint) and two more frames
// have passed, so that the painted frame has reached the offscreen window, before the window is
// mapped with it; at most this long: a page that has not drawn by then (its web process hangs, or
// it has nothing to show) is shown all the same. A page busy starting up on a loaded machine, after
// it has asked to be shown, has been seen to take more than ten seconds to draw.
constexpr guint kFirstFrameBoundMs = 30000;
constexpr const char* kDrawnScript =
    "return new Promise((resolve) => {"
    "  const frames = () => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true)));"
    "  new PerformanceObserver((entries, observer) => {"
    "    if (!entries.getEntriesByName('first-contentful-paint').length) return;"
    "    observer.disconnect();"
    "    frames();"
    "  }).observe({type: 'paint', buffered: true});"
    "});";

// The style sheet of windows with a backdrop or an overlaid title bar, once per screen.
void use_backdrop_css(GtkWidget* window) {
  static GtkCssProvider* css = [] {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kBackdropCss, -1, nullptr);
    return provider;
  }();
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "kestro-backdrop");
}

class GtkWindowImpl final : public NativeWindow {
 public:
  GtkWindowImpl(GtkBackend* backend, const WindowConfig& config);
  ~GtkWindowImpl() override;

  const std::string& label() const { return label_; }
  WebKitWebView* view() const { return view_; }
  bool gone() const { return destroyed_; }

  Status show() override {
    if (destroyed_) return destroyed_error();
    if (parking_) return first_show(FirstShow::kShow);
    put_back_where_hidden();
    gtk_widget_show(window_);
    return {};
  }
  Status hide() override {
    if (destroyed_) return destroyed_error();
    if (parking_) {
      cancel_first_show();
      return {};
    }
    if (gtk_widget_get_mapped(window_)) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
      hidden_at_ = std::pair{x, y};
    }
    gtk_widget_hide(window_);
    return {};
  }
  Status focus() override {
    if (destroyed_) return destroyed_error();
    if (parking_) return first_show(FirstShow::kFocus);
    present_now();
    return {};
  }
  // A window whose first show waits for its page counts as shown.
  Result<bool> is_visible() const override {
    if (destroyed_) return destroyed_error();
    return first_show_ != FirstShow::kNone || gtk_widget_get_visible(window_);
  }
  Result<bool> is_minimized() const override {
    if (destroyed_) return destroyed_error();
    GdkWindow* gdk = gtk_widget_get_window(window_);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  Result<bool> is_maximized() const override {
    if (destroyed_) return destroyed_error();
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window_)));
  }
  Status maximize() override {
    if (destroyed_) return destroyed_error();
    gtk_window_maximize(GTK_WINDOW(window_));
    return {};
  }
  Status unmaximize() override {
    if (destroyed_) return destroyed_error();
    gtk_window_unmaximize(GTK_WINDOW(window_));
    return {};
  }
  Status set_keep_above(bool above) override {
    if (destroyed_) return destroyed_error();
    gtk_window_set_keep_above(GTK_WINDOW(window_), above);
    keep_above_ = above;
    return {};
  }
  Result<bool> is_keep_above() const override {
    if (destroyed_) return destroyed_error();
    return keep_above_;
  }
  Status set_skip_taskbar(bool skip) override {
    if (destroyed_) return destroyed_error();
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), skip);
    return {};
  }
  Status set_resizable(bool resizable) override {
    if (destroyed_) return destroyed_error();
    gtk_window_set_resizable(GTK_WINDOW(window_), resizable);
    apply_functions();
    return {};
  }
  Result<bool> is_resizable() const override {
    if (destroyed_) return destroyed_error();
    return static_cast<bool>(gtk_window_get_resizable(GTK_WINDOW(window_)));
  }
  // The window manager's maximize function (its Motif hints); applied again whenever the window
  // is realized, since a window that is not yet realized has no hints to set.
  Status set_maximizable(bool maximizable) override {
    if (destroyed_) return destroyed_error();
    maximizable_ = maximizable;
    apply_functions();
    return {};
  }
  Result<bool> is_maximizable() const override {
    if (destroyed_) return destroyed_error();
    return maximizable_;
  }
  Status start_dragging() override {
    if (destroyed_) return destroyed_error();
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk == nullptr) return Err(std::string("the window is not shown"));
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return Err(std::string("there is no pointer"));
    // The press that asked for the move went to the page, so the move starts where the pointer is.
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
    return {};
  }
  // The functions the window manager offers for the window, and the overlaid maximize button.
  void apply_functions() {
    show_maximize_button();
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk == nullptr) return;
    if (maximizable_ && minimizable_) {
      gdk_window_set_functions(gdk, GDK_FUNC_ALL);
      return;
    }
    // The functions named one by one: not every window manager reads "all but these".
    unsigned functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
    if (gtk_window_get_resizable(GTK_WINDOW(window_))) functions |= GDK_FUNC_RESIZE;
    if (minimizable_) functions |= GDK_FUNC_MINIMIZE;
    if (maximizable_) functions |= GDK_FUNC_MAXIMIZE;
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
  }
  void show_maximize_button() {
    if (!maximize_button_) return;
    gtk_widget_set_visible(maximize_button_, maximizable_ && gtk_window_get_resizable(GTK_WINDOW(window_)));
  }
  Status set_background_color(std::optional<Rgba> color) override {
    if (destroyed_) return destroyed_error();
    GdkRGBA rgba{1, 1, 1, transparent_ ? 0.0 : 1.0};
    if (color) rgba = GdkRGBA{color->r / 255.0, color->g / 255.0, color->b / 255.0, color->a / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
    return {};
  }
  Status set_title(const std::string& title) override {
    if (destroyed_) return destroyed_error();
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    return {};
  }
  Result<std::string> title() const override {
    if (destroyed_) return destroyed_error();
    const char* title = gtk_window_get_title(GTK_WINDOW(window_));
    return std::string(title ? title : "");
  }
  Result<double> scale_factor() const override {
    if (destroyed_) return destroyed_error();
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
  }
  Result<PhysicalPosition> outer_position() const override {
    if (destroyed_) return destroyed_error();
    int x = 0, y = 0;
    if (hidden_at_ && !gtk_widget_get_visible(window_)) {
      std::tie(x, y) = *hidden_at_;
    } else {
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    }
    const int scale = gtk_widget_get_scale_factor(window_);
    return PhysicalPosition{x * scale, y * scale};
  }
  Status set_position(PhysicalPosition position) override {
    if (destroyed_) return destroyed_error();
    const int scale = gtk_widget_get_scale_factor(window_);
    hidden_at_.reset();
    gtk_window_move(GTK_WINDOW(window_), position.x / scale, position.y / scale);
    return {};
  }
  // With a client-side title bar the window's size is its visible frame, title bar included (GTK
  // sizes only the part below it).
  Result<PhysicalSize> inner_size() const override {
    if (destroyed_) return destroyed_error();
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    h += titlebar_height();
    const int scale = gtk_widget_get_scale_factor(window_);
    return PhysicalSize{static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)};
  }
  Result<PhysicalSize> outer_size() const override {
    if (destroyed_) return destroyed_error();
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk) return inner_size();
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    const int scale = gtk_widget_get_scale_factor(window_);
    return PhysicalSize{static_cast<std::uint32_t>(frame.width * scale),
                        static_cast<std::uint32_t>(frame.height * scale)};
  }
  Status set_size(PhysicalSize size) override {
    if (destroyed_) return destroyed_error();
    const int scale = gtk_widget_get_scale_factor(window_);
    gtk_window_resize(GTK_WINDOW(window_), std::max<int>(1, static_cast<int>(size.width) / scale),
                      std::max<int>(1, static_cast<int>(size.height) / scale - titlebar_height()));
    return {};
  }
  Status set_min_size(std::optional<LogicalSize> size) override {
    if (destroyed_) return destroyed_error();
    min_size_ = size;
    apply_geometry_hints();
    return {};
  }
  // The minimum size, and whether the window's place is the user's: a window manager keeps a
  // window placed by the program wholly on the screen when it maps it, one placed by the user
  // where it is.
  void apply_geometry_hints() {
    GdkGeometry hints{};
    unsigned mask = 0;
    if (min_size_) {
      hints.min_width = static_cast<int>(std::lround(min_size_->width));
      hints.min_height = static_cast<int>(std::lround(min_size_->height));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (users_place_) mask |= GDK_HINT_USER_POS;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, mask ? &hints : nullptr, GdkWindowHints(mask));
  }
  Status center() override {
    if (destroyed_) return destroyed_error();
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                              : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return Err(kNoMonitor);
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    hidden_at_.reset();
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
    return {};
  }
  Result<Theme> theme() const override;
  Result<bool> is_fullscreen() const override {
    if (destroyed_) return destroyed_error();
    GdkWindow* gdk = gtk_widget_get_window(window_);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  Result<bool> is_exposed() const override {
    if (destroyed_) return destroyed_error();
    if (!gtk_widget_get_visible(window_) || !gtk_widget_get_mapped(window_)) return false;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk || (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) != 0) {
      return false;
    }
#ifdef GDK_WINDOWING_X11
    if (G_TYPE_CHECK_INSTANCE_TYPE(gdk, gdk_x11_window_get_type())) {
      const guint32 desktop = gdk_x11_window_get_desktop(gdk);
      // 0xFFFFFFFF: the window is on every workspace.
      if (desktop != 0xFFFFFFFFu && desktop != gdk_x11_screen_get_current_desktop(gdk_window_get_screen(gdk))) {
        return false;
      }
      return x11::uncovered(gdk);
    }
#endif
    return true;
  }
  Status set_focusable(bool focusable) override {
    if (destroyed_) return destroyed_error();
    gtk_window_set_accept_focus(GTK_WINDOW(window_), focusable);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), focusable);
    return {};
  }
  Result<std::vector<Monitor>> monitors() const override {
    if (destroyed_) return destroyed_error();
    GdkDisplay* display = gtk_widget_get_display(window_);
    std::vector<Monitor> out;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(monitor_of(monitor));
    }
    return out;
  }
  Result<std::optional<Monitor>> current_monitor() const override {
    if (destroyed_) return destroyed_error();
    GdkMonitor* monitor = current_gdk_monitor();
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(monitor));
  }
  Status set_backdrop(Backdrop backdrop) override {
    if (destroyed_) return destroyed_error();
    backdrop_ = backdrop;
    if (backdrop.visible) install_backdrop_chrome();
    update_shape();
    gtk_widget_queue_draw(window_);
    return {};
  }
  Status refresh_shadow() override {
    if (destroyed_) return destroyed_error();
    gtk_widget_queue_draw(window_);
    return {};
  }
  Status fade(double alpha, std::uint32_t duration_ms, Easing easing) override {
    if (destroyed_) return destroyed_error();
    if (fade_tick_) {
      gtk_widget_remove_tick_callback(window_, fade_tick_);
      fade_tick_ = 0;
    }
    if (duration_ms == 0 || !gtk_widget_get_mapped(window_)) {
      gtk_widget_set_opacity(window_, alpha);
      return {};
    }
    fade_from_ = gtk_widget_get_opacity(window_);
    fade_to_ = alpha;
    fade_easing_ = easing;
    fade_duration_us_ = static_cast<gint64>(duration_ms) * 1000;
    fade_start_us_ = -1;
    fade_tick_ = gtk_widget_add_tick_callback(window_, &GtkWindowImpl::on_fade_tick, this, nullptr);
    return {};
  }
  // A transient window of `parent` for the window manager (above it, and minimized with it where
  // the window manager does so), which moves along when the parent moves.
  Status set_parent(NativeWindow& parent) override {
    if (destroyed_) return destroyed_error();
    auto* other = dynamic_cast<GtkWindowImpl*>(&parent);
    if (!other || other->destroyed_) return destroyed_error();
    gtk_window_set_transient_for(GTK_WINDOW(window_), GTK_WINDOW(other->window_));
    parent_label_ = other->label_;
    return {};
  }
  Status show_without_focus() override {
    if (destroyed_) return destroyed_error();
    if (parking_) return first_show(FirstShow::kShowWithoutFocus);
    show_without_focus_now();
    return {};
  }
  void show_without_focus_now() {
    put_back_where_hidden();
    const gboolean focus_on_map = gtk_window_get_focus_on_map(GTK_WINDOW(window_));
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
    gtk_widget_show(window_);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), focus_on_map);
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_raise(gdk);
  }
  Status close() override {
    if (destroyed_) return destroyed_error();
    // GTK does not close a window that has not been on the screen yet.
    if (!gtk_widget_get_realized(window_)) {
      request_close();
      return {};
    }
    gtk_window_close(GTK_WINDOW(window_));
    return {};
  }
  Status destroy() override {
    if (destroyed_) return destroyed_error();
    gtk_widget_destroy(window_);
    return {};
  }
  Status navigate(const std::string& url) override {
    if (destroyed_) return destroyed_error();
    awaiting_commit_ = true;
    webkit_web_view_load_uri(view_, resolve_url(url).c_str());
    return {};
  }
  Status reload() override {
    if (destroyed_) return destroyed_error();
    webkit_web_view_reload(view_);
    return {};
  }
  std::string url() const override {
    if (destroyed_) return {};
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  }
  void run_script(const std::string& script) override {
    if (destroyed_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  void observe_web_process(WebProcessObserver observer) override {
    web_process_observers_.push_back(std::move(observer));
  }
  void observe_file_drops(FileDropObserver observer) override {
    file_drop_observers_.push_back(std::move(observer));
  }
  void* native_window() override { return destroyed_ ? nullptr : window_; }
  void* native_webview() override { return destroyed_ ? nullptr : view_; }

  void set_icon(GdkPixbuf* icon) {
    if (!destroyed_) gtk_window_set_icon(GTK_WINDOW(window_), icon);
  }

  // WebDriver drives the window from the moment it asks for it: no wait for the page.
  void put_on_screen_for_automation() {
    if (!parking_) return present_now();
    first_show_ = FirstShow::kFocus;
    put_on_screen();
  }

  const std::string& parent_label() const { return parent_label_; }
  // The parent moved by (dx, dy): a child on the screen moves as much (from where its frame is on
  // the screen, which is what gtk_window_move places).
  void move_by(int dx, int dy) {
    if (destroyed_ || !gtk_widget_get_mapped(window_)) return;
    int x = 0, y = 0;
    gdk_window_get_root_origin(gtk_widget_get_window(window_), &x, &y);
    gtk_window_move(GTK_WINDOW(window_), x + dx, y + dy);
  }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer self);
  // Where the window is on the screen, asked of the X server (the event's place may be in its
  // frame, and GTK's may lag behind), while the server shows it: a window manager framing the
  // window anew has it at its frame's first place for a moment. Noted when the window reaches the
  // screen too, which a window manager may follow with no configure event; a move since the last
  // place noted carries the window's children (`carry`).
  void note_place(bool carry);
  static void on_realize(GtkWidget*, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_view_close(WebKitWebView*, gpointer self);
  // A drag from another program that carries addresses (text/uri-list): the engine shows it to the
  // page as ever, and hands it no file; the addresses come here, while the drag moves or after the
  // drop, and the drop point comes with the drop. A drag from this process (a page's own drag) is
  // left to the engine.
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
  static void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
                                    guint info, guint time, gpointer self);
  // The drag whose addresses or drop point are kept: another one replaces it.
  void follow_drag(GdkDragContext* context);
  void forget_drag();
  // Once both the addresses and the drop point are known, the observers hear of the drop, once.
  void report_drop();
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  void request_close();
  // GTK forgets where a window was when it is hidden, and places it anew when it is shown again
  // (at the centre, for a window made centred): a window that was on screen comes back where it
  // was hidden.
  // The place it was hidden at may be partly off the screen, where the user moved it: it is given as
  // the user's, which the window manager keeps.
  void put_back_where_hidden() {
    if (!hidden_at_ || gtk_widget_get_visible(window_)) return;
    if (!users_place_) {
      users_place_ = true;
      apply_geometry_hints();
    }
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_NONE);
    gtk_window_move(GTK_WINDOW(window_), hidden_at_->first, hidden_at_->second);
  }
  static void on_show(GtkWidget*, gpointer self);
  static void on_hide(GtkWidget*, gpointer self);
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean on_drawn(GtkWidget*, cairo_t* cr, gpointer self);
  void panel_path(cairo_t* cr) const;
  static gboolean on_fade_tick(GtkWidget*, GdkFrameClock* clock, gpointer self);

  // Where the backdrop's panel lies in the window: over the title bar and the webview (not the
  // frame's shadow margins).
  GdkRectangle panel_area() const {
    GtkAllocation area{};
    gtk_widget_get_allocation(GTK_WIDGET(view_), &area);
    if (titlebar_ && gtk_widget_get_visible(titlebar_)) {
      GtkAllocation bar{};
      gtk_widget_get_allocation(titlebar_, &bar);
      gdk_rectangle_union(&area, &bar, &area);
    }
    if (area.width <= 1 || area.height <= 1) gtk_widget_get_allocation(window_, &area);
    return area;
  }

  // Without a compositor the clear pixels of a window are not clear on the screen: the corners
  // outside the rounded panel are cut off the window instead.
  void update_shape() {
    if (destroyed_ || !gtk_widget_get_realized(window_)) return;
    if (!backdrop_.visible || gdk_screen_is_composited(gtk_widget_get_screen(window_))) {
      gtk_widget_shape_combine_region(window_, nullptr);
      return;
    }
    const GdkRectangle area = panel_area();
    const int r = std::clamp(static_cast<int>(std::lround(backdrop_.corner_radius)), 0,
                             std::min(area.width, area.height) / 2);
    cairo_region_t* region = cairo_region_create();
    const cairo_rectangle_int_t middle{area.x, area.y + r, area.width, area.height - 2 * r};
    cairo_region_union_rectangle(region, &middle);
    for (int row = 0; row < r; ++row) {
      const double dy = r - row - 0.5;
      const int inset = static_cast<int>(std::lround(r - std::sqrt(double(r) * r - dy * dy)));
      const cairo_rectangle_int_t top{area.x + inset, area.y + row, area.width - 2 * inset, 1};
      const cairo_rectangle_int_t bottom{area.x + inset, area.y + area.height - 1 - row, area.width - 2 * inset, 1};
      cairo_region_union_rectangle(region, &top);
      cairo_region_union_rectangle(region, &bottom);
    }
    gtk_widget_shape_combine_region(window_, region);
    cairo_region_destroy(region);
  }
  static void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
    static_cast<GtkWindowImpl*>(data)->update_shape();
  }
  static void on_composited_changed(GdkScreen*, gpointer data) { static_cast<GtkWindowImpl*>(data)->update_shape(); }

  // Not every window manager reads the functions a window allows: a window that may not be
  // maximized or minimized and is all the same is put back.
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkWindowImpl*>(data);
    const auto now = [&](GdkWindowState state) { return (event->changed_mask & state) && (event->new_window_state & state); };
    if (!self->maximizable_ && now(GDK_WINDOW_STATE_MAXIMIZED)) gtk_window_unmaximize(GTK_WINDOW(widget));
    if (!self->minimizable_ && now(GDK_WINDOW_STATE_ICONIFIED)) gtk_window_deiconify(GTK_WINDOW(widget));
    return FALSE;
  }

  // The height of the client-side title bar (0 without one): as laid out, or as it will be.
  int titlebar_height() const {
    if (!titlebar_ || !gtk_widget_get_visible(titlebar_)) return 0;
    const int allocated = gtk_widget_get_allocated_height(titlebar_);
    if (gtk_widget_get_realized(titlebar_) && allocated > 1) return allocated;
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(titlebar_, &minimum, &natural);
    return natural;
  }

  GdkMonitor* current_gdk_monitor() const {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return monitor;
  }

  // Before the window is first realized: a visual with an alpha channel (so that the corners
  // outside the rounded panel can be clear) and an empty client-side title bar. A window realized
  // already keeps its visual and title bar; the panel is drawn all the same.
  void install_backdrop_chrome() {
    gtk_widget_set_app_paintable(window_, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
    if (gtk_widget_get_realized(window_)) return;
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, visual);
    }
    if (titlebar_) return;
    use_backdrop_css(window_);
    GtkWidget* bar = gtk_header_bar_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(bar), "kestro-backdrop-titlebar");
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    // An empty title: the page shows its own.
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(""));
    gtk_widget_show_all(bar);
    set_titlebar(bar);
  }

  // Client-side decorations: the window manager draws no title bar or frame. GTK forgets the
  // window's title when it gets a title bar widget, so the title is given again.
  void set_titlebar(GtkWidget* bar) {
    const char* title = gtk_window_get_title(GTK_WINDOW(window_));
    const std::string kept = title ? title : "";
    titlebar_ = bar;
    gtk_window_set_titlebar(GTK_WINDOW(window_), bar);
    gtk_window_set_title(GTK_WINDOW(window_), kept.c_str());
  }

  // The window's own title bar laid over its page: the buttons the window allows in the top right
  // corner, over the page's title bar, and no bar of GTK's (a hidden, empty one takes no room).
  void install_overlaid_title_bar(const WindowConfig& config) {
    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    gtk_widget_show(overlay_);
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(buttons), "kestro-window-buttons");
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    gtk_widget_set_valign(buttons, GTK_ALIGN_START);
    if (config.minimizable) {
      add_window_button(buttons, "window-minimize-symbolic", "Minimize", G_CALLBACK(&GtkWindowImpl::on_minimize_clicked));
    }
    maximize_button_ =
        add_window_button(buttons, "window-maximize-symbolic", "Maximize", G_CALLBACK(&GtkWindowImpl::on_maximize_clicked));
    add_window_button(buttons, "window-close-symbolic", "Close", G_CALLBACK(&GtkWindowImpl::on_close_clicked));
    gtk_widget_show_all(buttons);
    show_maximize_button();
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), buttons);
    use_backdrop_css(window_);
    set_titlebar(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  }

  GtkWidget* add_window_button(GtkWidget* box, const char* icon, const char* name, GCallback clicked) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
    gtk_widget_set_can_focus(button, FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(button), "titlebutton");
    atk_object_set_name(gtk_widget_get_accessible(button), name);
    g_signal_connect(button, "clicked", clicked, this);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    return button;
  }
  static void on_minimize_clicked(GtkButton*, gpointer data) {
    gtk_window_iconify(GTK_WINDOW(static_cast<GtkWindowImpl*>(data)->window_));
  }
  static void on_maximize_clicked(GtkButton*, gpointer data) {
    auto* window = GTK_WINDOW(static_cast<GtkWindowImpl*>(data)->window_);
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  }
  static void on_close_clicked(GtkButton*, gpointer data) { static_cast<GtkWindowImpl*>(data)->request_close(); }

  void present_now() {
    put_back_where_hidden();
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  // The first show, in order of strength: a later request of a stronger kind wins.
  enum class FirstShow { kNone, kShowWithoutFocus, kShow, kFocus };

  // One wait for the page's frames. The window lets go of it when it stops waiting; the wait is
  // freed by its callback, which WebKit calls exactly once.
  struct FrameWait {
    GtkWindowImpl* window = nullptr;
  };

  // While the webview is parked: the window goes on the screen once the page has drawn
  // (kDrawnScript). A page still on its way (its document not yet committed) is waited for first.
  Status first_show(FirstShow kind) {
    if (static_cast<int>(kind) > static_cast<int>(first_show_)) first_show_ = kind;
    if (frame_bound_) return {};
    // The page lays itself out at the window's size meanwhile (an offscreen window takes its
    // default size).
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    gtk_window_set_default_size(GTK_WINDOW(parking_), std::max(1, width), std::max(1, height));
    gtk_widget_queue_resize(parking_);
    frame_bound_ = g_timeout_add(kFirstFrameBoundMs, &GtkWindowImpl::on_first_frame_bound, this);
    if (!awaiting_commit_) wait_for_frames();
    return {};
  }

  void wait_for_frames() {
    frame_wait_ = new FrameWait{this};
    frames_ = g_cancellable_new();
    webkit_web_view_call_async_javascript_function(view_, kDrawnScript, -1, nullptr, nullptr, nullptr, frames_,
                                                   &GtkWindowImpl::on_frames_drawn, frame_wait_);
  }

  void stop_waiting_for_frames() {
    if (frame_wait_) {
      frame_wait_->window = nullptr;
      frame_wait_ = nullptr;
    }
    if (frames_) {
      g_cancellable_cancel(frames_);
      g_clear_object(&frames_);
    }
    if (frame_bound_) {
      g_source_remove(frame_bound_);
      frame_bound_ = 0;
    }
  }

  void cancel_first_show() {
    stop_waiting_for_frames();
    first_show_ = FirstShow::kNone;
  }

  static void on_frames_drawn(GObject* source, GAsyncResult* result, gpointer data) {
    auto* wait = static_cast<FrameWait*>(data);
    GtkWindowImpl* window = wait->window;
    if (window) window->frame_wait_ = nullptr;
    delete wait;
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
      g_object_unref(value);
    }
    // A page that could not run the script (it went away meanwhile) is shown as it is.
    if (error) g_error_free(error);
    if (window) window->put_on_screen();
  }

  static gboolean on_first_frame_bound(gpointer data) {
    auto* self = static_cast<GtkWindowImpl*>(data);
    self->frame_bound_ = 0;
    self->put_on_screen();
    return G_SOURCE_REMOVE;
  }

  // The webview leaves the offscreen window for the window, which is shown as was asked.
  void put_on_screen() {
    stop_waiting_for_frames();
    const FirstShow kind = std::exchange(first_show_, FirstShow::kNone);
    if (kind == FirstShow::kNone || !parking_) return;
    // Moved between realized parents, the webview stays realized and keeps what its page drew.
    gtk_widget_realize(window_);
    gtk_widget_realize(content_);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_reparent(GTK_WIDGET(view_), content_);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_destroy(parking_);
    parking_ = nullptr;
    switch (kind) {
      case FirstShow::kShow:
        gtk_widget_show(window_);
        break;
      case FirstShow::kShowWithoutFocus:
        show_without_focus_now();
        break;
      case FirstShow::kFocus:
        present_now();
        break;
      case FirstShow::kNone:
        break;
    }
  }

  GtkBackend* backend_;
  std::string label_;
  bool transparent_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // What holds the webview in the window: the window itself, or the overlay under an overlaid
  // title bar.
  GtkWidget* content_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* maximize_button_ = nullptr;
  // The offscreen window the webview draws in until the window is first put on the screen.
  GtkWidget* parking_ = nullptr;
  FirstShow first_show_ = FirstShow::kNone;
  // A navigation has started and its document is not yet there.
  bool awaiting_commit_ = false;
  FrameWait* frame_wait_ = nullptr;
  GCancellable* frames_ = nullptr;
  guint frame_bound_ = 0;
  // The window this one is a transient of, and moves with.
  std::string parent_label_;
  // Where the last configure event put the window, in GTK's units.
  std::optional<std::pair<int, int>> configured_at_;
  bool destroyed_ = false;
  PhysicalPosition last_position_{-1, -1};
  PhysicalSize last_size_{};
  // Where the window was (in GTK's units) when hide() took it off the screen, until it is placed
  // again.
  std::optional<std::pair<int, int>> hidden_at_;
  std::optional<LogicalSize> min_size_;
  bool users_place_ = false;
  std::vector<WebProcessObserver> web_process_observers_;
  std::vector<FileDropObserver> file_drop_observers_;
  // The drag from another program being followed (our reference), its addresses once received and
  // its drop point once dropped.
  GdkDragContext* drag_ = nullptr;
  std::optional<std::string> drag_uris_;
  std::optional<std::pair<double, double>> drop_point_;
  bool drop_reported_ = false;
  Backdrop backdrop_;
  GtkWidget* titlebar_ = nullptr;
  bool keep_above_ = false;
  bool maximizable_ = true;
  bool minimizable_ = true;
  // The fade running on the frame clock, if any.
  guint fade_tick_ = 0;
  double fade_from_ = 1;
  double fade_to_ = 1;
  Easing fade_easing_;
  gint64 fade_duration_us_ = 0;
  gint64 fade_start_us_ = -1;
};

class GtkBackend final : public Backend {
 public:
  ~GtkBackend() override { stop(); }

  Status start(const AppConfig& config, WindowHost& host) override {
    if (!gtk_init_check(nullptr, nullptr)) return Err(std::string(kDisplayUnavailable) + ": GTK could not open a display");
    if (config.identifier.empty()) return Err(kNoIdentifier);
    // The class part of every window's WM_CLASS, whatever the program file is called.
    if (!config.product_name.empty()) gdk_set_program_class(config.product_name.c_str());
    host_ = &host;
    automation_ = config.automation;
    without_compositor_ = paints_without_compositor([](const char* name) -> const char* { return g_getenv(name); });
    product_name_ = config.product_name;

    const std::string folder(kWebViewDataFolder);
    const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + config.identifier + "/" + folder;
    const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + config.identifier + "/" + folder;
    for (const std::string& dir : {data_dir, cache_dir}) make_private_folder(dir);
    data_manager_ = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                    "base-cache-directory", cache_dir.c_str(),
                                                    nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data_manager_);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    for (std::string_view scheme : {kAppScheme, kIpcScheme}) {
      const std::string name(scheme);
      webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
    webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(),
                                           &GtkBackend::on_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(context_, std::string(kIpcScheme).c_str(),
                                           &GtkBackend::on_ipc_scheme, this, nullptr);
    if (automation_) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkBackend::on_automation_started),
                       this);
    }

    GtkSettings* settings = gtk_settings_get_default();
    if (settings) {
      g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                       G_CALLBACK(&GtkBackend::on_theme_setting), this);
      g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(&GtkBackend::on_theme_setting),
                       this);
    }
    last_theme_ = theme();
    last_system_theme_ = system_theme();
    return {};
  }

  Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config) override {
    if (!context_) return Err(kToolkitNotStarted);
    auto window = std::make_unique<GtkWindowImpl>(this, config);
    windows_.push_back(window.get());
    return std::unique_ptr<NativeWindow>(std::move(window));
  }

  Theme theme() const override {
    if (override_) return *override_;
    return system_dark() ? Theme::kDark : Theme::kLight;
  }

  void set_theme_override(std::optional<Theme> theme) override {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    writing_ = true;
    if (theme) {
      if (!override_) {
        gboolean prefer = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer, nullptr);
        saved_prefer_dark_ = prefer;
      }
      g_object_set(settings, "gtk-application-prefer-dark-theme", *theme == Theme::kDark, nullptr);
    } else if (override_) {
      g_object_set(settings, "gtk-application-prefer-dark-theme", saved_prefer_dark_, nullptr);
    }
    writing_ = false;
    override_ = theme;
    report_theme();
  }

  Status set_window_icon(std::string_view png) override {
    const RgbaImage image = KESTRO_TRY(decode_png(png));
    GBytes* pixels = g_bytes_new(image.pixels.data(), image.pixels.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
    g_bytes_unref(pixels);
    if (!icon) return Err(kNotPng);
    // The default covers the windows we do not make ourselves (file and message dialogs); ours
    // are given the icon directly, now and when they are created.
    gtk_window_set_default_icon(icon);
    for (auto* window : windows_) window->set_icon(icon);
    if (icon_) g_object_unref(icon_);
    icon_ = icon;
    return {};
  }

  void stop() override {
    if (GtkSettings* settings = gtk_settings_get_default(); settings && host_) {
      g_signal_handlers_disconnect_by_data(settings, this);
    }
    if (context_) {
      g_signal_handlers_disconnect_by_data(context_, this);
      g_object_unref(context_);
      context_ = nullptr;
    }
    if (data_manager_) {
      g_object_unref(data_manager_);
      data_manager_ = nullptr;
    }
    if (icon_) {
      g_object_unref(icon_);
      icon_ = nullptr;
    }
    host_ = nullptr;
  }

  WindowHost* host() const { return host_; }
  WebKitWebContext* context() const { return context_; }
  bool automation() const { return automation_; }
  // The window icon in force, if one was set.
  GdkPixbuf* icon() const { return icon_; }
  // Whether the engine paints the pages without its compositor (framework/web_renderer.h).
  bool without_compositor() const { return without_compositor_; }
  void forget(GtkWindowImpl* window) { std::erase(windows_, window); }
  // The webview of the live window `label`; none for an empty label or no such window.
  WebKitWebView* view_of(const std::string& label) const {
    if (label.empty()) return nullptr;
    for (auto* window : windows_) {
      if (window->label() == label && !window->gone()) return window->view();
    }
    return nullptr;
  }
  // The window `label` moved by (dx, dy): its transient windows move with it.
  void carry_children(const std::string& label, int dx, int dy) {
    const std::vector<GtkWindowImpl*> windows = windows_;
    for (auto* window : windows) {
      if (window->parent_label() == label) window->move_by(dx, dy);
    }
  }

 private:
  bool system_dark() const {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gboolean prefer = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer, "gtk-theme-name", &name, nullptr);
    // GTK_THEME ("name" or "name:variant") is the theme GTK and the pages draw with, whatever the
    // settings name: a dark variant there is the desktop's dark.
    const gchar* forced = g_getenv("GTK_THEME");
    const std::string theme_name = text::ascii_lower(forced && *forced ? forced : (name ? name : ""));
    g_free(name);
    if (override_) prefer = saved_prefer_dark_;
    return prefer || theme_name.find("dark") != std::string::npos;
  }

  Theme system_theme() const { return system_dark() ? Theme::kDark : Theme::kLight; }

  void report_system_theme() {
    const Theme now = system_theme();
    if (now == last_system_theme_) return;
    last_system_theme_ = now;
    if (host_) host_->system_theme_changed(now);
  }

  void report_theme() {
    const Theme now = theme();
    if (now == last_theme_) return;
    last_theme_ = now;
    if (!host_) return;
    std::vector<std::string> labels;
    for (auto* window : windows_) labels.push_back(window->label());
    for (const auto& label : labels) host_->theme_changed(label, now);
  }

  GtkWindowImpl* find(WebKitWebView* view) const {
    for (auto* window : windows_) {
      if (window->view() == view && !window->gone()) return window;
    }
    return nullptr;
  }

  static void on_theme_setting(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    if (self->writing_) return;
    self->report_theme();
    self->report_system_theme();
  }

  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    if (!self->host_) return;
    finish_request(request, self->host_->asset_request(webkit_uri_scheme_request_get_uri(request)));
  }

  static void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    GtkWindowImpl* window = self->find(webkit_uri_scheme_request_get_web_view(request));
    if (!window || !self->host_) {
      finish_request(request, ipc_error(json::Value(std::string(kOriginRefused)), 403));
      return;
    }
    HttpRequest http;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    http.method = method ? method : "GET";
    http.url = webkit_uri_scheme_request_get_uri(request);
    http.headers = request_headers(request);
    http.body = read_body(request, body_limit(http.headers));
    std::shared_ptr<WebKitURISchemeRequest> pending(
        static_cast<WebKitURISchemeRequest*>(g_object_ref(request)),
        [](WebKitURISchemeRequest* r) { g_object_unref(r); });
    self->host_->ipc_request(window->label(), window->url(), std::move(http),
                             [pending](HttpResponse response) { finish_request(pending.get(), response); });
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->product_name_.empty() ? "app" : self->product_name_.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkBackend::on_create_web_view), self);
  }

  // WebDriver asks for a browsing context: it gets the first window ("main" when there is one).
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    GtkWindowImpl* chosen = nullptr;
    for (auto* window : self->windows_) {
      if (window->gone()) continue;
      if (!chosen || window->label() == "main") chosen = window;
    }
    if (!chosen) return nullptr;
    chosen->put_on_screen_for_automation();
    return chosen->view();
  }

  WindowHost* host_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebsiteDataManager* data_manager_ = nullptr;
  std::vector<GtkWindowImpl*> windows_;
  std::optional<Theme> override_;
  gboolean saved_prefer_dark_ = FALSE;
  bool writing_ = false;
  Theme last_theme_ = Theme::kLight;
  Theme last_system_theme_ = Theme::kLight;
  GdkPixbuf* icon_ = nullptr;
  bool automation_ = false;
  // Read once from the environment the web processes start with.
  bool without_compositor_ = false;
  std::string product_name_;
};

GtkWindowImpl::GtkWindowImpl(GtkBackend* backend, const WindowConfig& config)
    : backend_(backend),
      label_(config.label),
      transparent_(config.transparent),
      maximizable_(config.maximizable),
      minimizable_(config.minimizable) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string init = page_init_script(label_, !backend->without_compositor());
  WebKitUserScript* script =
      webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  // A related view runs its page in the other view's web process (of the same web context).
  WebKitWebView* related = backend->view_of(config.shares_web_process_with);
  // (It takes the other view's automation too.)
  view_ = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                 "user-content-manager", content, "settings", settings, nullptr))
                  : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend->context(),
                                                 "user-content-manager", content, "settings", settings,
                                                 "is-controlled-by-automation", backend->automation() ? TRUE : FALSE,
                                                 nullptr));
  // Our own reference: the view outlives its window until this object is gone.
  g_object_ref_sink(view_);
  g_object_unref(content);
  g_object_unref(settings);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref(window_);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(std::lround(config.width)),
                              static_cast<int>(std::lround(config.height)));
  if (config.min_width || config.min_height) {
    (void)set_min_size(LogicalSize{config.min_width.value_or(0), config.min_height.value_or(0)});
  }
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_keep_above(window, config.always_on_top);
  keep_above_ = config.always_on_top;
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  if (GdkPixbuf* icon = backend->icon()) gtk_window_set_icon(window, icon);
  gtk_window_set_focus_on_map(window, config.focus);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  if (config.x && config.y) {
    gtk_window_move(window, static_cast<int>(std::lround(*config.x)), static_cast<int>(std::lround(*config.y)));
  } else if (config.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  content_ = window_;
  if (config.title_bar == TitleBar::kOverlay) {
    install_overlaid_title_bar(config);
    content_ = overlay_;
  }
  // The page draws offscreen, at the window's size, until the window is first shown.
  gtk_widget_show(GTK_WIDGET(view_));
  parking_ = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(parking_), static_cast<int>(std::lround(config.width)),
                              static_cast<int>(std::lround(config.height)));
  gtk_container_add(GTK_CONTAINER(parking_), GTK_WIDGET(view_));
  gtk_widget_show(parking_);

  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWindowImpl::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkWindowImpl::on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWindowImpl::on_configure), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(&GtkWindowImpl::on_map_event), this);
  g_signal_connect(window_, "realize", G_CALLBACK(&GtkWindowImpl::on_realize), this);
  g_signal_connect(window_, "show", G_CALLBACK(&GtkWindowImpl::on_show), this);
  g_signal_connect(window_, "hide", G_CALLBACK(&GtkWindowImpl::on_hide), this);
  g_signal_connect(window_, "draw", G_CALLBACK(&GtkWindowImpl::on_draw), this);
  g_signal_connect_after(window_, "draw", G_CALLBACK(&GtkWindowImpl::on_drawn), this);
  g_signal_connect_after(window_, "size-allocate", G_CALLBACK(&GtkWindowImpl::on_size_allocate), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWindowImpl::on_window_state), this);
  g_signal_connect(gtk_widget_get_screen(window_), "composited-changed", G_CALLBACK(&GtkWindowImpl::on_composited_changed),
                   this);
  // Before the window hands the key to the focused webview: the application menu's accelerators.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkWindowImpl::on_key_press), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowImpl::on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindowImpl::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkWindowImpl::on_create), this);
  g_signal_connect(view_, "close", G_CALLBACK(&GtkWindowImpl::on_view_close), this);
  // Only observers listen here: WebKit's own handling of drags and drops goes on as it is.
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkWindowImpl::on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkWindowImpl::on_drag_data_received), this);
  // Only observers listen here; WebKit's own handling of a dead web process is left as it is.
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkWindowImpl::on_web_process_terminated),
                   this);

  if (config.maximized) gtk_window_maximize(window);
  awaiting_commit_ = true;
  webkit_web_view_load_uri(view_, resolve_url(config.url).c_str());
  if (config.visible) (void)first_show(config.focus ? FirstShow::kFocus : FirstShow::kShow);
}

GtkWindowImpl::~GtkWindowImpl() {
  backend_->forget(this);
  forget_drag();
  stop_waiting_for_frames();
  if (parking_) gtk_widget_destroy(parking_);
  if (fade_tick_ && !destroyed_) gtk_widget_remove_tick_callback(window_, fade_tick_);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(window_), this);
  if (!destroyed_) gtk_widget_destroy(window_);
  g_object_unref(view_);
  g_object_unref(window_);
}

Result<Theme> GtkWindowImpl::theme() const {
  if (destroyed_) return destroyed_error();
  return backend_->theme();
}

void GtkWindowImpl::request_close() {
  if (destroyed_) return;
  WindowHost* host = backend_->host();
  if (!host || host->close_requested(label_)) {
    if (!destroyed_) gtk_widget_destroy(window_);
  }
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->request_close();
  return TRUE;
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (self->destroyed_) return;
  self->destroyed_ = true;
  if (WindowHost* host = self->backend_->host()) host->destroyed(self->label_);
}

void GtkWindowImpl::on_show(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (WindowHost* host = self->backend_->host(); host && !self->destroyed_) host->visibility_changed(self->label_, true);
}

void GtkWindowImpl::on_hide(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (WindowHost* host = self->backend_->host(); host && !self->destroyed_) host->visibility_changed(self->label_, false);
}

gboolean GtkWindowImpl::on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->backdrop_.visible && !self->titlebar_) return FALSE;
  // Clear first: on a window with an alpha channel whatever the panel does not cover stays clear.
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  if (!self->backdrop_.visible) return FALSE;
  self->panel_path(cr);
  const Rgba& fill = self->backdrop_.fill;
  cairo_set_source_rgba(cr, fill.r / 255.0, fill.g / 255.0, fill.b / 255.0, fill.a / 255.0);
  cairo_fill(cr);
  return FALSE;
}

// After the page has drawn, where the engine paints without its compositor: the panel again,
// behind what the page drew, where the page is. Such a page is copied into the window, clear
// pixels and all, where a composited page is laid over it: the page's own rounded corners below
// the title bar would otherwise cut holes into the panel.
gboolean GtkWindowImpl::on_drawn(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->backdrop_.visible || !self->view_ || !self->backend_->without_compositor()) return FALSE;
  GtkWidget* view = GTK_WIDGET(self->view_);
  int x = 0, y = 0;
  if (!gtk_widget_translate_coordinates(view, self->window_, 0, 0, &x, &y)) return FALSE;
  cairo_save(cr);
  cairo_rectangle(cr, x, y, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view));
  cairo_clip(cr);
  self->panel_path(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OVER);
  const Rgba& fill = self->backdrop_.fill;
  cairo_set_source_rgba(cr, fill.r / 255.0, fill.g / 255.0, fill.b / 255.0, fill.a / 255.0);
  cairo_fill(cr);
  cairo_restore(cr);
  return FALSE;
}

// The rounded panel as the current path.
void GtkWindowImpl::panel_path(cairo_t* cr) const {
  const GdkRectangle area = panel_area();
  const double r = std::min({backdrop_.corner_radius, area.width / 2.0, area.height / 2.0});
  const double x = area.x, y = area.y, w = area.width, h = area.height;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

gboolean GtkWindowImpl::on_fade_tick(GtkWidget* widget, GdkFrameClock* clock, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  const gint64 now = gdk_frame_clock_get_frame_time(clock);
  if (self->fade_start_us_ < 0) self->fade_start_us_ = now;
  const double t = static_cast<double>(now - self->fade_start_us_) / static_cast<double>(self->fade_duration_us_);
  if (t >= 1) {
    gtk_widget_set_opacity(widget, self->fade_to_);
    self->fade_tick_ = 0;
    return G_SOURCE_REMOVE;
  }
  const double progress = ease(self->fade_easing_, t);
  gtk_widget_set_opacity(widget, self->fade_from_ + (self->fade_to_ - self->fade_from_) * progress);
  return G_SOURCE_CONTINUE;
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (WindowHost* host = self->backend_->host()) host->focus_changed(self->label_, true);
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (WindowHost* host = self->backend_->host()) host->focus_changed(self->label_, false);
  return FALSE;
}

gboolean GtkWindowImpl::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  WindowHost* host = self->backend_->host();
  if (!host) return FALSE;
  KeyPress key;
  if (event->state & GDK_SHIFT_MASK) key.modifiers |= 1;
  if (event->state & GDK_CONTROL_MASK) key.modifiers |= 2;
  if (event->state & GDK_MOD1_MASK) key.modifiers |= 4;
  if (event->state & (GDK_SUPER_MASK | GDK_META_MASK)) key.modifiers |= 8;
  key.keysym = gdk_keyval_to_lower(event->keyval);
  return host->key_pressed(self->label_, key) ? TRUE : FALSE;
}

void GtkWindowImpl::on_realize(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->maximizable_ || !self->minimizable_) self->apply_functions();
  self->update_shape();
}

gboolean GtkWindowImpl::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  WindowHost* host = self->backend_->host();
  if (!host) return FALSE;
  const int scale = gtk_widget_get_scale_factor(widget);
  const PhysicalPosition position{event->x * scale, event->y * scale};
  const PhysicalSize size{static_cast<std::uint32_t>(event->width * scale),
                          static_cast<std::uint32_t>(event->height * scale)};
  const std::string label = self->label_;
  const bool moved = position != self->last_position_;
  const bool resized = size != self->last_size_;
  self->last_position_ = position;
  self->last_size_ = size;
  self->note_place(true);
  if (moved) host->moved(label, position);
  if (resized) host->resized(label, size);
  return FALSE;
}

void GtkWindowImpl::note_place(bool carry) {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk || !gtk_widget_get_mapped(window_) || !x11::viewable(gdk)) return;
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  const auto before = std::exchange(configured_at_, std::pair{x, y});
  if (carry && before && *before != *configured_at_) {
    backend_->carry_children(label_, x - before->first, y - before->second);
  }
}

gboolean GtkWindowImpl::on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->note_place(false);
  return FALSE;
}

void GtkWindowImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) {
    self->awaiting_commit_ = false;
    if (self->frame_bound_ && !self->frame_wait_) self->wait_for_frames();
  }
  WindowHost* host = self->backend_->host();
  if (!host) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED) host->page_load(self->label_, {uri ? uri : "", PageLoadPhase::kStarted});
  if (event == WEBKIT_LOAD_FINISHED) host->page_load(self->label_, {uri ? uri : "", PageLoadPhase::kFinished});
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (decide_navigation(uri ? uri : "") == Navigation::kAllow) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* GtkWindowImpl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void GtkWindowImpl::on_view_close(WebKitWebView*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->request_close();
}

namespace {

// Whether a drag comes from another program and offers addresses.
bool foreign_uri_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list) return true;
  }
  return false;
}

}  // namespace

void GtkWindowImpl::follow_drag(GdkDragContext* context) {
  if (drag_ == context) return;
  forget_drag();
  drag_ = GDK_DRAG_CONTEXT(g_object_ref(context));
}

void GtkWindowImpl::forget_drag() {
  if (drag_) g_object_unref(drag_);
  drag_ = nullptr;
  drag_uris_.reset();
  drop_point_.reset();
  drop_reported_ = false;
}

gboolean GtkWindowImpl::on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (self->destroyed_ || !foreign_uri_drag(context)) return FALSE;
  self->follow_drag(context);
  // The page lays itself out in CSS pixels, the widget's at the page's zoom.
  const double zoom = webkit_web_view_get_zoom_level(self->view_);
  const double scale = zoom > 0 ? zoom : 1;
  self->drop_point_ = std::pair{x / scale, y / scale};
  self->report_drop();
  return FALSE;
}

void GtkWindowImpl::on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                          guint, guint, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (self->destroyed_ || selection == nullptr || !foreign_uri_drag(context)) return;
  if (gtk_selection_data_get_target(selection) != gdk_atom_intern_static_string("text/uri-list")) return;
  const gint length = gtk_selection_data_get_length(selection);
  const guchar* bytes = gtk_selection_data_get_data(selection);
  self->follow_drag(context);
  self->drag_uris_ = length > 0 && bytes ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))
                                         : std::string();
  self->report_drop();
}

void GtkWindowImpl::report_drop() {
  if (!drag_uris_ || !drop_point_ || drop_reported_) return;
  // The drag stays followed once reported: the engine may fetch its data once more.
  drop_reported_ = true;
  FileDrop drop = files_of_uri_list(*drag_uris_);
  drop.x = drop_point_->first;
  drop.y = drop_point_->second;
  // A copy: an observer may add another while the list is walked.
  const std::vector<FileDropObserver> observers = file_drop_observers_;
  for (const FileDropObserver& observer : observers) observer(drop);
}

void GtkWindowImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                              gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (self->destroyed_) return;
  WebProcessTermination termination = WebProcessTermination::kCrashed;
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: termination = WebProcessTermination::kCrashed; break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: termination = WebProcessTermination::kExceededMemoryLimit; break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: termination = WebProcessTermination::kTerminatedByApi; break;
  }
  // A copy: an observer may add another while the list is walked.
  const std::vector<WebProcessObserver> observers = self->web_process_observers_;
  for (const WebProcessObserver& observer : observers) observer(termination);
}

}  // namespace

std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<GtkBackend>(); }

std::string web_engine_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace kestro::framework
