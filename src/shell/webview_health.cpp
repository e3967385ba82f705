/*
 * Counts how often each watched webview loses its web-content process and sends some of those
 * events to telemetry. The plugin's ready callback posts a task to the main thread, where watch
 * attaches an observer that owns its count. Each termination then runs through terminated, which
 * raises the count before deciding whether to report.
 */
#include "src/shell/webview_health.h"

#include <bit>
#include <limits>
#include <utility>

#include "framework/main_thread.h"
#include "src/telemetry/reporting.h"

namespace kestro::app::webview_health {
namespace {

// What one webview's observer keeps. Main thread only.
struct Watched {
  std::string label;
  std::uint32_t terminations = 0;
};

void terminated(Watched& watched) {
  watched.terminations = count_termination(watched.terminations);
  if (!reported(watched.terminations)) return;
  json::Value data = json::Value::object();
  data["window"] = watched.label;
  data["kind"] = std::string(kKind);
  data["terminations"] = watched.terminations;
  telemetry::report(kOperation, kMessage, std::move(data));
}

std::string cannot_watch(const std::string& label, std::string_view why) {
  std::string text(kCannotWatch);
  text += label;
  text += kCannotWatchEnd;
  text += why;
  return text;
}

class WebviewHealth final : public framework::Plugin {
 public:
  std::string_view name() const override { return kPluginName; }

  void on_webview_ready(framework::App& app, framework::Window& window) override {
    std::string label = window.label();
    // The task may run after the window has closed; a weak pointer lets it notice that and do
    // nothing.
    std::weak_ptr<framework::Window> target = app.get_window(label);
    Status posted = app.post_to_main([target, label] {
      if (auto window = target.lock()) watch(*window, label);
    });
    if (!posted.ok()) telemetry::log_error(cannot_watch(label, posted.error()));
  }
};

}  // namespace

std::unique_ptr<framework::Plugin> plugin() { return std::make_unique<WebviewHealth>(); }

void watch(framework::Window& window, const std::string& label) {
  if (!framework::is_main_thread()) {
    telemetry::log_error(cannot_watch(label, kNotOnMainThread));
    return;
  }
  if (window.destroyed()) return;
  // Shared ownership ties the count to the observer: copies of the callback update the same one,
  // and it outlives this call.
  auto watched = std::make_shared<Watched>(Watched{label, 0});
  // Fails only for a window that is gone, which has nothing left to watch.
  (void)window.observe_web_process([watched](framework::WebProcessTermination) { terminated(*watched); });
}

std::uint32_t count_termination(std::uint32_t terminations) {
  // Wrapping to 0 would start the reports over. The maximum has all 32 bits set, so reported stays
  // false there.
  if (terminations == std::numeric_limits<std::uint32_t>::max()) return terminations;
  return terminations + 1;
}

// One set bit means a power of two: 4 (100) is reported, 3 (011) and 0 are not.
bool reported(std::uint32_t terminations) { return std::has_single_bit(terminations); }

}  // namespace kestro::app::webview_health
