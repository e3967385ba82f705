/*
 * Installs a telemetry client for the lifetime of a guard object, and ends a process started as a
 * crash reporter before it goes on as the application.
 */
#include "src/process_modes.h"

#include <cstdio>
#include <cstdlib>

#include "src/telemetry/recording_client.h"

namespace kestro::app::production {

// Guards must end in the reverse order of their creation, because each puts back the client it
// displaced.
ErrorReporting::ErrorReporting(std::shared_ptr<telemetry::ReportingClient> client)
    : client_(std::move(client)), previous_(telemetry::set_client(client_)) {}

ErrorReporting::~ErrorReporting() { telemetry::set_client(std::move(previous_)); }

std::unique_ptr<ErrorReporting> init() {
  return std::make_unique<ErrorReporting>(std::make_shared<telemetry::RecordingClient>());
}

bool is_crash_reporter_process() { return std::getenv(kCrashReporterVariable) != nullptr; }

void run_crash_reporter_if_requested(const std::shared_ptr<telemetry::ReportingClient>& client) {
  if (!is_crash_reporter_process()) return;
  (void)client;
  std::fputs("kestro: this build has no crash reporter; the reporter process ends\n", stderr);
  std::fflush(stderr);
  std::exit(kNoCrashReporterExitCode);
}

void start_crash_reporter() {}

}  // namespace kestro::app::production
