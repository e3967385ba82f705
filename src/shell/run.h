// Start-up of the process. One executable plays three roles: the application, the OCR warm-up
// worker (--kestro-ocr-warmup-worker) and the crash reporter (_CRASH_REPORTER_SERVER set). `run`
// prepares the process-wide start-up records, lets a special role take the process over, and
// otherwise builds the application and hands the main thread to its event loop.
#pragma once

#include <string>
#include <vector>

#include "src/deployment/build_configuration.h"
#include "src/shell/test_build_hooks.h"

namespace kestro::app {

// The whole life of the process, given its arguments (the program path first), the configuration
// it was built in and what a test build changes in it; returns the exit status of the event loop.
// The special roles end the process inside.
int run(std::vector<std::string> args,
        appconfig::BuildConfiguration configuration = appconfig::build_configuration(), TestBuildHooks hooks = {});

}  // namespace kestro::app
