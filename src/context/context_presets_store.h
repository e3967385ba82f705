// State of the context presets.
#pragma once

#include "base/async/mutex.h"

namespace kestro::context {

// State object registered at start-up, holding only the presets' lock.
class ContextPresetsStore {
 public:
  async::Mutex<>& lock() { return lock_; }

 private:
  async::Mutex<> lock_;
};

}  // namespace kestro::context
