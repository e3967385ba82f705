/*
 * Starts the crash reporter for the application process without making the caller wait for the
 * connection. A detached thread chooses a directory, looks for the reporter program beside the
 * application's own, connects, and attaches the handle to telemetry. Failures are reported, not
 * returned.
 */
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

std::optional<std::filesystem::path> crash_reporter_directory() {
  auto runtime = framework::addons::private_runtime_dir(appconfig::deployment().identifier);
  if (runtime.ok()) return *runtime;
  // mkdtemp replaces the X's in place, so after the call `pattern` holds the path of the new
  // folder, which only this user can enter.
  std::string pattern = (std::filesystem::temp_directory_path() / "kestro-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

// An empty path means that there is no regular file of that name, or that this process may not
// execute it.
std::filesystem::path crash_reporter_executable(const std::filesystem::path& application) {
  std::filesystem::path beside = application.parent_path() / kCrashReporterExecutable;
  std::error_code error;
  if (!std::filesystem::is_regular_file(beside, error) || ::access(beside.c_str(), X_OK) != 0) return {};
  return beside;
}

void start_crash_reporter() {
  namespace crash_reporter = telemetry::crash_reporter;
  // Without this the reporter process would go on to start a reporter of its own.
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
    std::error_code unknown;
    const std::filesystem::path application = std::filesystem::read_symlink("/proc/self/exe", unknown);
    // If the link cannot be read, `executable` keeps its default and the connection is still
    // tried.
    if (!unknown) options.executable = crash_reporter_executable(application);
    options.crash_handler = true;
    auto connected = crash_reporter::connect(options);
    if (!connected.ok()) {
      crash_reporter::crash_reporter_connect_failed(connected.error());
      return;
    }
    telemetry::attach_crash_reporter(connected->handle);
    telemetry::startup_step("crash_reporter_attached");
    // Reached only with a working connection: it notes the locations that gave no answer or were
    // passed over on the way.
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
  // Nobody joins the thread. Its lambda captures nothing, so it does not depend on this function's
  // locals.
  started->detach();
}

}  // namespace kestro::app::production
