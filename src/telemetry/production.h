// Error reporting's part of setup and exit.
#pragma once

#include "framework/app.h"

namespace kestro::telemetry::production {

// The first step of setup, on the main thread: stores the application handle (APP_HANDLE) and
// fixes the uptime and launch origins of the diagnostics. The installation identity and the hang
// watchdog thread join it with their subsystems.
void watchdog(framework::App& app);

// Ends the error-reporting client's current session at exit. The client keeps no release-health
// sessions yet, so there is nothing to end.
void end_session();

}  // namespace kestro::telemetry::production
