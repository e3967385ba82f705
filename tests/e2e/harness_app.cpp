// A small application on the framework for the end-to-end tests: the minimal page and a few
// commands that exercise each part of the protocol. `--automation` lets WebDriver drive it.
//
//   demo_echo   {text}                 -> {text}
//   demo_count  {onProgress, to}       -> channel messages 1..to, then "counted <to>"
//   demo_emit   {text}                 -> emits "demo-ping" {text} to every window, then null
//   demo_upload raw body, x-file-name  -> {size, sha256, name}
//   demo_calls                         -> how many demo commands ran before this one
//   demo_open_about                    -> opens the window "about" on the page's About view
//
// Built together with the application's configuration, the harness checks framework commands
// against the application's grant table instead of its own.
#include <openssl/sha.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "base/url/encoding.h"
#include "framework/app.h"
#include "src/names/version.h"
#include "tests/e2e/harness_assets.h"
#ifdef KESTRO_E2E_APP_GRANTS
#include "src/appconfig/window_permissions.h"
#endif

namespace {

using namespace kestro::framework;

// The page's files, plus pages of the harness's own under /harness/.
class HarnessAssets final : public AssetProvider {
 public:
  HarnessAssets() : embedded_(kestro::ui_harness::embedded_assets()) {
    // A sandboxed frame of the app page gets an opaque origin: its calls must be refused.
    extra_.put("/harness/frame.html",
               "<!doctype html><html><head><meta charset=\"UTF-8\">"
               "<script src=\"/harness/frame.js\"></script></head><body>frame</body></html>");
    extra_.put("/harness/frame.js",
               "parent.postMessage('loaded','*');"
               "fetch('ipc://localhost/demo_echo',{method:'POST',headers:{'Content-Type':'application/json'},"
               "body:JSON.stringify({text:'from a frame'})})"
               ".then(function(r){return r.text().then(function(t){parent.postMessage('answered '+r.status+' '+t,'*');});})"
               ".catch(function(e){parent.postMessage('failed '+e,'*');});");
  }
  kestro::Result<std::optional<std::string>> get(std::string_view path) const override {
    auto extra = extra_.get(path);
    if (!extra.ok() || extra->has_value()) return extra;
    return embedded_.get(path);
  }

 private:
  EmbeddedAssets embedded_;
  MemoryAssets extra_;
};

std::string hex_sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  char buf[3];
  for (unsigned char b : digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

std::atomic<int> g_demo_calls{0};

bool route(Invocation& call) {
  const std::string& name = call.command();
  if (name == "demo_calls") return call.reply().resolve(g_demo_calls.load()), true;
  if (name == "demo_open_about") {
    WindowConfig about;
    about.label = "about";
    about.url = "index.html?view=about";
    about.title = "About Kestro";
    about.width = 320;
    about.height = 270;
    auto created = call.app().create_window(about);
    if (!created.ok()) return call.reply().reject(created.error()), true;
    return call.reply().resolve(true), true;
  }
  if (name.rfind("demo_", 0) != 0) return false;
  if (name != "demo_echo" && name != "demo_count" && name != "demo_emit" && name != "demo_upload") return false;
  ++g_demo_calls;
  if (name == "demo_echo") {
    return call.reply().resolve(kestro::json::Value{{"text", call.args().value("text", "")}}), true;
  }
  if (name == "demo_count") {
    auto channel = call.channel("onProgress");
    if (!channel.ok()) return call.reply().reject(channel.error()), true;
    const int to = call.args().value("to", 3);
    // Like a task command: messages and the reply come from another thread.
    std::thread([call = std::move(call), channel = *channel, to]() mutable {
      for (int i = 1; i <= to; ++i) (void)channel.send(i);
      call.reply().resolve("counted " + std::to_string(to));
    }).detach();
    return true;
  }
  if (name == "demo_emit") {
    call.reply().from_result(call.app().emit("demo-ping", kestro::json::Value{{"text", call.args().value("text", "")}}));
    return true;
  }
  // demo_upload
  const auto name_header = call.header("x-file-name");
  if (!name_header) return call.reply().reject("Missing document file name"), true;
  const auto file_name = kestro::url::percent_decode_strict(*name_header);
  call.reply().resolve(kestro::json::Value{{"size", call.body().size()},
                                           {"sha256", hex_sha256(call.body())},
                                           {"name", file_name.value_or("(undecodable)")}});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  AppConfig config;
  config.product_name = "Kestro";
  config.version = std::string(kestro::names::kVersion);
  config.identifier = "app.kestro.e2e";
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") config.automation = true;
  }
  WindowConfig main;
  main.label = "main";
  main.title = "Kestro";
  main.url = "index.html";
  main.width = 900;
  main.height = 640;
  main.min_width = 600;
  main.min_height = 400;
  main.center = true;
  config.windows.push_back(main);
  config.csp = {
      {"base-uri", "'self'"},
      {"connect-src", "ipc: http://ipc.localhost"},
      // "kapp:" besides 'self': WebKit does not count the app origin as 'self' for the opaque-origin
      // document of the sandboxed frame in the origin test, which must still load its script.
      {"default-src", "'self' kapp: customprotocol: asset:"},
      {"font-src", "'self' data:"},
      {"frame-ancestors", "'none'"},
      {"img-src", "'self' asset: http://asset.localhost blob: data:"},
      {"media-src", "'self' data:"},
      {"object-src", "'none'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  config.assets = std::make_shared<HarnessAssets>();
#ifdef KESTRO_E2E_APP_GRANTS
  auto authority = kestro::appconfig::build_runtime_authority();
  if (!authority.ok()) {
    std::fprintf(stderr, "kestro-e2e: %s\n", authority.error().c_str());
    return kStartupFailureExitCode;
  }
  config.authority = *authority;
#else
  auto grants = std::make_shared<GrantTable>();
  for (const char* command : {"listen", "unlisten", "emit", "emit_to"}) {
    grants->grant(std::string("plugin:event|") + command, {{"main"}, std::nullopt});
  }
  grants->grant("plugin:app|version", {{"main"}, std::nullopt});
  config.authority = grants;
#endif

  auto app = AppBuilder(std::move(config)).invoke_handler(route).build();
  if (!app.ok()) {
    std::fprintf(stderr, "kestro-e2e: %s\n", app.error().c_str());
    return kStartupFailureExitCode;
  }
  return (*app)->run();
}
