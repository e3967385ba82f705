// State of the own-provider-key settings.
#pragma once

namespace kestro::ai {

// State object registered at start-up. This build refuses every own-provider-key command, so it
// holds nothing yet.
class ByokStore {};

}  // namespace kestro::ai
