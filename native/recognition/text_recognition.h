// Text recognition inside the native layer: how an image is cut into strips, how lines found in a
// strip are placed on the whole image, the deadline shared by all strips, and the recognizer
// behind them (Tesseract in the product, a fake in tests).
//
// The C functions in kestro_native.h are thin wrappers over recognize_file and warm_up.
#pragma once

#include <leptonica/allheaders.h>

#include <atomic>
#include <chrono>
#include <cstddef>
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

// The caller's way to abandon a recognition: `raised(context)` answers true once it has (see
// kestro_recognition_stop). Without `raised` it is never raised.
struct CallerStop {
  bool (*raised)(void* context) = nullptr;
  void* context = nullptr;
};

// One deadline for a whole recognition. It expires `timeout_seconds` after its creation on the
// clock's monotonic reading, or at the first question after the caller's stop is raised, and stays
// expired. A time-out of zero or less (or not a number) is expired from the start. Thread-safe.
class Deadline {
 public:
  Deadline(double timeout_seconds, const time::Clock& clock, CallerStop stop = {});

  bool expired() const;
  double timeout_seconds() const { return timeout_seconds_; }

 private:
  double timeout_seconds_;
  const time::Clock& clock_;
  const CallerStop stop_;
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

// Reads the text lines of one strip after another. Not thread-safe: one recognizer per call.
class StripRecognizer {
 public:
  virtual ~StripRecognizer() = default;
  // Called once, before the first strip, with the whole image and all its strips: a recognizer
  // that reads the image in pieces of its own choosing plans (but does not yet read) them here.
  virtual void prepare(Pix* /*image*/, const std::vector<Strip>& /*strips*/) {}
  // The lines of `strip`, whose crop is `crop`, with boxes in fractions of that crop. Strips come
  // in order from the top. It asks the deadline while it works and stops early once it has
  // expired. Lines whose centre lies outside the strip's core may come back too: the caller keeps
  // those of the core.
  virtual StripOutcome recognize(Pix* crop, const Strip& strip, const Deadline& deadline) = 0;
};

enum class Level { accurate, fast };

// Tesseract with the English and Russian data, over a grey copy of the image whose dark grounds are
// made light (see invert_dark_grounds). The fast level reads each region (see plan_regions) once
// with one engine. The accurate level reads pieces of the image (see plan_pieces) on up to `threads`
// threads, one engine each, and then reads again, enlarged, the lines the first reading was unsure
// of (low confidence, small text, light text on a dark ground) and the negative of the regions where
// it found lines on a dark ground, keeping the more confident reading of each line.
std::unique_ptr<StripRecognizer> make_tesseract_recognizer(Level level, int threads = 1);

// How many recognition engines to run at once: the cores this process may run on, less the load
// that the rest of the machine keeps on them (the one-minute load average, rounded down), at least
// one and at most kMaxEngines (each holds its own copy of the language data, some 40 MB).
inline constexpr int kMaxEngines = 8;
int free_cores();

// A band of rows [top, bottom) of the whole image.
struct Rows {
  int top = 0;
  int bottom = 0;
  int height() const { return bottom - top; }
  bool operator==(const Rows&) const = default;
};

// For each row of an 8-bit image, whether it is of one even shade from edge to edge (within a
// small tolerance): no line of text crosses such a row, so the image can be cut there.
inline constexpr int kEvenRowTolerance = 24;
std::vector<bool> even_rows(Pix* grey);

// Where a recognizer that plans its own reading reads the lines of each strip: one region per
// strip. A region ends in the middle of the first run of even rows at or below its strip's core
// (within the strip's crop), so that every line whose centre lies in the core is whole in it, and
// the next region starts there (`shares_bottom`): every row is read once, and the lines of a region
// that lie below its strip's core belong to the next strip. Where a strip's overlap below holds no even row, the regions keep the strips' crops
// with their overlap, and each strip reads its own lines.
struct Region {
  Rows rows;
  bool shares_bottom = false;
  bool operator==(const Region&) const = default;
};
std::vector<Region> plan_regions(const std::vector<bool>& even, const std::vector<Strip>& strips);

// The regions cut into at least `wanted` pieces where the image allows: the tallest piece is cut
// at the even row nearest its middle (within its middle half) as long as both halves keep
// kMinPieceRows rows, which leaves the recognizer enough lines to find columns. Pieces of rows that
// are all even hold no text and are left out.
inline constexpr int kMinPieceRows = 160;
struct Piece {
  Rows rows;
  std::size_t region = 0;
  bool operator==(const Piece&) const = default;
};
std::vector<Piece> plan_pieces(const std::vector<bool>& even, const std::vector<Region>& regions, int wanted);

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
// moved onto the ground's own edges. Light paper inside such a block (a window on a dark desktop)
// keeps its shade: the ground then comes back as the rectangles around the paper. Dark ground of
// other shapes, and dark ink on light paper however bold, is left alone. Costs a few milliseconds
// for a screen.
inline constexpr int kDarkGroundTile = 16;
inline constexpr int kDarkGroundMinTiles = 2;
std::vector<PixelRect> find_dark_grounds(Pix* image);

// A grey copy of `image` whose rectangles of dark ground are inverted and brightened until the
// ground is white, so that their light text reads as dark text on light paper like the rest; null
// when the image has no dark ground.
PixPtr invert_dark_grounds(Pix* image);

// The same in place, on an 8-bit image without a colour map; false when it has no dark ground.
bool lighten_dark_grounds(Pix* grey);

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
