// The OCR warm-up worker: the same executable started with --kestro-ocr-warmup-worker warms up
// text recognition once and exits, before error reporting, windows or the single-instance check.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "native/kestro_native.h"

namespace kestro::autopilot {

inline constexpr std::string_view kOcrWarmupWorkerSwitch = "--kestro-ocr-warmup-worker";
inline constexpr std::string_view kWarmupFailed = "OCR warm-up worker failed: ";
inline constexpr std::string_view kCouldNotLowerQos = "OCR warm-up worker could not lower its QoS: ";
inline constexpr std::string_view kTextRecognitionNotBuilt = "text recognition is not available in this build";

// True when one of the arguments after the program path is the worker switch.
inline bool ocr_warmup_worker_requested(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == kOcrWarmupWorkerSwitch) return true;
  }
  return false;
}

// Returns at once unless the switch is given; otherwise the process ends here: status 0 after a
// warm-up, 1 with the reason on standard error when there was none. The worker first moves itself
// to the background class (a failure is written out and the worker carries on). This build has no
// text recognition to warm up.
inline void run_ocr_warmup_worker_if_requested(const std::vector<std::string>& args) {
  if (!ocr_warmup_worker_requested(args)) return;
  if (const int status = kestro_use_utility_qos_for_current_thread(); status != 0) {
    std::fprintf(stderr, "%.*s%d\n", static_cast<int>(kCouldNotLowerQos.size()), kCouldNotLowerQos.data(), status);
  }
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(kWarmupFailed.size()), kWarmupFailed.data(),
               static_cast<int>(kTextRecognitionNotBuilt.size()), kTextRecognitionNotBuilt.data());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace kestro::autopilot
