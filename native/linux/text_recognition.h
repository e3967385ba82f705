// Text recognition inside the native layer: how an image is cut into strips, how lines found in a
// strip are placed on the whole image, the deadline shared by all strips, and the recognizer
// behind them (Tesseract in the product, a fake in tests).
//
// The C functions in kestro_native.h are thin wrappers over recognize_file and warm_up.
#pragma once

#include <leptonica/allheaders.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.h"
#include "base/time/clock.h"

namespace kestro::native::text_recognition {

// Images up to this height are read in one piece; higher ones in strips of kStripHeight rows,
// each with kStripOverlap rows of context above and below, so that the recognizer sees text at a
// legible scale and a line crossing a strip boundary stays whole in one of the crops.
inline constexpr int kSinglePieceMaxHeight = 1000;
inline constexpr int kStripHeight = 500;
inline constexpr int kStripOverlap = 80;

// One strip, in pixel rows from the top of the image. Lines whose vertical centre lies in the core
// [start, core_end) belong to this strip; the crop [crop_top, crop_bottom) is what the recognizer
// reads.
struct Strip {
  int start = 0;
  int core_end = 0;
  int crop_top = 0;
  int crop_bottom = 0;

  int crop_height() const { return crop_bottom - crop_top; }
  bool operator==(const Strip&) const = default;
};

std::vector<Strip> plan_strips(int image_height);

// A rectangle in fractions of an image, with the origin at the bottom-left corner: y counts up
// from the bottom edge. Tesseract, Leptonica and X11 count rows down from the top; the recognizer
// turns its boxes over, and the crops and strips below stay in top-down rows.
struct Box {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Where a line that the recognizer found at `in_crop` (fractions of the strip's crop) lies on the
// whole image, or nothing when its centre lies outside the strip's core (the neighbouring strip
// reports it).
std::optional<Box> place_in_image(const Box& in_crop, const Strip& strip, int image_height);

// One deadline for a whole recognition. It expires `timeout_seconds` after its creation on the
// clock's monotonic reading, and stays expired. A time-out of zero or less (or not a number) is
// expired from the start. Thread-safe.
class Deadline {
 public:
  Deadline(double timeout_seconds, const time::Clock& clock);

  bool expired() const;
  double timeout_seconds() const { return timeout_seconds_; }

 private:
  double timeout_seconds_;
  const time::Clock& clock_;
  std::optional<std::chrono::nanoseconds> end_;  // none: never expires
  mutable std::atomic<bool> expired_{false};
};

// Error of the recognizer itself, written "<description> (<domain> <code>)".
struct RecognizerError {
  std::string description;
  std::string domain;
  long code = 0;
  // The recognizer stopped because it was told to (the deadline), not because it failed.
  bool cancellation = false;
};

struct RecognizedLine {
  std::string text;
  float confidence = 0;  // 0..1
  Box box;               // fractions of the crop, origin bottom-left (turned over from Tesseract's)
};

// What one request over one crop gave: its lines, or a failure with or without an error object.
struct StripOutcome {
  bool ok = true;
  std::vector<RecognizedLine> lines;
  std::optional<RecognizerError> error;
};

// Reads the text lines of one crop. It asks the deadline while it works and stops early once it
// has expired. Not thread-safe: one recognizer per call.
class StripRecognizer {
 public:
  virtual ~StripRecognizer() = default;
  virtual StripOutcome recognize(Pix* crop, const Deadline& deadline) = 0;
};

enum class Level { accurate, fast };

// Tesseract with the English and Russian data. The accurate level enlarges screen-sized images and
// reads them a second time as a whole negative, for light text on a dark ground. The fast level
// reads once, after turning the dark grounds it finds (see invert_dark_grounds) into light ones.
std::unique_ptr<StripRecognizer> make_tesseract_recognizer(Level level);

struct PixDeleter {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// A rectangle in pixels from the top-left corner.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect&) const = default;
};

// The rectangles of dark ground in an image: code editors, terminals and other dark-themed panels,
// whose light text the recognizer takes for noise. The image is judged in square tiles of
// kDarkGroundTile pixels by their mean brightness; a block of dark tiles at least
// kDarkGroundMinTiles high and wide that fills most of its bounding box counts, with its edges then
// moved onto the ground's own edges. Dark ground of other shapes, and dark ink on light paper
// however bold, is left alone. Costs a few milliseconds for a screen.
inline constexpr int kDarkGroundTile = 16;
inline constexpr int kDarkGroundMinTiles = 2;
std::vector<PixelRect> find_dark_grounds(Pix* image);

// A grey copy of `image` whose rectangles of dark ground are inverted and brightened until the
// ground is white, so that their light text reads as dark text on light paper like the rest; null
// when the image has no dark ground.
PixPtr invert_dark_grounds(Pix* image);

// Compact JSON of the lines of the whole image, or the error text.
Result<std::string> recognize_image(Pix* image, StripRecognizer& recognizer, const Deadline& deadline);

// Loads the image at `path` (UTF-8) and recognizes it as above.
Result<std::string> recognize_file(const char* path, StripRecognizer& recognizer, const Deadline& deadline);

// The warm-up sample: 1512 x 982, English and Russian prose and light-on-dark code in DejaVu fonts.
// Null when it cannot be rendered.
PixPtr render_warm_up_sample();

// One recognition of the sample at `level`, without a deadline; the text is discarded.
Status warm_up(StripRecognizer& recognizer);

// The error texts, as the callers see them.
// Holds "image reader", the mark of an image the decoder could not read (see kestro_native.h).
inline constexpr const char* kCouldNotDecode = "The image reader could not decode the captured image";
inline constexpr const char* kCouldNotCreateRegion = "Could not create OCR image region";
inline constexpr const char* kRecognitionFailed = "Text recognition failed";
inline constexpr const char* kCouldNotSerialize = "Could not serialize recognized text";
inline constexpr const char* kCouldNotRenderSample = "Could not render OCR warm-up image";
inline constexpr const char* kWarmUpFailed = "OCR warm-up failed";

}  // namespace kestro::native::text_recognition
