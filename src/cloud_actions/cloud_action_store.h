// State of the running cloud actions.
#pragma once

namespace kestro::cloud_actions {

// State object registered by setup with no running action.
class CloudActionStore {};

}  // namespace kestro::cloud_actions
