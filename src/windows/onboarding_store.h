// State of onboarding.
#pragma once

#include "base/async/semaphore.h"

namespace kestro::windows {

// State object registered at start-up: the single permit that guards onboarding.json.
class OnboardingStore {
 public:
  async::Semaphore& permit() { return permit_; }

 private:
  async::Semaphore permit_{1};
};

}  // namespace kestro::windows
