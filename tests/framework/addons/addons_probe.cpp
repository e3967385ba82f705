// A small application for the display tests: the single-instance and deep-link add-ons in a real
// process. It reports on standard output, one line each:
//   "start-urls <url> ..."          the deep-link add-on's start URLs (setup)
//   "child <pid>"                   with --spawn-child: a child process that outlives this one
//   "ready"                         the event loop runs
//   "second-launch <cwd>|<arg>|..." the single-instance callback
//   "deep-link <url>"               the deep-link listener
// It exits when its standard input closes. A second launch with the same --id hands over and
// exits at once, printing nothing.
//
//   kestro_addons_probe --id <identifier> [--spawn-child] [arguments...]
//   kestro_addons_probe --record <file> <url>     (appends the URL to the file: an opener target)
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "framework/addons/deep_link.h"
#include "framework/addons/single_instance.h"
#include "framework/app.h"

using namespace kestro;
using namespace kestro::framework;

namespace {

std::mutex output_mu;

void say(const std::string& line) {
  std::lock_guard lock(output_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--record") == 0) {
    std::ofstream(argv[2], std::ios::app) << argv[3] << "\n";
    return 0;
  }
  std::string identifier = "app.kestro.addons-probe";
  bool spawn_child = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--id") == 0 && i + 1 < argc) identifier = argv[++i];
    if (std::strcmp(argv[i], "--spawn-child") == 0) spawn_child = true;
  }

  AppConfig config;
  config.product_name = "Kestro Probe";
  config.version = "0.0.0";
  config.identifier = identifier;
  config.windows.clear();
  auto built = AppBuilder(config)
                   .plugin(std::make_unique<single_instance::Plugin>(
                       [](App&, std::vector<std::string> args, std::string cwd) {
                         say("second-launch " + cwd + "|" + joined(args, "|"));
                       }))
                   .plugin(std::make_unique<deep_link::Plugin>(std::vector<std::string>{"kestro"}))
                   .setup([spawn_child](App& app) -> Status {
                     auto& links = app.state<deep_link::DeepLinks>();
                     const auto start = KESTRO_TRY(links.get_current());
                     say("start-urls " + joined(start, " "));
                     links.on_open_url([](std::vector<std::string> urls) {
                       for (const auto& url : urls) say("deep-link " + url);
                     });
                     if (spawn_child) {
                       // Descriptors are left open on purpose: only their close-on-exec flags keep the
                       // lock and the socket from the child.
                       const char* child_argv[] = {"/bin/sleep", "30", nullptr};
                       GPid pid = 0;
                       GError* error = nullptr;
                       const auto flags =
                           GSpawnFlags(G_SPAWN_LEAVE_DESCRIPTORS_OPEN | G_SPAWN_STDOUT_TO_DEV_NULL |
                                       G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL);
                       if (!g_spawn_async(nullptr, const_cast<char**>(child_argv), nullptr, flags, nullptr,
                                          nullptr, &pid, &error)) {
                         std::string text = error->message;
                         g_error_free(error);
                         return Err(text);
                       }
                       say("child " + std::to_string(pid));
                     }
                     g_unix_fd_add(
                         STDIN_FILENO, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                         [](int fd, GIOCondition, gpointer data) -> gboolean {
                           char buffer[256];
                           const ssize_t n = ::read(fd, buffer, sizeof buffer);
                           if (n > 0) return G_SOURCE_CONTINUE;
                           static_cast<App*>(data)->exit(0);
                           return G_SOURCE_REMOVE;
                         },
                         &app);
                     return {};
                   })
                   .on_run_event([](App&, RunEvent& event) {
                     if (event.kind == RunEventKind::kReady) say("ready");
                   })
                   .build();
  if (!built.ok()) {
    std::fprintf(stderr, "probe: %s\n", built.error().c_str());
    return 3;
  }
  return (*built)->run();
}
