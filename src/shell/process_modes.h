// Error reporting at start-up and the crash-reporter role.
//
// A process started with the environment variable _CRASH_REPORTER_SERVER set (whatever its
// value) is the crash reporter and never builds the application: it serves the socket the
// variable names until the application says goodbye at an orderly exit, or until it has been gone
// for 30 s. The application starts the reporter's own small executable, kestro-crash-reporter
// (crash_reporter_main.cpp), found beside its own, which maps error reporting and the crash kit
// and none of the window stack; where that is missing it starts a copy of itself, which takes the
// same role.
//
// What the reporter process runs (everything here but start_crash_reporter and
// crash_reporter_directory) is in reporter_process.cpp, which the reporter's executable is built
// from as well: it uses only telemetry and the deployment values.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "src/telemetry/reporting_client.h"
#include "src/telemetry/sentry_client.h"

namespace kestro::app::production {

inline constexpr const char* kCrashReporterVariable = "_CRASH_REPORTER_SERVER";
// The crash reporter's executable, beside the application's.
inline constexpr const char* kCrashReporterExecutable = "kestro-crash-reporter";

// The error-reporting client of the process, current for as long as this lives. Dropping it
// delivers what is queued, waiting at most the client's shutdown time-out (2 s).
class ErrorReporting {
 public:
  explicit ErrorReporting(std::shared_ptr<telemetry::ReportingClient> client);
  ~ErrorReporting();
  ErrorReporting(const ErrorReporting&) = delete;
  ErrorReporting& operator=(const ErrorReporting&) = delete;

  const std::shared_ptr<telemetry::ReportingClient>& client() const { return client_; }

 private:
  std::shared_ptr<telemetry::ReportingClient> client_;
  std::shared_ptr<telemetry::ReportingClient> previous_;
};

// Starts error reporting for the process: the delivering client with client_options(), current
// from now on, with the scope tags applied when it is active.
std::unique_ptr<ErrorReporting> init();

// The client's options: the deployment's DSN, release "kestro@<version>", environment
// "production", every event sent, 1000 breadcrumbs, the scrubbing hooks, a 2 s shutdown
// time-out, and a release-health session unless this is the crash-reporter process.
telemetry::SentryOptions client_options(bool crash_reporter_process);

// init() with the given options.
std::unique_ptr<ErrorReporting> start(telemetry::SentryOptions options);

// True when this process was started as the crash reporter.
bool is_crash_reporter_process();

// Returns at once in an ordinary process; a crash-reporter process serves here and ends with
// status 0 (its parent gone, or serving failed and was reported).
void run_crash_reporter_if_requested(const std::shared_ptr<telemetry::ReportingClient>& client);

// The private directory the crash reporter's socket goes in: $XDG_RUNTIME_DIR/<identifier>, else a
// new one made with mkdtemp; nothing when neither can be had.
std::optional<std::filesystem::path> crash_reporter_directory();

// The executable the application starts as its crash reporter: kCrashReporterExecutable in the
// folder of `application` (the running program's path) when it is a regular file the user may
// run; otherwise empty, which starts a copy of the application itself.
std::filesystem::path crash_reporter_executable(const std::filesystem::path& application);

// Starts the crash reporter and connects the application to it on the thread
// "kestro-crash-reporter"; returns at once. Failures are reported, never retried.
void start_crash_reporter();

}  // namespace kestro::app::production

namespace kestro::telemetry::production {

// "kestro@<version>", the release every event and session carries.
std::string release();

}  // namespace kestro::telemetry::production
