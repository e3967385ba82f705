// The shell's own commands: quitting, the small system services and the diagnostics commands.
// Every other subsystem exports its list from its own folder; Shell concatenates them.
#include <string>
#include <vector>

#include "base/json/json.h"
#include "src/shell/diagnostics.h"
#include "src/host/desktop.h"
#include "src/shell/shell.h"
#include "src/shell/system_services.h"
#include "src/telemetry/heartbeats.h"
#include "src/telemetry/startup_steps.h"

namespace kestro::app {
namespace {

Result<telemetry::StartupTimings> startup_timings_body() { return telemetry::startup_timings(); }

Result<json::Value> telemetry_configuration_body() { return telemetry::production::telemetry_configuration(); }

Status telemetry_heartbeat_body(bool visible, const CallingWindow& window) {
  telemetry::telemetry_heartbeat(window.label, visible);
  return {};
}

Result<AppStatus> app_status_body() { return AppStatus{}; }

Result<DateTimePreferences> system_date_time_preferences_body() { return system_date_time_preferences(); }

// No build switches the backend or the account's tier.
Status debug_backend_switch_body(Backend) { return Err(kBackendSwitchUnavailable); }

Status debug_account_set_tier_body(DebugTier) { return Err(kDebugDisabled); }

// The launch-at-login add-on's manager of the running application.
Result<framework::autostart::LaunchAtLogin*> launch_at_login_of(const AppDesktop& desktop) {
  const std::shared_ptr<framework::App> app = desktop.app();
  if (!app) return Err(std::string(host::kApplicationGone));
  auto* manager = app->try_state<framework::autostart::LaunchAtLogin>();
  if (manager == nullptr) return Err(std::string("launch at login is not available"));
  return manager;
}

}  // namespace

std::vector<Command> shell_commands(Shell& shell) {
  auto get_launch_at_login_body = [desktop = shell.desktop]() -> Result<bool> {
    return get_launch_at_login(*KESTRO_TRY(launch_at_login_of(*desktop)));
  };
  auto set_launch_at_login_body = [desktop = shell.desktop](bool enabled) -> Result<bool> {
    return set_launch_at_login(*KESTRO_TRY(launch_at_login_of(*desktop)), enabled);
  };
  // Asks the application to exit with status 0; the exit-request handling then runs.
  auto quit_app = [desktop = shell.desktop]() -> Status {
    desktop->exit(0);
    return {};
  };
  return {
      // Small system services
      main_thread("app_status", app_status_body),
      task("debug_account_set_tier", debug_account_set_tier_body, arg<DebugTier>("tier")),
      main_thread("debug_backend_status",
                  [configuration = shell.configuration()]() -> Result<std::optional<DebugBackendStatus>> {
                    return debug_backend_status(configuration);
                  }),
      task("debug_backend_switch", debug_backend_switch_body, arg<Backend>("backend")),
      main_thread("get_launch_at_login", get_launch_at_login_body),
      main_thread("quit_app", quit_app),
      main_thread("set_launch_at_login", set_launch_at_login_body, arg<bool>("enabled")),
      main_thread("system_date_time_preferences", system_date_time_preferences_body),
      // Telemetry and diagnostics
      main_thread("telemetry_configuration", telemetry_configuration_body),
      main_thread("startup_timings", startup_timings_body),
      task("telemetry_heartbeat", telemetry_heartbeat_body, arg<bool>("visible"), calling_window),
      main_thread("telemetry_snapshot",
                  [diagnostics = shell.diagnostics_component]() -> Result<json::Value> {
                    return diagnostics->diagnostics().snapshot();
                  }),
  };
}

}  // namespace kestro::app
