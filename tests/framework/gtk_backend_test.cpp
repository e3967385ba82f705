// The GTK backend with a real X server (Xvfb) and WebKit: window operations, the window icon, the
// desktop's theme and the app scheme as a page sees it. Run by ctest as framework.gtk under
// run-with-display.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <regex>
#include <utility>

#include "framework/app.h"
#include "framework/image.h"
#include "framework/main_thread.h"

namespace kestro::framework {
namespace {

// A hang guard: every wait under it ends as soon as the page or the window did what the test
// waits for. Starting WebKit's processes and loading a page takes seconds on a loaded machine.
constexpr unsigned kDeadlineMs = 60'000;

AppConfig config_with(std::shared_ptr<const AssetProvider> assets) {
  AppConfig config;
  config.product_name = "Kestro";
  config.version = "0.3.26";
  config.identifier = "app.kestro.gtk-test";
  config.assets = std::move(assets);
  config.csp = {{"default-src", "'self'"}, {"connect-src", "'self' ipc:"}, {"object-src", "'none'"}};
  return config;
}

// Runs the application until it exits, failing the test when it does not within the deadline.
int run_with_deadline(App& app) {
  // The timer gets a raw pointer, so this reference keeps the application alive for as long as the
  // loop runs.
  auto self = app.shared_from_this();
  const guint timer = g_timeout_add(kDeadlineMs, [](gpointer data) -> gboolean {
    ADD_FAILURE() << "the application did not finish in time";
    // The code 99 makes the callers' comparison with 0 fail as well, and ending the loop lets the
    // remaining tests run.
    static_cast<App*>(data)->exit(99);
    return G_SOURCE_REMOVE;
  }, self.get());
  const int code = app.run();
  g_source_remove(timer);
  return code;
}

TEST(GtkBackend, WindowOperationsActOnARealWindow) {
  std::vector<Theme> themes;
  auto app = AppBuilder(config_with(std::make_shared<MemoryAssets>()))
                 .on_window_event([&](Window&, WindowEvent& event) {
                   if (event.kind == WindowEventKind::kThemeChanged) themes.push_back(event.theme);
                 })
                 .setup([](App& app) -> Status {
                   WindowConfig config;
                   config.label = "main";
                   config.title = "Kestro";
                   config.visible = false;
                   config.width = 640;
                   config.height = 480;
                   auto window = KESTRO_TRY(app.create_window(config));
                   EXPECT_FALSE(*window->is_visible());
                   EXPECT_TRUE(window->show().ok());
                   EXPECT_TRUE(*window->is_visible());
                   EXPECT_FALSE(*window->is_minimized());
                   EXPECT_EQ(*window->title(), "Kestro");
                   EXPECT_TRUE(window->set_title("Kestro Settings").ok());
                   EXPECT_EQ(*window->title(), "Kestro Settings");
                   EXPECT_EQ(*window->scale_factor(), 1.0);
                   // The configured size can be compared with physical pixels directly because the
                   // scale was just found to be 1.
                   EXPECT_EQ(*window->inner_size(), (PhysicalSize{640, 480}));
                   EXPECT_TRUE(window->set_keep_above(true).ok());
                   EXPECT_TRUE(window->set_background_color(Rgba{30, 30, 30, 255}).ok());
                   EXPECT_TRUE(window->set_min_size(LogicalSize{600, 400}).ok());
                   EXPECT_TRUE(window->hide().ok());
                   EXPECT_FALSE(*window->is_visible());

                   const Theme system = app.theme();
                   // The opposite of the desktop's theme is chosen so that the override is a real
                   // change on a light and on a dark desktop alike.
                   const Theme other = system == Theme::kDark ? Theme::kLight : Theme::kDark;
                   app.set_theme(other);
                   EXPECT_EQ(app.theme(), other);
                   EXPECT_EQ(*window->theme(), other);
                   app.set_theme(std::nullopt);
                   EXPECT_EQ(app.theme(), system);

                   EXPECT_TRUE(window->destroy().ok());
                   // The handle outlives the native window: a call on it after destroy() must
                   // return the error and not touch the toolkit.
                   EXPECT_EQ(window->show().error(), kWindowDestroyed);
                   return {};
                 })
                 .build();
  ASSERT_TRUE(app.ok()) << app.error();
  // The only window is destroyed in setup, so the application exits by itself.
  EXPECT_EQ(run_with_deadline(**app), 0);
  // One event for the override and one for its removal; setting the title, size or colour adds
  // none.
  EXPECT_EQ(themes.size(), 2u);
}

// The page does the probing: check.js fetches one path that exists and one that does not, then
// posts status, headers and body of both to the report command, whose handler keeps them and ends
// the application. The checks follow after the loop. If the script never reports, the deadline
// ends the run and report stays null, which the is_object() assertion catches.
TEST(GtkBackend, PagesSeeContentTypesThePolicyAnd404s) {
  auto assets = std::make_shared<MemoryAssets>();
  assets->put("/index.html", "<!doctype html><meta charset=\"utf-8\"><script src=\"/check.js\"></script>");
  assets->put("/data.json", "{\"ok\":true}");
  assets->put("/check.js", R"JS(
    async function probe(path) {
      const r = await fetch(path);
      return { status: r.status, type: r.headers.get("content-type"),
               csp: r.headers.get("content-security-policy"), body: await r.text() };
    }
    Promise.all([probe("/data.json"), probe("/missing.js")]).then((results) =>
      fetch("ipc://localhost/report", { method: "POST", headers: { "Content-Type": "application/json" },
                                        body: JSON.stringify({ results, label: window.__KESTRO__.label }) }));
  )JS");
  json::Value report;
  auto app = AppBuilder(config_with(assets))
                 .invoke_handler([&](Invocation& call) {
                   // False tells the framework that this handler did not take the command.
                   if (call.command() != "report") return false;
                   report = call.args();
                   // The call is answered before the exit is requested, so the page's request is
                   // not left open.
                   call.reply().resolve(nullptr);
                   call.app().exit(0);
                   return true;
                 })
                 .setup([](App& app) -> Status {
                   WindowConfig config;
                   config.label = "probe";
                   config.url = "index.html";
                   (void)KESTRO_TRY(app.create_window(config));
                   return {};
                 })
                 .build();
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_EQ(run_with_deadline(**app), 0);
  ASSERT_TRUE(report.is_object()) << report.dump();
  EXPECT_EQ(report["label"], "probe");
  const json::Value& found = report["results"][0];
  EXPECT_EQ(found["status"], 200);
  EXPECT_EQ(found["type"], "application/json");
  // The directives are expected in alphabetical order, not in the order config_with lists them.
  EXPECT_EQ(found["csp"], "connect-src 'self' ipc:; default-src 'self'; object-src 'none'");
  EXPECT_EQ(found["body"], "{\"ok\":true}");
  EXPECT_EQ(report["results"][1]["status"], 404);
}

TEST(GtkBackend, ObserversHearAWebProcessEndedThroughTheApi) {
  auto assets = std::make_shared<MemoryAssets>();
  assets->put("/index.html", "<!doctype html><meta charset=\"utf-8\"><p>page</p>");
  std::vector<WebProcessTermination> terminations;
  int finished_loads = 0;
  auto app = AppBuilder(config_with(assets))
                 .on_page_load([&](Window& window, const PageLoad& load) {
                   // The phase is tested first, so a started load is not counted. Only the first
                   // finished load goes on, which keeps a later one from ending a web process
                   // again.
                   if (load.phase != PageLoadPhase::kFinished || ++finished_loads != 1) return;
                   // Once the page is shown, its web process is ended from outside the page.
                   g_idle_add_full(
                       G_PRIORITY_DEFAULT,
                       [](gpointer view) -> gboolean {
                         // This runs from the main loop, after the load handler has returned. The
                         // reference taken with g_object_ref keeps the view alive until then, and
                         // g_object_unref gives it back when the source is removed.
                         webkit_web_view_terminate_web_process(static_cast<WebKitWebView*>(view));
                         return G_SOURCE_REMOVE;
                       },
                       g_object_ref(window.native_webview()), g_object_unref);
                 })
                 .setup([&](App& app) -> Status {
                   WindowConfig config;
                   config.label = "main";
                   config.url = "index.html";
                   config.visible = false;
                   auto window = KESTRO_TRY(app.create_window(config));
                   // The observer is the only way out of this run besides the deadline, since the
                   // window is never destroyed. Both captured references outlive it: the list
                   // belongs to the test and the application is the one running.
                   return window->observe_web_process([&terminations, &app](WebProcessTermination reason) {
                     terminations.push_back(reason);
                     app.exit(0);
                   });
                 })
                 .build();
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_EQ(run_with_deadline(**app), 0);
  // Comparing the whole list also checks that the termination is heard once, and that its reason
  // is the API call and not a crash.
  EXPECT_EQ(terminations, std::vector<WebProcessTermination>{WebProcessTermination::kTerminatedByApi});
}

WindowConfig hidden_window(std::string label) {
  WindowConfig config;
  config.label = std::move(label);
  config.visible = false;
  config.width = 320;
  config.height = 240;
  return config;
}

// A square of one colour, as PNG bytes.
std::string square_png(std::uint32_t side, Rgba colour) {
  std::vector<std::uint8_t> rgba;
  // Four bytes per pixel in RGBA order: a side of 16 gives 256 pixels and 1024 bytes.
  for (std::uint32_t i = 0; i < side * side; ++i) rgba.insert(rgba.end(), {colour.r, colour.g, colour.b, colour.a});
  return *encode_png(rgba, side, side);
}

// "<width>x<height> rgba(r,g,b,a)" with the first pixel, "no icon", or what the pixels are
// when they are not 8-bit RGBA.
std::string describe_icon(GdkPixbuf* icon) {
  if (!icon) return "no icon";
  std::string size = std::to_string(gdk_pixbuf_get_width(icon)) + "x" + std::to_string(gdk_pixbuf_get_height(icon));
  // Other layouts return before the pixel is read, because in a three-channel image p[3] would be
  // the next pixel's red and not an alpha value.
  if (gdk_pixbuf_get_n_channels(icon) != 4 || gdk_pixbuf_get_bits_per_sample(icon) != 8) {
    return size + " with " + std::to_string(gdk_pixbuf_get_n_channels(icon)) + " channels";
  }
  const guint8* p = gdk_pixbuf_read_pixels(icon);
  return size + " rgba(" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," +
         std::to_string(p[3]) + ")";
}

// The pixbuf is borrowed from the window, so callers must not unref it. A null result means that
// no icon is set.
GdkPixbuf* icon_of(Window& window) { return gtk_window_get_icon(GTK_WINDOW(window.native_window())); }

TEST(GtkBackend, TaskbarHintsAndTheWindowIconReachTheWindows) {
  auto app = AppBuilder(config_with(std::make_shared<MemoryAssets>()))
                 .setup([](App& app) -> Status {
                   auto main = KESTRO_TRY(app.create_window(hidden_window("main")));
                   auto* gtk = GTK_WINDOW(main->native_window());
                   // True comes first because false is GTK's default: starting with false would
                   // pass even if the call did nothing.
                   for (bool skip : {true, false}) {
                     EXPECT_TRUE(main->set_skip_taskbar(skip).ok());
                     EXPECT_EQ(gtk_window_get_skip_taskbar_hint(gtk), skip);
                     EXPECT_EQ(gtk_window_get_skip_pager_hint(gtk), skip);
                   }

                   // The alpha of 200 is deliberately not opaque, so an icon that lost its alpha
                   // channel on the way would be noticed.
                   EXPECT_TRUE(app.set_window_icon(square_png(16, Rgba{230, 120, 20, 200})).ok());
                   const std::string orange = "16x16 rgba(230,120,20,200)";
                   EXPECT_EQ(describe_icon(icon_of(*main)), orange);
                   GList* defaults = gtk_window_get_default_icon_list();
                   EXPECT_EQ(g_list_length(defaults), 1u);
                   // EXPECT_EQ does not stop the test, so an empty list has to be kept from being
                   // dereferenced here.
                   if (defaults) {
                     EXPECT_EQ(describe_icon(GDK_PIXBUF(defaults->data)), orange);
                   }
                   // Only the list cells belong to the caller; the pixbufs in it stay GTK's and
                   // are not unreferenced.
                   g_list_free(defaults);

                   // Created after the icon was set, this window shows that the icon also reaches
                   // windows made later, not just those already open.
                   auto later = KESTRO_TRY(app.create_window(hidden_window("later")));
                   EXPECT_EQ(describe_icon(icon_of(*later)), orange);

                   GdkPixbuf* before = icon_of(*main);
                   // The bytes begin with a proper PNG signature, so checking the signature alone
                   // would accept them; the image has to be decoded to be refused.
                   const Status refused = app.set_window_icon("\x89PNG\r\n\x1a\n but nothing after");
                   EXPECT_EQ(refused.ok() ? "" : refused.error(), kNotPng);
                   // Pointers are compared, not pixels: a refused image must leave the very same
                   // pixbuf in place.
                   EXPECT_EQ(icon_of(*main), before);

                   // Size and colour both differ from the first icon, so an old icon left on
                   // either window cannot pass for the new one.
                   EXPECT_TRUE(app.set_window_icon(square_png(24, Rgba{20, 60, 200, 255})).ok());
                   const std::string blue = "24x24 rgba(20,60,200,255)";
                   EXPECT_EQ(describe_icon(icon_of(*main)), blue);
                   EXPECT_EQ(describe_icon(icon_of(*later)), blue);

                   // Both windows have to go, because the application exits by itself only when
                   // none is left.
                   EXPECT_TRUE(main->destroy().ok());
                   EXPECT_TRUE(later->destroy().ok());
                   return {};
                 })
                 .build();
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_EQ(run_with_deadline(**app), 0);
}

// The desktop speaks through the GTK settings: its theme's name and the dark preference. The
// application's own override writes the dark preference too, and must not count as the desktop.
TEST(GtkBackend, SystemThemeObserversHearTheDesktopSettingsAndNotTheOverride) {
  // One change to the desktop or the override, with everything the observer must have heard since
  // the start of the test, not just what this step adds.
  struct Step {
    const char* what;
    std::function<void(App&, GtkSettings*)> change;
    std::vector<Theme> heard_after;
  };
  auto theme_name = [](const char* name) {
    // Only the pointer is captured, which suffices because the names passed in are string
    // literals. The trailing nullptr ends the property list that g_object_set reads.
    return [name](App&, GtkSettings* settings) { g_object_set(settings, "gtk-theme-name", name, nullptr); };
  };
  auto prefer_dark = [](gboolean dark) {
    return [dark](App&, GtkSettings* settings) {
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    };
  };
  using enum Theme;
  auto override_with = [](std::optional<Theme> theme) {
    return [theme](App& app, GtkSettings*) { app.set_theme(theme); };
  };
  // A step that should be silent repeats the list before it. HighContrast to Adwaita adds nothing,
  // as both are light, and neither do the overrides. Adwaita-dark under the light override does
  // add kDark, because the observer follows the desktop and not what the application shows.
  const std::vector<Step> steps = {
      {"a dark theme", theme_name("Adwaita-dark"), {kDark}},
      {"a light theme", theme_name("HighContrast"), {kDark, kLight}},
      {"another light theme", theme_name("Adwaita"), {kDark, kLight}},
      {"a dark override", override_with(kDark), {kDark, kLight}},
      {"a light override", override_with(kLight), {kDark, kLight}},
      {"a dark theme under the light override", theme_name("Adwaita-dark"), {kDark, kLight, kDark}},
      {"the override gone", override_with(std::nullopt), {kDark, kLight, kDark}},
      {"a light theme again", theme_name("Adwaita"), {kDark, kLight, kDark, kLight}},
      {"the dark preference", prefer_dark(TRUE), {kDark, kLight, kDark, kLight, kDark}},
      {"the light preference", prefer_dark(FALSE), {kDark, kLight, kDark, kLight, kDark, kLight}},
  };

  std::vector<Theme> heard;
  // Index of the step to apply next, so while advance runs, steps[next - 1] is the one whose
  // effect is due for checking.
  std::size_t next = 0;
  // Declared outside setup because the function posts itself again and must stay alive until the
  // loop has ended.
  std::function<void()> advance;
  auto app = AppBuilder(config_with(std::make_shared<MemoryAssets>()))
                 .setup([&](App& app) -> Status {
                   EXPECT_EQ(app.theme(), kLight) << "the display's desktop is expected light";
                   (void)KESTRO_TRY(app.create_window(hidden_window("main")));
                   app.observe_system_theme([&](Theme theme) { heard.push_back(theme); });
                   advance = [&] {
                     // Each call checks the previous step and then applies the next. With ten
                     // steps it runs eleven times: the first call has nothing to check, and the
                     // last only checks the tenth step and exits.
                     if (next > 0) {
                       EXPECT_EQ(heard, steps[next - 1].heard_after) << "after " << steps[next - 1].what;
                     }
                     if (next == steps.size()) return app.exit(0);
                     // The index moves on before the change is made, so the next call checks this
                     // step.
                     steps[next++].change(app, gtk_settings_get_default());
                     // Queued behind the observers' call that the change has queued, if any.
                     (void)app.post_to_main(advance);
                   };
                   return app.post_to_main(advance);
                 })
                 .build();
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_EQ(run_with_deadline(**app), 0);
  // Guards against a run that ended early, in which the steps not reached would have gone
  // unchecked.
  EXPECT_EQ(next, steps.size());
}

// A theme forced through GTK_THEME is what GTK and the pages draw with: its dark variant is the
// desktop's dark, whatever the settings name.
TEST(GtkBackend, AThemeForcedThroughTheEnvironmentCounts) {
  struct Case {
    const char* forced;
    Theme expected;
  };
  using enum Theme;
  for (const Case& c : {Case{"Adwaita:dark", kDark}, Case{"Adwaita-dark", kDark}, Case{"Adwaita", kLight},
                        Case{"", kLight}}) {
    SCOPED_TRACE(c.forced);
    // Set before the application is built, so that the backend finds the variable when it works
    // out the theme.
    g_setenv("GTK_THEME", c.forced, TRUE);
    std::optional<Theme> seen;
    auto app = AppBuilder(config_with(std::make_shared<MemoryAssets>()))
                   .setup([&](App& app) -> Status {
                     seen = app.theme();
                     // No window is created whose closing would end the application, so the exit
                     // is posted to the loop.
                     return app.post_to_main([&app] { app.exit(0); });
                   })
                   .build();
    // A failed build gives -1 here instead of an assertion, so that the variable is unset before
    // any ASSERT can leave the test and pass the forced theme on to later ones.
    const int status = app.ok() ? run_with_deadline(**app) : -1;
    g_unsetenv("GTK_THEME");
    ASSERT_TRUE(app.ok()) << app.error();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen, c.expected);
  }
}

// Runs the main loop until `done` holds; false when the deadline passes first.
bool spin_until(const std::function<bool()>& done) {
  // The monotonic clock counts microseconds: 60,000 ms times 1000 is 60 seconds, and a change of
  // the wall clock does not move the deadline.
  const gint64 deadline = g_get_monotonic_time() + gint64{kDeadlineMs} * 1000;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    // The pause of one millisecond comes only when nothing was ready, so the wait neither burns a
    // processor nor delays events that are pending.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Where the X server has the window now (its frame's corner under a window manager).
PhysicalPosition on_screen(Window& window) {
  // This asks GTK directly and bypasses the framework's outer_position(), so the test can hold one
  // against the other.
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window.native_window()), &x, &y);
  return {x, y};
}

