// Start-up steps belong to telemetry (src/telemetry/startup_steps.h); the application's start-up
// code marks them through these names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/telemetry/startup_steps.h"

namespace kestro::app {

// Fixes the start instant (the first call wins) and notes the calling thread as the main thread.
// Called once, first thing in the process.
void mark_process_start();

// Marks the step `name`; callable from any thread.
void startup_step(std::string_view name);

// The steps marked so far, oldest first.
std::vector<std::string> startup_steps_taken();

}  // namespace kestro::app
