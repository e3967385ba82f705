// Error reporting at start-up and the crash reporter's process. Built into the application and
// into the reporter's own executable (crash_reporter_main.cpp): it uses only telemetry and the
// deployment values, so that the reporter maps none of the window stack.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "src/deployment/deployment.h"
#include "src/names/version.h"
#include "src/shell/process_modes.h"
#include "src/telemetry/crash_reporter.h"
#include "src/telemetry/production.h"
#include "src/telemetry/reporter_scope.h"
#include "src/telemetry/reporting.h"

namespace kestro::telemetry::production {

std::string release() { return "kestro@" + std::string(names::kVersion); }

}  // namespace kestro::telemetry::production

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
  namespace crash_reporter = telemetry::crash_reporter;
  if (!is_crash_reporter_process()) return;
  auto watching = crash_reporter::exit_when_orphaned(static_cast<int>(::getppid()), crash_reporter::kOrphanGrace);
  if (!watching.ok()) {
    telemetry::report(crash_reporter::kOperation, watching.error(), json::Value{{"process", "crash-reporter"}});
  }
  auto* sentry = dynamic_cast<telemetry::SentryClient*>(client.get());
  if (sentry == nullptr) crash_reporter::crash_reporter_server_failed("the crash reporter has no error-reporting client");
  auto served = crash_reporter::serve(*sentry);
  if (served.ok()) {
    // The application said goodbye: it ends in order, and so does its reporter, delivering what
    // it still holds (at most the client's 2 s).
    (void)telemetry::flush();
    std::_Exit(0);
  }
  crash_reporter::crash_reporter_server_failed(served.error());
}

}  // namespace kestro::app::production