// Also run by ctest under a window manager (framework.gtk.window_manager), which places the frame.
TEST(GtkBackend, AWindowShownAgainIsWhereItWasHiddenAndReportsEveryChangeOfVisibility) {
  std::vector<bool> visibility;
  auto app = AppBuilder(config_with(std::make_shared<MemoryAssets>()))
                 .on_window_event([&](Window&, WindowEvent& event) {
                   if (event.kind == WindowEventKind::kVisibilityChanged) visibility.push_back(event.visible);
                 })
                 .setup([](App& app) -> Status {
                   // Made centred, as the workspace is, then placed as a restart places it.
                   WindowConfig config = hidden_window("main");
                   config.center = true;
                   auto window = KESTRO_TRY(app.create_window(config));
                   // The map-event handler writes to this local through a pointer. That holds
                   // because the window is destroyed before setup returns, so no event can reach
                   // the handler later.
                   int maps = 0;
                   g_signal_connect_swapped(window->native_window(), "map-event", G_CALLBACK(+[](int* count) {
                                              ++*count;
                                              return FALSE;
                                            }),
                                            &maps);
                   // Shows the window and waits until the X server has mapped it.
                   auto show = [&](auto&& shown_by) {
                     // The count is read before showing, so that only a map caused by this call
                     // ends the wait, not one from an earlier round.
                     const int before = maps;
                     EXPECT_TRUE(shown_by().ok());
                     EXPECT_TRUE(spin_until([&] { return maps > before; })) << "the window is mapped";
                   };
                   const PhysicalPosition placed{300, 200};
                   // Placed before the first show, so the position must win over the centring in
                   // the configuration.
                   EXPECT_TRUE(window->set_position(placed).ok());
                   show([&] { return window->show(); });
                   // The first placement is waited for, since a window manager may still move the
                   // frame after the map.
                   EXPECT_TRUE(spin_until([&] { return on_screen(*window) == placed; })) << on_screen(*window).x;

                   // Hidden: it still reports where it was; shown again (or presented), it is there.
                   for (auto shown_by : {+[](Window& w) { return w.show(); }, +[](Window& w) { return w.focus(); }}) {
                     EXPECT_TRUE(window->hide().ok());
                     EXPECT_EQ(*window->outer_position(), placed);
                     show([&] { return shown_by(*window); });
                     // Read once and without waiting, unlike after the first show: a window shown
                     // again has to be in place as soon as it is mapped, and a later jump back
                     // would not count.
                     const PhysicalPosition at = on_screen(*window);
                     EXPECT_EQ(at, placed) << at.x << "," << at.y;
                     EXPECT_EQ(*window->outer_position(), placed);
                   }

                   // A place given while hidden wins over the one it was hidden at.
                   EXPECT_TRUE(window->hide().ok());
                   const PhysicalPosition moved{100, 120};
                   EXPECT_TRUE(window->set_position(moved).ok());
                   show([&] { return window->show(); });
                   EXPECT_TRUE(spin_until([&] { return on_screen(*window) == moved; })) << on_screen(*window).x;

                   EXPECT_TRUE(window->hide().ok());
                   EXPECT_TRUE(window->destroy().ok());
                   return {};
                 })
                 .build();
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_EQ(run_with_deadline(**app), 0);
  // Four shows and four hides in turn: the first show, a hide and a show in each of the two
  // rounds, a hide and a show around the move, and the last hide. Destroying the window while it
  // is hidden must add no ninth entry.
  EXPECT_EQ(visibility, (std::vector<bool>{true, false, true, false, true, false, true, false}));
}

