// State of the own-provider-key settings.
#pragma once

#include "src/host/crypto_provider.h"

namespace kestro::ai {

// State object registered at start-up. This build refuses every own-provider-key command, so it
// holds nothing yet; like every owner of an HTTP client it prepares the TLS stack first.
class ByokStore {
 public:
  ByokStore() { host::install_crypto_provider(); }
};

}  // namespace kestro::ai
