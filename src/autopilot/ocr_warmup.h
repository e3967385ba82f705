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

// The OCR warm-up worker process of this application, and whether the warm-up was
// scheduled. One per application, held by the shell. Thread-safe.
class WarmupWorker {
 public:
  // Schedules the warm-up task unless it was scheduled already; true when this call did.
  bool schedule_text_recognition_warm_up();
  bool scheduled() const { return scheduled_.load(); }

  // Whether a warm-up succeeded in this process: captures then recognize at the accurate level,
  // before (and when no warm-up ever succeeds) at the fast one. Never cleared.
  void set_warmed_up() { warmed_up_.store(true); }
  bool warmed_up() const { return warmed_up_.load(std::memory_order_acquire); }

  // Marks the worker stopped, so that no new worker process starts, and ends a running one.
  void stop();
  bool stopped() const;

 private:
  std::atomic<bool> scheduled_{false};
  std::atomic<bool> warmed_up_{false};
  mutable std::mutex mutex_;  // guards stopped_
  bool stopped_ = false;
};

}  // namespace kestro::autopilot
