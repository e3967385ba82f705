// State of the listen demo.
#pragma once

namespace kestro::voice {

// State object registered by setup: no prepared demo, no preparation in flight.
class DemoStore {};

}  // namespace kestro::voice
