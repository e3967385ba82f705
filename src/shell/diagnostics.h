// What the running application tells about itself for diagnostics: the application-state record
// attached to every event as the context "app_state", and the snapshot the front end asks for with
// `telemetry_snapshot` (recent breadcrumbs, the installation, the system and the application state).
//
// The settings in the state record are the settings store's snapshot (no file is read per event),
// once setup's first step has attached the store; before that, the defaults.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "base/time/clock.h"
#include <filesystem>

#include "base/async/thread.h"
#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "framework/app.h"
#include "src/commands/component.h"
#include "src/settings/focus_mode_settings.h"
#include "src/settings/settings_storage.h"
#include "src/telemetry/startup_steps.h"
#include "src/telemetry/watchdog.h"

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

// The diagnostics state of one application: the uptime and launch origins and where the record's
// other values come from. The application's is its diagnostics component's; tests make their own.
// Thread-safe.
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

  // Where the settings and Focus Mode in the state record come from; the first ones attached
  // stay. Before, the record has the defaults.
  void attach(std::shared_ptr<settings::SettingsStore> settings, std::shared_ptr<settings::FocusModeState> focus_mode);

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
  Origins origins() KESTRO_EXCLUDES(mutex_);
  std::optional<std::string> webview() KESTRO_EXCLUDES(mutex_);

  Sources sources_;
  ThreadMutex mutex_;
  std::shared_ptr<settings::SettingsStore> settings_ KESTRO_GUARDED_BY(mutex_);
  std::shared_ptr<settings::FocusModeState> focus_mode_ KESTRO_GUARDED_BY(mutex_);
  bool attached_ KESTRO_GUARDED_BY(mutex_) = false;
  std::optional<std::chrono::nanoseconds> uptime_origin_ KESTRO_GUARDED_BY(mutex_);
  std::optional<SleepCountingTime> launch_origin_ KESTRO_GUARDED_BY(mutex_);
  std::optional<std::optional<std::string>> webview_ KESTRO_GUARDED_BY(mutex_);
};

namespace production {

// The first step of setup, on the main thread: attaches the settings and Focus Mode to
// `diagnostics`, fixes their uptime and launch origins, establishes the installation identity in
// `data_directory` (its user goes onto the current client's scope), starts the hang watchdog
// ("kestro-watchdog") over `app` and sets the "runtime" context {logicalCpus, version} on the
// client's scope. Fails with "could not start diagnostics watchdog" when the thread cannot start.
// `start` starts the thread (start_hang_watchdog; setup tests pass their own).
using WatchdogStarter = std::function<Status(framework::App&)>;
Status watchdog(framework::App& app, Diagnostics& diagnostics, const std::filesystem::path& data_directory,
                std::shared_ptr<settings::SettingsStore> settings, std::shared_ptr<settings::FocusModeState> focus_mode,
                const WatchdogStarter& start);

// The hang watchdog's thread. The diagnostics component owns the one of the application.
class HangWatchdog {
 public:
  HangWatchdog();
  ~HangWatchdog();  // stop()
  HangWatchdog(const HangWatchdog&) = delete;
  HangWatchdog& operator=(const HangWatchdog&) = delete;

  // Starts the thread "kestro-watchdog" running the watchdog loop over `app`, once (later calls
  // do nothing), and lets heartbeats wake it (telemetry::Heartbeats::set_watchdog).
  Status start(framework::App& app);
  // Exit, on the main thread: ends the watchdog loop after the cycle it is in (its park ends at
  // once and it reaches the application no more) and joins its thread. Nothing when it never
  // started or was stopped already.
  void stop();

 private:
  ThreadMutex mutex_;
  bool started_ KESTRO_GUARDED_BY(mutex_) = false;
  std::shared_ptr<WatchdogHost> host_ KESTRO_GUARDED_BY(mutex_);
  async::OsThread thread_ KESTRO_GUARDED_BY(mutex_);
};

// The "runtime" context the watchdog sets: {"logicalCpus", "version"}.
json::Value runtime_context();

// The reply of `telemetry_configuration`: enabled, release, environment, dsn, os, arch,
// distribution, in this order.
json::Value telemetry_configuration();

}  // namespace production

// The diagnostics as the shell starts and stops them: the application's diagnostics state, and
// the hang watchdog's thread, which setup's first step starts and the exit stops first, so that
// the bounded waits after it are never taken for a hung main thread.
class DiagnosticsComponent final : public app::Component {
 public:
  DiagnosticsComponent();

  // The cycle under way: a main-thread probe.
  static constexpr std::chrono::milliseconds kExitBound =
      std::chrono::duration_cast<std::chrono::milliseconds>(kMainThreadProbeWait);

  std::string_view name() const override { return "diagnostics"; }
  void stop(std::chrono::milliseconds) override { watchdog_.stop(); }
  std::chrono::milliseconds exit_bound() const override { return kExitBound; }

  production::HangWatchdog& watchdog() { return watchdog_; }
  // The record of events and of `telemetry_snapshot`; events and snapshots carry the
  // installation's id once setup has established it.
  Diagnostics& diagnostics() { return *diagnostics_; }

  // Every error report carries the application-state record from now on, whichever thread makes
  // it: the reporting's app-state provider holds this diagnostics state (a report may come while
  // the process exits, after this component is gone).
  void provide_app_state() const;

 private:
  const std::shared_ptr<Diagnostics> diagnostics_;
  production::HangWatchdog watchdog_;
};

}  // namespace kestro::telemetry
