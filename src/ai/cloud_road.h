// Which road capture answers take: the account's cloud actions when the platform configuration
// loads, otherwise the user's own provider key. Works in every build configuration.
#pragma once

#include "src/account/platform_config.h"

namespace kestro::ai {

// True exactly when the platform configuration loads; the failure itself is not reported. No file
// or network work; any thread.
inline bool uses_cloud() { return platform::PlatformConfig::load().ok(); }

}  // namespace kestro::ai
