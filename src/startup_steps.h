// Start-up steps: the instant the process started and the named steps start-up has passed. Each
// step leaves a breadcrumb of category "startup" with the milliseconds since process start, so
// that error reports show how far start-up got.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestro::app {

// Fixes the start instant (the first call wins) and notes the calling thread as the main thread.
// Called once, first thing in the process.
void mark_process_start();

// Marks the step `name`; callable from any thread.
void startup_step(std::string_view name);

// The steps marked so far, oldest first.
std::vector<std::string> startup_steps_taken();

}  // namespace kestro::app
