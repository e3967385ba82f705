// The update that the last check found, waiting to be downloaded and installed.
#pragma once

#include "base/async/semaphore.h"

namespace kestro::app {

// State object registered at start-up with no update found. The update checks, downloads and the
// restart take its single permit while they touch it.
class PendingUpdate {
 public:
  async::Semaphore& permit() { return permit_; }

 private:
  async::Semaphore permit_{1};
};

}  // namespace kestro::app
