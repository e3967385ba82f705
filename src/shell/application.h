// Building the application object and running its event loop: the part of start-up after the
// special process roles have had their turn (see run.h).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.h"
#include "base/core/result.h"
#include "framework/app.h"
#include "framework/backend.h"
#include "src/deployment/build_configuration.h"
#include "src/host/app_paths.h"
#include "src/host/desktop.h"
#include "src/shell/test_build_hooks.h"
#include "src/telemetry/reporting_client.h"

namespace kestro::app {

// The fatal message of an application that could not be built, before the framework's error.
inline constexpr std::string_view kBuildFailed = "error while running Kestro";
using host::kFatalExitCode;
// Logged, and start-up goes on, when the data or cache folder cannot be made private; the folder
// and the system's error follow.
inline constexpr std::string_view kFolderNotPrivate = "Could not make the application folder private: ";

// What one start of the application is built with; the defaults are the real ones.
struct Launch {
  // This process's arguments, the program path first.
  std::vector<std::string> args;
  // The windowing toolkit; GTK when empty.
  std::unique_ptr<framework::Backend> backend;
  // Where the single-instance lock and socket live; the private runtime folder when empty.
  std::optional<std::filesystem::path> instance_dir;
  // The variables the data and cache folders come from (XDG_DATA_HOME, XDG_CACHE_HOME, HOME), read
  // once before the application is built; the process's own environment by default.
  host::Environment environment = std::getenv;
  // The client of the error-reporting guard, which the pages' error events and breadcrumbs go
  // through; without one, the pages' reports are dropped.
  std::shared_ptr<telemetry::ReportingClient> reporting_client;
  // Starts the crash reporter, a second copy of this executable, once the application is built.
  // Only the application's own launch asks for it: a test runner must not start copies of itself.
  bool crash_reporter = false;
  // Asks whether an uploaded PDF has text, and reads the text of the documents answers use, of
  // workers, copies of this executable that are killed at a deadline
  // (capture_answers::pdf_has_text_in_worker, capture_answers::pdf_text_in_worker); without it both run in
  // this process, with no deadline. Only the application's own launch asks for it: only its
  // executable answers as the workers, and a test runner must not start copies of itself.
  bool pdf_probe_worker = false;
  // Lets the OCR warm-up start its worker, a copy of this executable; without it the warm-up is
  // scheduled but starts nothing. Only the application's own launch asks for it, as above.
  bool ocr_warmup_worker = false;
  // The configuration the program was built in: the debug one turns on the own-key engine and the
  // Settings window's debug pane.
  appconfig::BuildConfiguration configuration = appconfig::build_configuration();
  // What a test build changes; the program leaves it empty.
  TestBuildHooks hooks;
};

// From the start-up step "builder" to the started crash reporter: builds the application context
// on its own thread (a failure ends the process), makes the data and cache folders private
// (storage::make_private_directory) before anything is written there, configures the application
// with its add-ons, state objects and handlers in their fixed order, and builds it. Fails with the
// framework's error. The application's work runs on `runtime`, which must outlive it.
Result<std::shared_ptr<framework::App>> build_application(Launch launch, async::Runtime& runtime);

// build_application over a runtime of its own, then the event loop, which also runs the runtime's
// main-thread work; the shell is stopped, then the application and the runtime destroyed, in this
// order. A failed build is written to standard error as kBuildFailed and the framework's error,
// and gives kFatalExitCode.
int run_application(Launch launch);

}  // namespace kestro::app