struct Pixel {
  int r = 0, g = 0, b = 0;
  bool operator==(const Pixel&) const = default;
};

// What the X server shows at (x, y) of the root window.
Pixel screen_pixel(int x, int y) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  // Channels run from 0 to 255, so -1 marks a failed capture that cannot be taken for a colour on
  // the screen.
  if (!shot) return {-1, -1, -1};
  const guchar* p = gdk_pixbuf_get_pixels(shot);
  // Copied out before the unref, because p points into the capture's own memory.
  const Pixel pixel{p[0], p[1], p[2]};
  g_object_unref(shot);
  return pixel;
}

// What the screen shows at the centre of a window after each of its paints once it is mapped; the
// first that is not what was there at the map (the desktop: our windows have no background of
// their own) is what the window drew first.
struct FirstPaint {
  int x = 0, y = 0;
  Pixel desktop;
  std::optional<Pixel> drawn;

  static gboolean mapped(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<FirstPaint*>(data);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // The origin is in root window coordinates, as screen_pixel needs; half the size is added to
    // reach the centre. A 320x240 window with its origin at (100, 100) is sampled at (260, 220).
    gdk_window_get_origin(gdk, &self->x, &self->y);
    self->x += gdk_window_get_width(gdk) / 2;
    self->y += gdk_window_get_height(gdk) / 2;
    // Waits until the X server has handled the requests sent so far, so that the capture shows the
    // current screen.
    gdk_display_sync(gdk_display_get_default());
    self->desktop = screen_pixel(self->x, self->y);
    g_signal_connect(gtk_widget_get_frame_clock(widget), "after-paint", G_CALLBACK(&FirstPaint::painted), self);
    return FALSE;
  }
  static void painted(GdkFrameClock*, gpointer data) {
    auto* self = static_cast<FirstPaint*>(data);
    // Only the first differing paint is kept: later ones would hide a wrong first frame behind the
    // finished page.
    if (self->drawn) return;
    gdk_display_sync(gdk_display_get_default());
    // A paint that leaves the desktop's colour in place does not count as drawn. The page's colour
    // must therefore differ from the desktop's, or nothing would ever be recorded.
    if (const Pixel now = screen_pixel(self->x, self->y); now != self->desktop) self->drawn = now;
  }
};

