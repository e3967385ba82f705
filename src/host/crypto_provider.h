// The TLS stack's process-wide setup, made once before any HTTP client exists.
#pragma once

#include "base/http/client.h"

namespace kestro::host {

// Prepares the TLS stack once per process; later calls, from any thread, do nothing. Start-up
// calls it first, and every constructor that builds an HTTP client calls it before building.
inline void install_crypto_provider() { http::global_init(); }

}  // namespace kestro::host
