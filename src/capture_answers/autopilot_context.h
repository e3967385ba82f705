// Where the capture commands find the feature's state, the application and the runtime. Copied
// into each command; everything in it lives as long as the application.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "base/async/task_scope.h"
#include "base/time/clock.h"
#include "src/capture_answers/autopilot_host.h"
#include "src/capture_answers/autopilot_store.h"
#include "src/capture_answers/capture_slot.h"
#include "src/capture_answers/linux_capture.h"
#include "src/capture_answers/ocr_warmup.h"
#include "src/capture_answers/performance_log.h"
#include "src/capture_answers/pdf_text.h"
#include "src/capture_answers/screen_capture.h"
#include "src/documents/material_cache.h"

namespace kestro::capture_answers {

struct AutopilotContext {
  std::shared_ptr<AutopilotStore> store;
  // The application data directory, which holds the capture profile.
  std::filesystem::path data_directory;
  std::shared_ptr<AutopilotHost> host;
  // Where the expiry of each pending capture waits; the area's stop closes it.
  std::shared_ptr<async::TaskScope> scope;
  // Whether recognition may use the accurate level.
  std::shared_ptr<const WarmupWorker> warmup;
  // The area's recognitions, one at a time, where their events go, and their stop.
  std::shared_ptr<TextRecognition> recognition = std::make_shared<TextRecognition>();
  // The area's parsed project documents, their PDFs read in this process.
  std::shared_ptr<documents::MaterialCache> materials = std::make_shared<documents::MaterialCache>(&pdf::extract_text);
  // The one slot of the area's captures.
  std::shared_ptr<CaptureSlots> slots = std::make_shared<CaptureSlots>();
  SelectionTool selection_tool;
  // The area's open interactive capture, ended by a new capture or the area's stop.
  std::shared_ptr<InteractiveCaptures> captures = std::make_shared<InteractiveCaptures>();
  // How long a capture lets the windows beneath the windows it hid draw again before it reads the
  // screen, on the runtime's timers.
  std::chrono::milliseconds windows_settle{150};
  // Must outlive the application; the timers of the scope's runtime read the same clock.
  const time::Clock* clock = &time::system_clock();
};

}  // namespace kestro::capture_answers
