// Scheduling the OCR warm-up, and the record of its worker process.
//
// The warm-up runs text recognition once in a worker process (the same executable started with
// --kestro-ocr-warmup-worker, see ocr_warmup_worker.h) so that the first capture does not pay for
// loading the recognizer. It is scheduled at most once per process: by the workspace's first
// render, or by the fallback thread of setup.
#pragma once

#include <atomic>
#include <mutex>

namespace kestro::autopilot {

// Set by the first party that schedules the warm-up.
inline std::atomic<bool> OCR_WARMUP_SCHEDULED{false};

// Schedules the warm-up task unless OCR_WARMUP_SCHEDULED was set already; true when this call did.
bool schedule_text_recognition_warm_up();

// The OCR warm-up worker process of this application.
class WarmupWorker {
 public:
  // Marks the worker stopped, so that no new worker process starts, and ends a running one.
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex mutex_;  // guards stopped_
  bool stopped_ = false;
};

// WORKER: the process's warm-up worker record.
WarmupWorker& warmup_worker();

}  // namespace kestro::autopilot
