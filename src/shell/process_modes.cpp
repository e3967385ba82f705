#include "src/shell/process_modes.h"

#include <cstdio>
#include <cstdlib>

#include "src/appconfig/deployment.h"
#include "src/shell/diagnostics.h"
#include "src/telemetry/production.h"
#include "src/telemetry/reporter_scope.h"
#include "src/telemetry/reporting.h"

namespace kestro::app::production {

ErrorReporting::ErrorReporting(std::shared_ptr<telemetry::ReportingClient> client)
    : client_(std::move(client)), previous_(telemetry::set_client(client_)) {}

ErrorReporting::~ErrorReporting() { telemetry::set_client(std::move(previous_)); }

telemetry::SentryOptions client_options(bool crash_reporter_process) {
  telemetry::SentryOptions options;
  options.dsn = std::string(appconfig::deployment().error_reporting_dsn);
  options.release = telemetry::production::release();
  options.environment = telemetry::production::kEnvironment;
  options.sample_rate = 1.0;
  options.max_breadcrumbs = telemetry::kBreadcrumbCapacity;
  options.before_send = telemetry::prepare_event;
  options.before_breadcrumb = telemetry::breadcrumb_hook;
  options.auto_session_tracking = !crash_reporter_process;
  options.shutdown_timeout = std::chrono::seconds{2};
  return options;
}

std::unique_ptr<ErrorReporting> start(telemetry::SentryOptions options) {
  auto client = std::make_shared<telemetry::SentryClient>(std::move(options));
  if (client->is_active()) telemetry::apply_scope_tags(*client);
  return std::make_unique<ErrorReporting>(std::move(client));
}

std::unique_ptr<ErrorReporting> init() { return start(client_options(is_crash_reporter_process())); }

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
