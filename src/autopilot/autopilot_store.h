// State of screen capture answers.
#pragma once

namespace kestro::autopilot {

// State object registered at start-up: no pending capture, no prepared session, the profile not
// loaded yet.
class AutopilotStore {};

}  // namespace kestro::autopilot
