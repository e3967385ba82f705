// The OCR warm-up worker: the same executable started with --kestro-ocr-warmup-worker as its only
// argument warms up text recognition once and exits, before error reporting, windows or the
// single-instance check.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "native/kestro_native.h"
#include "src/capture_answers/native_strings.h"

namespace kestro::capture_answers {

inline constexpr std::string_view kOcrWarmupWorkerSwitch = "--kestro-ocr-warmup-worker";
inline constexpr std::string_view kWarmupFailed = "OCR warm-up worker failed: ";
inline constexpr std::string_view kCouldNotLowerPriority = "OCR warm-up worker could not lower its QoS: ";

// True when the switch is the one and only argument after the program path: the application
// starts its worker exactly so, and anything else is an ordinary launch.
inline bool ocr_warmup_worker_requested(const std::vector<std::string>& args) {
  return args.size() == 2 && args[1] == kOcrWarmupWorkerSwitch;
}

// Returns at once unless the worker was requested; otherwise the process ends here: status 0
// after one accurate recognition of the warm-up sample, 1 with the reason on standard error. The
// worker first lowers its own priority (a failure is written out and the worker carries on).
inline void run_ocr_warmup_worker_if_requested(const std::vector<std::string>& args) {
  if (!ocr_warmup_worker_requested(args)) return;
  if (const int status = kestro_lower_current_thread_priority(); status != 0) {
    std::fprintf(stderr, "%.*s%d\n", static_cast<int>(kCouldNotLowerPriority.size()), kCouldNotLowerPriority.data(),
                 status);
  }
  if (const auto error = take_native_string(kestro_warm_up_text_recognition())) {
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kWarmupFailed.size()), kWarmupFailed.data(), error->c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  std::fflush(stderr);
  std::exit(0);
}

}  // namespace kestro::capture_answers
