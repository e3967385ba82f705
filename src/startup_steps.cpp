/*
 * Forwards each call unchanged to the telemetry function of the same name, adding no state.
 */
#include "src/startup_steps.h"

namespace kestro::app {

void mark_process_start() { telemetry::mark_process_start(); }

void startup_step(std::string_view name) { telemetry::startup_step(name); }

std::vector<std::string> startup_steps_taken() { return telemetry::startup_steps_taken(); }

}  // namespace kestro::app
