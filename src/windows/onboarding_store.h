// State of onboarding.
#pragma once

#include <mutex>

#include "base/async/semaphore.h"

namespace kestro::windows {

// State object registered at start-up. Holds no data: the completion's single permit (only ever
// taken with a try, so that a second completion fails instead of queueing) and the lock held
// around every read and read-modify-write of onboarding.json.
class OnboardingStore {
 public:
  async::Semaphore& permit() { return permit_; }
  std::mutex& lock() { return lock_; }

 private:
  async::Semaphore permit_{1};
  std::mutex lock_;  // guards onboarding.json
};

}  // namespace kestro::windows
