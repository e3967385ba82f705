// IPC round trip, page -> native -> page, through a real WebKitGTK webview: an empty command and
// a command with a 1 MiB raw body, each awaited before the next is sent. Prints calls per second.
// Needs a display:  tests/framework/run-with-display build/bench/ipc_bench
#include <glib.h>

#include <cstdio>

#include "framework/app.h"

using namespace kestro::framework;

namespace {

// The script is a separate asset because the policy set in main(), default-src 'self', does not
// allow inline scripts.
constexpr const char* kPage = R"HTML(<!doctype html><meta charset="utf-8"><script src="/bench.js"></script>)HTML";

// The first two measure() calls warm up both paths and their times are discarded. Reading
// response.text() makes each timed call include the whole reply. The last call sends counts and
// milliseconds to the native handler, which prints them and ends the run.
constexpr const char* kScript = R"JS(
async function call(command, body, type) {
  const response = await fetch("ipc://localhost/" + command,
                               { method: "POST", headers: { "Content-Type": type }, body });
  return response.text();
}
async function measure(count, command, body, type) {
  const start = performance.now();
  for (let i = 0; i < count; i += 1) await call(command, body, type);
  return performance.now() - start;
}
(async () => {
  const big = new Uint8Array(1024 * 1024);
  for (let i = 0; i < big.length; i += 1) big[i] = i & 0xff;
  await measure(50, "empty", "{}", "application/json");
  await measure(5, "bytes", big, "application/octet-stream");
  const emptyCalls = 2000, bytesCalls = 100;
  const emptyMs = await measure(emptyCalls, "empty", "{}", "application/json");
  const bytesMs = await measure(bytesCalls, "bytes", big, "application/octet-stream");
  await call("report", JSON.stringify({ emptyCalls, emptyMs, bytesCalls, bytesMs }), "application/json");
})();
)JS";

}  // namespace

int main() {
  auto assets = std::make_shared<MemoryAssets>();
  assets->put("/index.html", kPage);
  assets->put("/bench.js", kScript);
  AppConfig config;
  config.product_name = "Kestro";
  config.version = "0.0.0";
  config.identifier = "app.kestro.bench";
  config.assets = assets;
  // The page's fetch() calls go to the ipc: scheme, which 'self' does not cover, so connect-src
  // has to name it.
  config.csp = {{"default-src", "'self'"}, {"connect-src", "ipc:"}};
  WindowConfig window;
  window.label = "main";
  window.visible = false;
  config.windows.push_back(window);

  // Returns true for a command it has answered and false for one it does not know. The comma
  // expressions resolve the reply first, then yield true.
  auto app = AppBuilder(config)
                 .invoke_handler([](Invocation& call) {
                   if (call.command() == "empty") return call.reply().resolve(nullptr), true;
                   // Only the body's size goes back, so the 1 MiB payload travels one way, from
                   // page to native.
                   if (call.command() == "bytes") return call.reply().resolve(call.body().size()), true;
                   if (call.command() != "report") return false;
                   const kestro::json::Value& r = call.args();
                   // The page reports milliseconds. For example, 2000 calls in 1000 ms give 1 s,
                   // 2000 calls/s and 1000 / 2000 = 0.5 ms per call.
                   const double empty_s = r["emptyMs"].get<double>() / 1000;
                   const double bytes_s = r["bytesMs"].get<double>() / 1000;
                   const double empty_rate = r["emptyCalls"].get<double>() / empty_s;
                   const double bytes_rate = r["bytesCalls"].get<double>() / bytes_s;
                   std::printf("ipc round trip, empty command:  %8.0f calls/s (%.3f ms per call)\n", empty_rate,
                               1000 / empty_rate);
                   // Each call carries exactly 1 MiB, so the same number serves as calls/s and as
                   // MiB/s.
                   std::printf("ipc round trip, 1 MiB raw body: %8.1f calls/s (%.1f MiB/s)\n", bytes_rate, bytes_rate);
                   call.reply().resolve(nullptr);
                   call.app().exit(0);
                   return true;
                 })
                 .build();
  if (!app.ok()) {
    std::fprintf(stderr, "ipc_bench: %s\n", app.error().c_str());
    return 1;
  }
  // A bound on the whole run, in case the page never reports.
  g_timeout_add_seconds(120, [](gpointer data) -> gboolean {
    std::fprintf(stderr, "ipc_bench: no result within 120 s\n");
    // The timer holds a plain pointer to the app, which stays valid because the local in main()
    // owns it while run() is going. The status 1 sets this outcome apart from the exit(0) after a
    // report.
    static_cast<App*>(data)->exit(1);
    return G_SOURCE_REMOVE;
  }, app->get());
  return (*app)->run();
}
