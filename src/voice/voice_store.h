// State of the listen feature.
#pragma once

namespace kestro::voice {

// State object registered at start-up: no listen session, the status idle.
class VoiceStore {};

}  // namespace kestro::voice
