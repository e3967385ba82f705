#include "native/linux/text_recognition.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/json/value.h"
#include "base/text/utf8.h"
#include "native/kestro_native.h"

namespace kestro::native::text_recognition {

namespace {

// "Apple Vision text recognition timed out after <n> s" with the time-out rounded to seconds.
std::string timed_out_text(const Deadline& deadline) {
  char text[128];
  std::snprintf(text, sizeof text, "Apple Vision text recognition timed out after %.0f s", deadline.timeout_seconds());
  return text;
}

std::string describe(const RecognizerError& error) {
  return error.description + " (" + error.domain + " " + std::to_string(error.code) + ")";
}

// The float as the shortest decimal that reads back as the same float, so that a confidence of
// 0.96f is written "0.96" rather than the nearest double's seventeen digits.
double shortest_of(float value) {
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  *end = '\0';
  return std::strtod(digits, nullptr);
}

// Leptonica reports every failed read on standard error; failures here are answered with our own
// texts instead. The setting is process-wide and only ever lowered.
void quiet_image_library() {
  static std::once_flag once;
  std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
}

}  // namespace

std::vector<Strip> plan_strips(int image_height) {
  std::vector<Strip> strips;
  if (image_height <= 0) return strips;
  const bool one_piece = image_height <= kSinglePieceMaxHeight;
  const int strip_height = one_piece ? image_height : kStripHeight;
  const int overlap = one_piece ? 0 : kStripOverlap;
  for (int start = 0; start < image_height; start += strip_height) {
    Strip strip;
    strip.start = start;
    strip.core_end = std::min(start + strip_height, image_height);
    strip.crop_top = std::max(start - overlap, 0);
    strip.crop_bottom = std::min(image_height, strip.core_end + overlap);
    strips.push_back(strip);
  }
  return strips;
}

std::optional<Box> place_in_image(const Box& in_crop, const Strip& strip, int image_height) {
  const double crop_height = strip.crop_height();
  // The centre in image rows from the top (the box's origin is at the crop's bottom).
  const double centre = (1.0 - (in_crop.y + in_crop.height / 2.0)) * crop_height + strip.crop_top;
  if (!(centre >= strip.start && centre < strip.core_end)) return std::nullopt;
  Box placed;
  placed.x = in_crop.x;
  placed.width = in_crop.width;
  placed.y = (in_crop.y * crop_height + (image_height - strip.crop_bottom)) / image_height;
  placed.height = crop_height * in_crop.height / image_height;
  return placed;
}

Deadline::Deadline(double timeout_seconds, const time::Clock& clock)
    : timeout_seconds_(timeout_seconds), clock_(clock) {
  // Beyond a century the deadline never comes; this also keeps the conversion in range.
  constexpr double kNever = 100.0 * 365 * 24 * 3600;
  if (!(timeout_seconds > 0)) {
    expired_ = true;
  } else if (timeout_seconds < kNever) {
    end_ = clock_.monotonic() + std::chrono::nanoseconds(static_cast<std::int64_t>(timeout_seconds * 1e9));
  }
}

bool Deadline::expired() const {
  if (end_ && clock_.monotonic() >= *end_) expired_ = true;
  return expired_.load();
}

Result<std::string> recognize_image(Pix* image, StripRecognizer& recognizer, const Deadline& deadline) {
  const int width = static_cast<int>(pixGetWidth(image));
  const int height = static_cast<int>(pixGetHeight(image));
  json::Value lines = json::Value::array();
  for (const Strip& strip : plan_strips(height)) {
    BOX* region = boxCreate(0, strip.crop_top, width, strip.crop_height());
    PixPtr crop(region ? pixClipRectangle(image, region, nullptr) : nullptr);
    boxDestroy(&region);
    if (!crop) return Err(kCouldNotCreateRegion);

    // A request never starts once the deadline has passed.
    if (deadline.expired()) return Err(timed_out_text(deadline));
    StripOutcome outcome = recognizer.recognize(crop.get(), deadline);

    // Whatever the request did, a passed deadline fails the whole call and drops what was read.
    if (deadline.expired()) {
      std::string text = timed_out_text(deadline);
      if (!outcome.ok && outcome.error && !outcome.error->cancellation) {
        text += " (Vision: " + describe(*outcome.error) + ")";
      }
      return Err(std::move(text));
    }
    if (!outcome.ok) return Err(outcome.error ? describe(*outcome.error) : std::string(kRecognitionFailed));

    for (RecognizedLine& line : outcome.lines) {
      if (line.text.empty()) continue;
      const std::optional<Box> box = place_in_image(line.box, strip, height);
      if (!box) continue;
      if (!text::is_valid_utf8(line.text)) return Err(kCouldNotSerialize);
      json::Value entry = json::Value::object();
      entry["text"] = std::move(line.text);
      entry["confidence"] = shortest_of(std::clamp(line.confidence, 0.0f, 1.0f));
      entry["box"] = json::Value::array({box->x, box->y, box->width, box->height});
      lines.push_back(std::move(entry));
    }
  }
  return json::write_compact(lines);
}

Result<std::string> recognize_file(const char* path, StripRecognizer& recognizer, const Deadline& deadline) {
  if (path == nullptr || !text::is_valid_utf8(path)) return Err(kCouldNotDecode);
  quiet_image_library();
  PixPtr image(pixRead(path));
  if (!image) return Err(kCouldNotDecode);
  // Palette images are expanded so that every strip is an ordinary bitmap.
  if (pixGetColormap(image.get()) != nullptr) {
    image.reset(pixRemoveColormap(image.get(), REMOVE_CMAP_BASED_ON_SRC));
    if (!image) return Err(kCouldNotDecode);
  }
  return recognize_image(image.get(), recognizer, deadline);
}

Status warm_up(StripRecognizer& recognizer) {
  PixPtr sample = render_warm_up_sample();
  if (!sample) return Err(kCouldNotRenderSample);
  // No deadline: the warm-up runs in its own process, which its parent bounds.
  const Deadline never(std::numeric_limits<double>::infinity(), time::system_clock());
  StripOutcome outcome = recognizer.recognize(sample.get(), never);
  if (outcome.ok) return {};
  if (outcome.error && !outcome.error->description.empty()) return Err(outcome.error->description);
  return Err(kWarmUpFailed);
}

}  // namespace kestro::native::text_recognition

namespace {

namespace ocr = kestro::native::text_recognition;

char* copy_out(const std::string& text) { return strdup(text.c_str()); }

}  // namespace

extern "C" char* kestro_recognize_text_layout_with_level(const char* image_path, bool fast, char** out_error,
                                                         double timeout_seconds) {
  *out_error = nullptr;
  const ocr::Deadline deadline(timeout_seconds, kestro::time::system_clock());
  auto recognizer = ocr::make_tesseract_recognizer(fast ? ocr::Level::fast : ocr::Level::accurate);
  auto result = ocr::recognize_file(image_path, *recognizer, deadline);
  if (!result) {
    *out_error = copy_out(result.error());
    return nullptr;
  }
  return copy_out(*result);
}

extern "C" char* kestro_warm_up_text_recognition_with_level(int level) {
  auto recognizer = ocr::make_tesseract_recognizer(level == 0 ? ocr::Level::accurate : ocr::Level::fast);
  const kestro::Status status = ocr::warm_up(*recognizer);
  return status ? nullptr : copy_out(status.error());
}

extern "C" char* kestro_warm_up_text_recognition(void) { return kestro_warm_up_text_recognition_with_level(0); }