// Also run by ctest under a window manager (framework.gtk.window_manager). The page presents its
// window as soon as it runs, as the application's pages do; whatever the window manager and however
// slowly the page's process draws, the first thing the window shows on the screen is its page.
TEST(GtkBackend, TheFirstMapOfAWindowShowsItsPageDrawn) {
  auto assets = std::make_shared<MemoryAssets>();
  assets->put("/index.html",
              "<!doctype html><meta charset=\"utf-8\"><link rel=\"stylesheet\" href=\"/page.css\">"
              "<p>page</p><script src=\"/present.js\"></script>");
  assets->put("/page.css", "body{margin:0;background:rgb(200,30,30)}p{margin:0;font-size:8px}");
  // The query string selects the command: index.html?focus makes location.search "?focus",
  // slice(1) drops the question mark, and the page calls present_focus.
  assets->put("/present.js",
              "fetch('ipc://localhost/present_' + location.search.slice(1), {method: 'POST', "
              "headers: {'Content-Type': 'application/json'}, body: '{}'});");
  // Has to match the body background in page.css. The small text without margins sits at the top,
  // away from the sampled centre.
  const Pixel page{200, 30, 30};
  for (const char* how : {"show", "focus", "show_without_focus"}) {
    SCOPED_TRACE(how);
    FirstPaint first;
    // The application's pointer is null until setup fills it in, because the timer's callback data
    // is fixed before the application exists.
    std::pair<App*, FirstPaint*> watch{nullptr, &first};
    GSource* poll = g_timeout_source_new(20);
    g_source_set_callback(poll, [](gpointer data) -> gboolean {
      auto& [app, first] = *static_cast<std::pair<App*, FirstPaint*>*>(data);
      if (app && first->drawn) app->exit(0);
      // The source keeps running until it is destroyed after the loop, so the exit is simply asked
      // for again if a tick comes before the loop ends.
      return G_SOURCE_CONTINUE;
    }, &watch, nullptr);
    auto app = AppBuilder(config_with(assets))
                   .invoke_handler([](Invocation& call) {
                     if (call.command().rfind("present_", 0) != 0) return false;
                     // Drops the eight characters of "present_", so present_show_without_focus
                     // leaves show_without_focus, the one case the choice below does not name.
                     const std::string kind = call.command().substr(8);
                     auto window = call.app().get_window("main");
                     const Status shown = kind == "focus"  ? window->focus()
                                          : kind == "show" ? window->show()
                                                           : window->show_without_focus();
                     call.reply().resolve(shown.ok());
                     return true;
                   })
                   .setup([&](App& app) -> Status {
                     WindowConfig config = hidden_window("main");
                     config.url = std::string("index.html?") + how;
                     config.x = 100;
                     config.y = 100;
                     auto window = KESTRO_TRY(app.create_window(config));
                     // Connected while the window is still hidden, so the first map cannot be
                     // missed; it is the page's own command that shows the window.
                     g_signal_connect(window->native_window(), "map-event", G_CALLBACK(&FirstPaint::mapped), &first);
                     watch.first = &app;
                     g_source_attach(poll, nullptr);
                     return {};
                   })
                   .build();
    ASSERT_TRUE(app.ok()) << app.error();
    EXPECT_EQ(run_with_deadline(**app), 0);
    // The callback points at watch and first, which end with this round, so the source has to
    // leave the main context here. The unref then drops the reference held since its creation.
    g_source_destroy(poll);
    g_source_unref(poll);
    ASSERT_TRUE(first.drawn.has_value());
    EXPECT_EQ(*first.drawn, page) << "the window first showed rgb(" << first.drawn->r << "," << first.drawn->g << ","
                                  << first.drawn->b << ")";
  }
}

TEST(WebEngine, VersionIsTheRunningWebKitsMajorMinorMicro) {
  const std::string version = web_engine_version();
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+)"))) << version;
  // Only the major number is compared: the macro comes from the headers at build time, while the
  // function reports the library that is running, whose minor and micro numbers may differ.
  EXPECT_EQ(version.substr(0, version.find('.')), std::to_string(WEBKIT_MAJOR_VERSION));
}

}  // namespace
}  // namespace kestro::framework
