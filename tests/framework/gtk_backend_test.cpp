// The GTK backend with a real X server (Xvfb) and WebKit: window operations and the app scheme
// as a page sees it. Run by ctest as framework.gtk under run-with-display.
#include <glib.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "framework/app.h"
#include "framework/main_thread.h"

namespace kestro::framework {
namespace {

constexpr unsigned kDeadlineMs = 15000;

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
  auto self = app.shared_from_this();
  const guint timer = g_timeout_add(kDeadlineMs, [](gpointer data) -> gboolean {
    ADD_FAILURE() << "the application did not finish in time";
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
                   EXPECT_EQ(*window->inner_size(), (PhysicalSize{640, 480}));
                   EXPECT_TRUE(window->set_keep_above(true).ok());
                   EXPECT_TRUE(window->set_background_color(Rgba{30, 30, 30, 255}).ok());
                   EXPECT_TRUE(window->set_min_size(LogicalSize{600, 400}).ok());
                   EXPECT_TRUE(window->hide().ok());
                   EXPECT_FALSE(*window->is_visible());

                   const Theme system = app.theme();
                   const Theme other = system == Theme::kDark ? Theme::kLight : Theme::kDark;
                   app.set_theme(other);
                   EXPECT_EQ(app.theme(), other);
                   EXPECT_EQ(*window->theme(), other);
                   app.set_theme(std::nullopt);
                   EXPECT_EQ(app.theme(), system);

                   EXPECT_TRUE(window->destroy().ok());
                   EXPECT_EQ(window->show().error(), kWindowDestroyed);
                   return {};
                 })
                 .build();
  ASSERT_TRUE(app.ok()) << app.error();
  // The only window is destroyed in setup, so the application exits by itself.
  EXPECT_EQ(run_with_deadline(**app), 0);
  EXPECT_EQ(themes.size(), 2u);
}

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
  Json report;
  auto app = AppBuilder(config_with(assets))
                 .invoke_handler([&](Invocation& call) {
                   if (call.command() != "report") return false;
                   report = call.args();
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
  const Json& found = report["results"][0];
  EXPECT_EQ(found["status"], 200);
  EXPECT_EQ(found["type"], "application/json");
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
                   if (load.phase != PageLoadPhase::kFinished || ++finished_loads != 1) return;
                   // Once the page is shown, its web process is ended from outside the page.
                   g_idle_add_full(
                       G_PRIORITY_DEFAULT,
                       [](gpointer view) -> gboolean {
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
                   return window->observe_web_process([&terminations, &app](WebProcessTermination reason) {
                     terminations.push_back(reason);
                     app.exit(0);
                   });
                 })
                 .build();
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_EQ(run_with_deadline(**app), 0);
  EXPECT_EQ(terminations, std::vector<WebProcessTermination>{WebProcessTermination::kTerminatedByApi});
}

}  // namespace
}  // namespace kestro::framework
