#include "src/shell/run.h"

#include <utility>

#include "base/http/client.h"
#include "framework/web_renderer.h"
#include "src/shell/application.h"
#include "src/capture_answers/ocr_warmup_worker.h"
#include "src/capture_answers/pdf_probe_worker.h"
#include "src/capture_answers/pdf_text_worker.h"
#include "src/shell/process_modes.h"
#include "src/telemetry/startup_steps.h"

namespace kestro::app {

int run(std::vector<std::string> args, appconfig::BuildConfiguration configuration, TestBuildHooks hooks) {
  // The environment and libcurl with its TLS stack are set up before any other thread exists.
  framework::choose_web_painting(hooks.automation);
  http::global_init();
  telemetry::mark_process_start();
  capture_answers::run_ocr_warmup_worker_if_requested(args);
  capture_answers::run_pdf_probe_worker_if_requested(args);
  capture_answers::run_pdf_text_worker_if_requested(args);
  // Error reporting stays current until the process ends.
  auto reporting = production::init();
  production::run_crash_reporter_if_requested(reporting->client());
  Launch launch;
  launch.args = std::move(args);
  launch.reporting_client = reporting->client();
  launch.crash_reporter = true;
  launch.pdf_probe_worker = true;
  launch.ocr_warmup_worker = true;
  launch.configuration = configuration;
  launch.hooks = std::move(hooks);
  return run_application(std::move(launch));
}

}  // namespace kestro::app
