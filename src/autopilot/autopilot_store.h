// State of screen capture answers.
#pragma once

#include "src/host/crypto_provider.h"

namespace kestro::autopilot {

// State object registered at start-up: no pending capture, no prepared session, the profile not
// loaded yet. Like every owner of an HTTP client it prepares the TLS stack first.
class AutopilotStore {
 public:
  AutopilotStore() { host::install_crypto_provider(); }
};

}  // namespace kestro::autopilot
