// The shell's own commands: quitting, the small system services and the diagnostics commands.
// Every other subsystem exports its list from its own folder; Shell concatenates them.
#include <string>
#include <vector>

#include "base/json/json.h"
#include "src/shell/diagnostics.h"
#include "src/shell/shell.h"
#include "src/telemetry/heartbeats.h"
#include "src/telemetry/startup_steps.h"

namespace kestro::app {
namespace {

Result<telemetry::StartupTimings> startup_timings_body() { return telemetry::startup_timings(); }

Result<json::Value> telemetry_configuration_body() { return telemetry::production::telemetry_configuration(); }

Result<json::Value> telemetry_snapshot_body() { return telemetry::production::snapshot(); }

Status telemetry_heartbeat_body(bool visible, const CallingWindow& window) {
  telemetry::telemetry_heartbeat(window.label, visible);
  return {};
}

}  // namespace

std::vector<Command> shell_commands(Shell& shell) {
  // Asks the application to exit with status 0; the exit-request handling then runs.
  auto quit_app = [desktop = shell.desktop]() -> Status {
    desktop->exit(0);
    return {};
  };
  return {
      // Small system services
      main_thread("app_status", not_built),
      task("debug_account_set_tier", not_built, arg<Pending<"DebugTier">>("tier")),
      main_thread("debug_backend_status", not_built),
      task("debug_backend_switch", not_built, arg<Pending<"Backend">>("backend")),
      main_thread("get_launch_at_login", not_built),
      main_thread("quit_app", quit_app),
      main_thread("set_launch_at_login", not_built, arg<bool>("enabled")),
      main_thread("system_date_time_preferences", not_built),
      // Telemetry and diagnostics
      main_thread("telemetry_configuration", telemetry_configuration_body),
      main_thread("startup_timings", startup_timings_body),
      task("telemetry_heartbeat", telemetry_heartbeat_body, arg<bool>("visible"), calling_window),
      main_thread("telemetry_snapshot", telemetry_snapshot_body),
  };
}

}  // namespace kestro::app
