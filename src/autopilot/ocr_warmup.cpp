#include "src/autopilot/ocr_warmup.h"

namespace kestro::autopilot {

bool WarmupWorker::schedule_text_recognition_warm_up() {
  if (scheduled_.exchange(true)) return false;
  // This build has no text recognition: the worker would only report that, so none is started.
  return !stopped();
}

void WarmupWorker::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

bool WarmupWorker::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace kestro::autopilot
