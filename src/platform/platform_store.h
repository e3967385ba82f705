// State of the account platform.
#pragma once

namespace kestro::platform {

// State object registered by setup, which builds it with the shared HTTP client.
class PlatformStore {};

}  // namespace kestro::platform
