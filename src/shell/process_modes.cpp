#include "src/shell/process_modes.h"

#include <stdlib.h>  // mkdtemp
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/async/thread.h"
#include "framework/addons/process.h"
#include "src/deployment/deployment.h"
#include "src/shell/diagnostics.h"
#include "src/telemetry/crash_kit.h"
#include "src/telemetry/crash_reporter.h"
#include "src/telemetry/production.h"
#include "src/telemetry/reporter_scope.h"
#include "src/telemetry/reporting.h"
#include "src/telemetry/startup_steps.h"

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
  crash_reporter::crash_reporter_server_failed(served.ok() ? std::string("the crash reporter stopped serving")
                                                           : served.error());
}

std::optional<std::filesystem::path> crash_reporter_directory() {
  auto runtime = framework::addons::private_runtime_dir(appconfig::deployment().identifier);
  if (runtime.ok()) return *runtime;
  std::string pattern = (std::filesystem::temp_directory_path() / "kestro-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

void start_crash_reporter() {
  namespace crash_reporter = telemetry::crash_reporter;
  if (is_crash_reporter_process()) return;
  // The crash handler runs on an alternate stack, so that it also runs after a stack overflow;
  // this is the main thread's (the connecting thread gives itself one when it attaches).
  (void)telemetry::crash_kit::install_alternate_stack();
  auto started = async::start_thread("kestro-crash-reporter", [] {
    auto directory = crash_reporter_directory();
    if (!directory) {
      crash_reporter::crash_reporter_connect_failed({crash_reporter::ConnectFailure::Kind::kNoAnswer, {}, {}, {"temp"}});
      return;
    }
    crash_reporter::ConnectOptions options;
    options.locations.push_back({"temp", *directory});
    options.crash_handler = true;
    auto connected = crash_reporter::connect(options);
    if (!connected.ok()) {
      crash_reporter::crash_reporter_connect_failed(connected.error());
      return;
    }
    telemetry::attach_crash_reporter(connected->handle);
    telemetry::startup_step("crash_reporter_attached");
    if (!connected->unanswered.empty() || !connected->skipped.empty()) {
      telemetry::notice_once(crash_reporter::kOperation, crash_reporter::kFallback,
                             crash_reporter::locations_report(connected->unanswered, connected->skipped,
                                                              connected->label));
    }
  });
  if (!started.ok()) {
    telemetry::report(telemetry::crash_reporter::kOperation, started.error(), json::Value{{"process", "app"}});
    return;
  }
  started->detach();
}

}  // namespace kestro::app::production
