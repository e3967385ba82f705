// The records of a screen capture: its mode, the recognized text blocks and the one capture kept
// for answering.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/json/record.h"

namespace kestro::capture_answers {

// What the user captured; the JSON string is also the form written into performance events.
enum class CaptureMode { selection, screen, screenInstant };

// "selection", "screen" or "screenInstant".
std::string_view capture_mode_name(CaptureMode mode);

// A block's bounding box [x, y, width, height] in fractions of the image's width and height, with
// the origin at the image's bottom-left corner and y growing upwards. JSON: an array of exactly
// four numbers.
using OcrBox = std::array<double, 4>;

struct OcrBoxJson {
  static Result<OcrBox> read(const json::Value& value);
  static json::Value write(const OcrBox& box);
};

// One recognized text block. JSON {"text", "confidence", "box"} in that order ("confidence" only
// when the recognizer gave one); also read from the array [text, confidence, box].
struct OcrBlock {
  std::string text;
  std::optional<double> confidence;  // 0 to 1
  OcrBox box{};

  double x() const { return box[0]; }
  double y() const { return box[1]; }
  double width() const { return box[2]; }
  double height() const { return box[3]; }

  static constexpr auto describe() {
    using S = OcrBlock;
    return json::record("OcrBlock", json::field(&S::text, "text"),
                        json::field(&S::confidence, "confidence").skip_if_none(), json::field(&S::box, "box").with<OcrBoxJson>());
  }
  bool operator==(const OcrBlock&) const = default;
};

// The block list the native recognizer answers, strictly: repeated keys, text after the array and
// nesting deeper than 128 levels are refused; keys other than the three are skipped.
Result<std::vector<OcrBlock>> read_ocr_blocks(std::string_view json_text);

// The one capture kept in memory for answering. Durations are whole milliseconds.
struct PendingCapture {
  std::uint64_t capture_ms = 0;      // set by the capture command once the job is back
  std::uint64_t recognition_ms = 0;  // the "ocrMs" of the recognition
  // The monotonic reading taken right after the screenshot file was complete; the capture's
  // lifetime counts from here.
  std::chrono::nanoseconds captured_at{0};
  std::string id;
  // The PNG's bytes when the job was asked to keep them (answers with the user's own key), else
  // empty.
  std::string image;
  std::vector<OcrBlock> blocks;  // in reading order
  CaptureMode mode = CaptureMode::selection;
};

}  // namespace kestro::capture_answers

namespace kestro::json {

template <>
struct Describe<capture_answers::CaptureMode> {
  static constexpr auto describe() {
    using M = capture_answers::CaptureMode;
    return enumeration("CaptureMode", named(M::selection, "selection"), named(M::screen, "screen"),
                       named(M::screenInstant, "screenInstant"));
  }
};

}  // namespace kestro::json
