// Capture on the application side: the recognition of a finished screenshot and the reading order
// of its text blocks.
//
// Recognition runs on the capture job's blocking worker. One recognition of the capture answers
// area runs at a time (TextRecognition); its lock is held from before the first attempt to after
// the last, never while the blocks are read or the event is written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "base/time/clock.h"
#include "src/capture_answers/capture_types.h"
#include "src/capture_answers/performance_log.h"

namespace kestro::capture_answers {

class WarmupWorker;

// The deadline of one recognition attempt.
inline constexpr std::chrono::seconds kRecognitionDeadline{30};

// The screenshot the capture half hands over, with the monotonic readings (Clock::monotonic) of
// the job's start and of the moment the file was complete.
struct FinishedScreenshot {
  std::filesystem::path png;
  CaptureMode mode = CaptureMode::selection;
  bool keep_image = false;
  std::chrono::nanoseconds job_start{0};
  std::chrono::nanoseconds captured_at{0};
};

// What the recognitions of one capture answers area share: the turn that lets one run at a time,
// where their "capture_ocr" events go (none: they are not recorded), and the stop that abandons
// them at the exit. Any thread.
class TextRecognition {
 public:
  explicit TextRecognition(PerformanceSink record = {}) : record_(std::move(record)) {}
  TextRecognition(const TextRecognition&) = delete;
  TextRecognition& operator=(const TextRecognition&) = delete;

  // Held by the recognition that runs.
  ThreadMutex& turn() KESTRO_RETURN_CAPABILITY(turn_) { return turn_; }
  void record(json::Value event) const {
    if (record_) record_(std::move(event));
  }

  // Abandons the recognition under way at its next question and every later one at its start: each
  // fails as at a passed deadline. It stays raised.
  void stop() { stopped_.store(true); }
  const std::atomic<bool>& stopped() const { return stopped_; }

 private:
  ThreadMutex turn_;
  std::atomic<bool> stopped_{false};
  const PerformanceSink record_;
};

// The recognition half of a capture job: reads the image (or only its size), recognizes its text
// at the level the warm-up allows ("accurate" once it succeeded, else "fast") with one retry after
// an image-reader error, puts the blocks in reading order, writes the "capture_ocr" performance
// event and builds the pending capture. A failure after the image was read still writes the event
// (status "error"), except a recognition that failed once the area's stop was raised: the exit cut
// it short, which is no failure to record or report. Blocking.
Result<PendingCapture> recognize_screenshot(const FinishedScreenshot& shot, const WarmupWorker& warmup,
                                            TextRecognition& recognition,
                                            const time::Clock& clock = time::system_clock());

// One recognition attempt of the image at `path` (a string without NUL bytes) within `deadline`,
// abandoned as at the deadline once `stop` is true: the native layer's JSON text (none when it
// gave neither text nor error), or "Could not recognize captured text: " and its error. The
// attempt's whole milliseconds are appended to `attempt_ms`, also when it failed.
Result<std::optional<std::string>> recognize_layout_within(const std::string& path, bool fast,
                                                           std::chrono::nanoseconds deadline,
                                                           const std::atomic<bool>& stop,
                                                           std::vector<std::uint64_t>& attempt_ms,
                                                           const time::Clock& clock = time::system_clock());

// Reading order, in place: top to bottom by the boxes' top edges, then line by line, each line left
// to right. A block joins the current line when its vertical overlap with the line's first block is
// more than half the smaller of the two heights. Coordinates are compared in the IEEE total order
// (-0.0 before +0.0, a NaN at the end of its sign), so any input gives one order.
void order_ocr_blocks(std::vector<OcrBlock>& blocks);

}  // namespace kestro::capture_answers
