// State of onboarding.
#pragma once

#include "base/async/semaphore.h"
#include "base/core/thread_mutex.h"

namespace kestro::windows {

// State object registered at start-up. Holds no data: the completion's single permit (only ever
// taken with a try, so that a second completion fails instead of queueing) and the lock held
// around every read and read-modify-write of onboarding.json.
class OnboardingStore {
 public:
  async::Semaphore& permit() { return permit_; }
  ThreadMutex& lock() KESTRO_RETURN_CAPABILITY(lock_) { return lock_; }

 private:
  async::Semaphore permit_{1};
  ThreadMutex lock_;  // guards onboarding.json
};

}  // namespace kestro::windows
