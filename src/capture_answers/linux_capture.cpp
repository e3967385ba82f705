#include "src/capture_answers/linux_capture.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/os_error.h"
#include "base/core/whole_file.h"
#include "base/time/rfc3339.h"
#include "base/json/value.h"
#include "native/kestro_native.h"
#include "src/capture_answers/errors.h"
#include "src/capture_answers/native_strings.h"
#include "src/capture_answers/ocr_warmup.h"
#include "src/capture_answers/performance_log.h"
#include "src/telemetry/reporting.h"

namespace kestro::capture_answers {
namespace {

std::uint64_t whole_ms(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// The double's place in the IEEE 754 total order, as a signed integer: a negative value has its
// magnitude bits turned over, so that -0.0 sorts just before +0.0 and a NaN with the sign bit set
// before every number, one without after every number.
std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

struct ImageRead {
  std::string bytes;  // only when the image is kept
  std::uint64_t size = 0;
};

// A path with a NUL byte cannot be handed to the system: cut there, it would name another file.
Status passable(const std::filesystem::path& png) {
  if (const std::size_t nul = png.native().find('\0'); nul != std::string::npos) {
    return Err(std::string(kPathHasNul) + std::to_string(nul));
  }
  return {};
}

constexpr std::size_t kImageReadLimit = 256u << 20;

Result<ImageRead> read_image(const std::filesystem::path& png, bool keep) {
  KESTRO_TRY(passable(png));
  ImageRead image;
  if (!keep) {
    struct stat info {};
    if (::stat(png.c_str(), &info) != 0) return os_err();
    image.size = static_cast<std::uint64_t>(info.st_size);
    return image;
  }
  // Our own screenshot in our own folder; the limit is far above any display's PNG.
  auto bytes = read_whole_file(png, kImageReadLimit);
  if (!bytes.ok()) return Err(std::move(bytes).error().message);
  image.bytes = std::move(bytes).value();
  image.size = image.bytes.size();
  return image;
}

std::uint64_t nanoseconds_since_epoch_or_zero(time::WallTime now) {
  const auto count = now.time_since_epoch().count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

Result<std::optional<std::string>> recognize_layout_within(const std::string& path, bool fast,
                                                           std::chrono::nanoseconds deadline,
                                                           const std::atomic<bool>& stop,
                                                           std::vector<std::uint64_t>& attempt_ms,
                                                           const time::Clock& clock) {
  const auto start = clock.monotonic();
  char* native_error = nullptr;
  const kestro_recognition_stop raised = [](void* flag) {
    return static_cast<const std::atomic<bool>*>(flag)->load();
  };
  char* layout = kestro_recognize_text_layout_with_stop(path.c_str(), fast, &native_error,
                                                        std::chrono::duration<double>(deadline).count(), raised,
                                                        const_cast<std::atomic<bool>*>(&stop));
  std::optional<std::string> text = take_native_string(layout);
  attempt_ms.push_back(whole_ms(clock.monotonic() - start));
  if (std::optional<std::string> error = take_native_string(native_error)) {
    return Err(std::string(kCouldNotRecognize) + *error);
  }
  return text;
}

void order_ocr_blocks(std::vector<OcrBlock>& blocks) {
  if (blocks.size() < 2) return;
  const auto before = [](double a, double b) { return total_order_key(a) < total_order_key(b); };
  std::stable_sort(blocks.begin(), blocks.end(), [&](const OcrBlock& a, const OcrBlock& b) {
    const double top_a = 1 - (a.y() + a.height());
    const double top_b = 1 - (b.y() + b.height());
    if (total_order_key(top_a) != total_order_key(top_b)) return before(top_a, top_b);
    return before(a.x(), b.x());
  });

  // Each block is measured against the first block of the current line, so that a slope of
  // slightly offset blocks cannot chain into one line. fmin and fmax pass over a NaN operand; a
  // comparison with NaN is false and so opens a new line.
  std::vector<std::pair<std::size_t, OcrBlock>> lines;
  lines.reserve(blocks.size());
  std::size_t line = 0;
  std::size_t anchor = 0;
  lines.emplace_back(0, std::move(blocks[0]));
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    const OcrBlock& a = lines[anchor].second;
    const OcrBlock& b = blocks[i];
    const double overlap = std::fmin(a.y() + a.height(), b.y() + b.height()) - std::fmax(a.y(), b.y());
    const double threshold = 0.5 * std::fmin(a.height(), b.height());
    if (!(overlap > threshold)) {
      ++line;
      anchor = lines.size();
    }
    lines.emplace_back(line, std::move(blocks[i]));
  }
  std::stable_sort(lines.begin(), lines.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return before(a.second.x(), b.second.x());
  });
  for (std::size_t i = 0; i < lines.size(); ++i) blocks[i] = std::move(lines[i].second);
}

Result<PendingCapture> recognize_screenshot(const FinishedScreenshot& shot, const WarmupWorker& warmup,
                                            TextRecognition& recognition, const time::Clock& clock) {
  const std::uint64_t screen_capture_ms = whole_ms(shot.captured_at - shot.job_start);
  const auto read_start = clock.monotonic();
  ImageRead image = KESTRO_TRY(read_image(shot.png, shot.keep_image));
  const std::uint64_t image_read_ms = whole_ms(clock.monotonic() - read_start);

  const auto ocr_start = clock.monotonic();
  const bool accurate = warmup.warmed_up();
  const std::string_view level = accurate ? "accurate" : "fast";
  std::vector<std::uint64_t> attempt_ms;
  std::uint64_t lock_wait_ms = 0;
  std::optional<std::uint64_t> native_ms;
  std::optional<std::string> first_error;
  Result<std::optional<std::string>> recognized = std::optional<std::string>();
  const std::string& path = shot.png.native();
  if (Status usable = passable(shot.png); !usable.ok()) {
    recognized = Err(std::move(usable).error());
  } else {
    const auto wait_start = clock.monotonic();
    // One text recognition at a time: the recognizer is heavy and the machine's cores are better
    // spent on one image at a time.
    ThreadLock lock(recognition.turn());
    const auto native_start = clock.monotonic();
    lock_wait_ms = whole_ms(native_start - wait_start);
    const std::atomic<bool>& stop = recognition.stopped();
    recognized = recognize_layout_within(path, !accurate, kRecognitionDeadline, stop, attempt_ms, clock);
    // An image the decoder could not read is often a file still being flushed: one more try. A
    // recognition that ran out of time would only run out again, and an abandoned one is not tried again.
    if (!recognized.ok() && contains(recognized.error(), kImageReaderMarker) &&
        !contains(recognized.error(), kTimedOutMarker) && !stop.load()) {
      first_error = recognized.error();
      recognized = recognize_layout_within(path, !accurate, kRecognitionDeadline, stop, attempt_ms, clock);
      if (!recognized.ok()) recognized = Err(recognized.error() + std::string(kRetriedAfter) + *first_error + ")");
    }
    native_ms = whole_ms(clock.monotonic() - native_start);
    // Abandoned at the exit: no event, so that work the exit cut short is not reported as failed.
    if (!recognized.ok() && stop.load()) return Err(recognized.error());
  }

  Result<std::vector<OcrBlock>> blocks = std::vector<OcrBlock>();
  if (!recognized.ok()) {
    blocks = Err(recognized.error());
  } else if (!recognized->has_value()) {
    blocks = Err(std::string(kNoRecognitionResult));
  } else if (auto read = read_ocr_blocks(**recognized); !read.ok()) {
    blocks = Err(std::string(kCouldNotReadLayout) + read.error());
  } else {
    blocks = std::move(read).value();
    order_ocr_blocks(*blocks);
  }
  const std::uint64_t ocr_ms = whole_ms(clock.monotonic() - ocr_start);

  json::Value event = json::Value::object();
  event["schemaVersion"] = 1;
  event["eventType"] = "capture_ocr";
  event["timestampUnixMs"] = time::unix_ms_or_zero(clock.wall());
  event["captureMode"] = capture_mode_name(shot.mode);
  event["recognitionLevel"] = level;
  event["imageBytes"] = image.size;
  event["imageRead"] = shot.keep_image;
  event["ocrMs"] = ocr_ms;
  event["screenCaptureMs"] = screen_capture_ms;
  event["imageReadMs"] = image_read_ms;
  event["lockWaitMs"] = lock_wait_ms;
  event["nativeMs"] = native_ms ? json::Value(*native_ms) : json::Value();
  event["ocrAttempts"] = attempt_ms.size();
  event["ocrAttemptMs"] = attempt_ms;
  event["status"] = blocks.ok() ? "ok" : "error";
  event["error"] = blocks.ok() ? json::Value() : json::Value(blocks.error());
  event["textBlockCount"] = blocks.ok() ? json::Value(blocks->size()) : json::Value();
  recognition.record(std::move(event));

  if (first_error && recognized.ok()) {
    json::Value data = json::Value::object();
    data["captureMode"] = capture_mode_name(shot.mode);
    data["recognitionLevel"] = level;
    data["firstError"] = *first_error;
    data["ocrAttemptMs"] = attempt_ms;
    telemetry::notice(kCaptureOcrOperation, kRecoveredAfterRetry, std::move(data));
  }

  std::vector<OcrBlock> text_blocks = KESTRO_TRY(std::move(blocks));
  if (image.size == 0) {
    return Err(std::string(shot.mode == CaptureMode::selection ? kSelectionEmpty : kScreenEmpty));
  }
  PendingCapture capture;
  capture.recognition_ms = ocr_ms;
  capture.captured_at = shot.captured_at;
  capture.id = "capture-" + std::to_string(::getpid()) + "-" +
               std::to_string(nanoseconds_since_epoch_or_zero(clock.wall()));
  capture.image = std::move(image.bytes);
  capture.blocks = std::move(text_blocks);
  capture.mode = shot.mode;
  return capture;
}

}  // namespace kestro::capture_answers
