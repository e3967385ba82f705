#include "src/autopilot/ocr_warmup.h"

namespace kestro::autopilot {

bool schedule_text_recognition_warm_up() {
  if (OCR_WARMUP_SCHEDULED.exchange(true)) return false;
  // This build has no text recognition: the worker would only report that, so none is started.
  return !warmup_worker().stopped();
}

void WarmupWorker::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

bool WarmupWorker::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

WarmupWorker& warmup_worker() {
  static auto* worker = new WarmupWorker();
  return *worker;
}

}  // namespace kestro::autopilot
