// What the running application tells about itself for diagnostics: the application-state record
// attached to every event as the context "app_state", and the snapshot the front end asks for with
// `telemetry_snapshot` (recent breadcrumbs, the installation, the system and the application state).
//
// The settings in the state record are read afresh from settings.json through the application
// handle (APP_HANDLE) that setup's first step stores; before that, or when they cannot be read,
// the defaults are used.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "base/time/clock.h"
#include "framework/app.h"
#include "src/telemetry/startup_steps.h"

namespace kestro::telemetry {

// The application-state record, members in this order.
struct AppState {
  std::optional<std::string> webview;
  bool stealth_mode = false;
  std::string theme;
  std::string language;
  bool focus_mode = false;
  // "granted", or "unknown" (never "denied": the check only knows a granted permission).
  std::string screen_permission;
  std::uint64_t uptime_seconds = 0;
  std::uint64_t since_launch_seconds = 0;

  static constexpr auto describe() {
    using S = AppState;
    return json::record("AppState", json::field(&S::webview, "webview"),
                        json::field(&S::stealth_mode, "stealthMode"), json::field(&S::theme, "theme"),
                        json::field(&S::language, "language"), json::field(&S::focus_mode, "focusMode"),
                        json::field(&S::screen_permission, "screenPermission"),
                        json::field(&S::uptime_seconds, "uptimeSeconds"),
                        json::field(&S::since_launch_seconds, "sinceLaunchSeconds"));
  }
};

// The webview engine's version ("2.48.3").
std::optional<std::string> webview_engine_version();

// The diagnostics state of one process: the application handle, the uptime and launch origins and
// where the record's other values come from. The process has one (diagnostics()); tests make
// their own. Thread-safe.
class Diagnostics {
 public:
  struct Sources {
    const time::Clock* clock = &time::system_clock();
    // The webview engine's version; asked once, on first use.
    std::function<std::optional<std::string>()> webview_version = webview_engine_version;
    // Whether screen capture is permitted; the native layer's check.
    std::function<bool()> screen_permission = [] { return false; };
    // The installation id of error reporting, once established.
    std::function<std::optional<std::string>()> installation_id = [] { return std::nullopt; };
  };

  Diagnostics();
  explicit Diagnostics(Sources sources);

  // APP_HANDLE: the first application set stays.
  void set_app(const std::shared_ptr<framework::App>& app);

  // Fixes the uptime origin and then the launch origin unless they are fixed already.
  void touch_origins();

  // Whole seconds since the uptime origin (which the first call fixes when nothing did before).
  std::uint64_t uptime_seconds();

  AppState app_state();

  // {breadcrumbs, user: {id}, contexts: {os, device, <runtime>, app_diagnostics, app_state}}.
  json::Value snapshot();

 private:
  struct Origins {
    std::chrono::nanoseconds uptime;
    SleepCountingTime launch;
  };
  Origins origins();
  std::optional<std::string> webview();

  Sources sources_;
  std::mutex mutex_;  // guards everything below
  std::weak_ptr<framework::App> app_;
  bool app_set_ = false;
  std::optional<std::chrono::nanoseconds> uptime_origin_;
  std::optional<SleepCountingTime> launch_origin_;
  std::optional<std::optional<std::string>> webview_;
};

// The process's diagnostics state.
Diagnostics& diagnostics();

namespace production {

// The application-state record of the process, as JSON (the context "app_state").
json::Value app_state();

// The reply of `telemetry_snapshot`.
json::Value snapshot();

}  // namespace production

}  // namespace kestro::telemetry
