#include "native/recognition/text_recognition.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/json/value.h"
#include "base/text/utf8.h"
#include "native/kestro_native.h"

namespace kestro::native::text_recognition {

namespace {

// "Text recognition timed out after <n> s" with the time-out rounded to seconds.
std::string timed_out_text(const Deadline& deadline) {
  char text[128];
  std::snprintf(text, sizeof text, "Text recognition timed out after %.0f s", deadline.timeout_seconds());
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

// Mean brightness (of 255) below which a tile, row or column of pixels is dark. Light text on a
// dark ground covers too little of a tile to lift it over this; dark text on light paper, even
// bold, too little to bring it under.
constexpr double kDarkBelow = 128;
// A block of dark tiles is taken for a rectangle of ground when it covers this share of its box.
constexpr double kMinGroundFill = 0.75;

// Mean of the 8-bit image over [x, x + width) x [y, y + height), which lies inside it.
double mean_in(Pix* gray, int x, int y, int width, int height) {
  const l_uint32* data = pixGetData(gray);
  const int words_per_line = pixGetWpl(gray);
  std::uint64_t sum = 0;
  for (int row = y; row < y + height; ++row) {
    const l_uint32* line = data + static_cast<std::ptrdiff_t>(row) * words_per_line;
    for (int column = x; column < x + width; ++column) sum += GET_DATA_BYTE(line, column);
  }
  return static_cast<double>(sum) / (static_cast<double>(width) * height);
}

// Moves the edges of a rectangle found to the nearest tile onto the ground's own edges: from a tile
// inside each edge outwards, as far as the rows or columns stay dark across the rectangle, but no
// more than a tile beyond it (nor across a light gap into a neighbouring ground). The rows and
// columns are measured over the rectangle less half a tile at each end, where a tile counted as
// dark may still hold some of the light paper around the ground.
PixelRect snapped(Pix* gray, PixelRect rect) {
  const int image_width = static_cast<int>(pixGetWidth(gray));
  const int image_height = static_cast<int>(pixGetHeight(gray));
  const int inset = kDarkGroundTile / 2;
  const int span_top = rect.y + inset, span_height = rect.height - 2 * inset;
  const int span_left = rect.x + inset, span_width = rect.width - 2 * inset;
  const auto dark_column = [&](int x) { return mean_in(gray, x, span_top, 1, span_height) < kDarkBelow; };
  const auto dark_row = [&](int y) { return mean_in(gray, span_left, y, span_width, 1) < kDarkBelow; };

  const int right = rect.x + rect.width, bottom = rect.y + rect.height;
  int left = rect.x + kDarkGroundTile;
  while (left > std::max(rect.x - kDarkGroundTile, 0) && dark_column(left - 1)) --left;
  int new_right = right - kDarkGroundTile;
  while (new_right < std::min(right + kDarkGroundTile, image_width) && dark_column(new_right)) ++new_right;
  int top = rect.y + kDarkGroundTile;
  while (top > std::max(rect.y - kDarkGroundTile, 0) && dark_row(top - 1)) --top;
  int new_bottom = bottom - kDarkGroundTile;
  while (new_bottom < std::min(bottom + kDarkGroundTile, image_height) && dark_row(new_bottom)) ++new_bottom;
  return PixelRect{left, top, new_right - left, new_bottom - top};
}

// Dark rules at most this thick (a window's frame, the line under its title) do not end the paper
// of a window on a dark ground; the ground itself is wider.
constexpr int kThinRule = 3;

// Moves the edges of a block of light tiles inside a ground of brightness `ground` onto the edges
// of its paper: from a tile inside each edge outwards, no more than a tile beyond it, to the last
// row or column that is paper (brighter than halfway from the ground to kDarkBelow, so that a grey
// handle or a stippled bar is paper too) before a run of darker ones thicker than kThinRule. The
// rows and columns are measured over the block less half a tile at each end.
PixelRect snapped_paper(Pix* gray, PixelRect rect, int ground) {
  const int image_width = static_cast<int>(pixGetWidth(gray));
  const int image_height = static_cast<int>(pixGetHeight(gray));
  const int inset = kDarkGroundTile / 2;
  const int span_top = rect.y + inset, span_height = rect.height - 2 * inset;
  const int span_left = rect.x + inset, span_width = rect.width - 2 * inset;
  const double paper_above = (std::min(ground, static_cast<int>(kDarkBelow)) + kDarkBelow) / 2;
  const auto paper_column = [&](int x) { return mean_in(gray, x, span_top, 1, span_height) >= paper_above; };
  const auto paper_row = [&](int y) { return mean_in(gray, span_left, y, span_width, 1) >= paper_above; };
  // The last paper line met going from `from` by `step` up to `limit` (exclusive), or `from`.
  const auto edge = [](int from, int step, int limit, const auto& paper) {
    int last = from, dark_run = 0;
    for (int at = from + step; at != limit; at += step) {
      if (paper(at)) {
        last = at;
        dark_run = 0;
      } else if (++dark_run > kThinRule) {
        break;
      }
    }
    return last;
  };

  const int right = rect.x + rect.width, bottom = rect.y + rect.height;
  const int left = edge(rect.x + kDarkGroundTile, -1, std::max(rect.x - kDarkGroundTile, 0) - 1, paper_column);
  const int last_column =
      edge(right - kDarkGroundTile - 1, 1, std::min(right + kDarkGroundTile, image_width), paper_column);
  const int top = edge(rect.y + kDarkGroundTile, -1, std::max(rect.y - kDarkGroundTile, 0) - 1, paper_row);
  const int last_row = edge(bottom - kDarkGroundTile - 1, 1, std::min(bottom + kDarkGroundTile, image_height), paper_row);
  return PixelRect{left, top, last_column + 1 - left, last_row + 1 - top};
}

// `rect` less `hole`: up to four rectangles, the bands above and below the hole across the whole
// width and the parts beside it.
void subtract(const PixelRect& rect, const PixelRect& hole, std::vector<PixelRect>& out) {
  const int left = std::max(rect.x, hole.x), right = std::min(rect.x + rect.width, hole.x + hole.width);
  const int top = std::max(rect.y, hole.y), bottom = std::min(rect.y + rect.height, hole.y + hole.height);
  if (left >= right || top >= bottom) {
    out.push_back(rect);
    return;
  }
  if (top > rect.y) out.push_back(PixelRect{rect.x, rect.y, rect.width, top - rect.y});
  if (left > rect.x) out.push_back(PixelRect{rect.x, top, left - rect.x, bottom - top});
  if (rect.x + rect.width > right) out.push_back(PixelRect{right, top, rect.x + rect.width - right, bottom - top});
  if (rect.y + rect.height > bottom) {
    out.push_back(PixelRect{rect.x, bottom, rect.width, rect.y + rect.height - bottom});
  }
}

// The blocks of 8-connected set pixels of a one-bit image, each as its bounding box (in pixels of
// that image) and the number of its pixels.
struct Block {
  l_int32 x = 0, y = 0, width = 0, height = 0, count = 0;
};
std::vector<Block> blocks_of(Pix* bits) {
  std::vector<Block> found;
  PIXA* pieces = nullptr;
  BOXA* boxes = pixConnComp(bits, &pieces, 8);
  const int count = boxes ? boxaGetCount(boxes) : 0;
  for (int i = 0; i < count; ++i) {
    Block block;
    boxaGetBoxGeometry(boxes, i, &block.x, &block.y, &block.width, &block.height);
    const PixPtr piece(pixaGetPix(pieces, i, L_CLONE));
    if (!piece || pixCountPixels(piece.get(), &block.count, nullptr) != 0) continue;
    found.push_back(block);
  }
  boxaDestroy(&boxes);
  pixaDestroy(&pieces);
  return found;
}

// The brightness of most pixels in the rectangle: its ground, since text covers far less of it.
int median_in(Pix* gray, const PixelRect& rect) {
  std::array<std::uint32_t, 256> histogram{};
  const l_uint32* data = pixGetData(gray);
  const int words_per_line = pixGetWpl(gray);
  std::uint32_t pixels = 0;
  // Every other row and column is plenty for a ground.
  for (int row = rect.y; row < rect.y + rect.height; row += 2) {
    const l_uint32* line = data + static_cast<std::ptrdiff_t>(row) * words_per_line;
    for (int column = rect.x; column < rect.x + rect.width; column += 2) {
      ++histogram[GET_DATA_BYTE(line, column)];
      ++pixels;
    }
  }
  std::uint32_t below = 0;
  for (int value = 0; value < 256; ++value) {
    below += histogram[value];
    if (2 * below >= pixels) return value;
  }
  return 0;
}

// The rectangles of dark ground in an 8-bit image without a colour map. A block of light tiles at
// least kDarkGroundMinTiles high and wide inside a ground is paper (a window on a dark desktop, a
// light dialog over a dark editor), not light text, which covers too little of a tile: it is cut out
// of the ground, which then comes back as the rectangles around it.
std::vector<PixelRect> dark_grounds_in(Pix* gray) {
  std::vector<PixelRect> grounds;
  const int smallest = kDarkGroundMinTiles * kDarkGroundTile;
  if (static_cast<int>(pixGetWidth(gray)) < smallest || static_cast<int>(pixGetHeight(gray)) < smallest) return grounds;
  // One pixel per whole tile, its mean brightness; then 1 for the dark ones.
  const PixPtr means(pixGetAverageTiled(gray, kDarkGroundTile, kDarkGroundTile, L_MEAN_ABSVAL));
  if (!means) return grounds;
  const PixPtr dark(pixThresholdToBinary(means.get(), static_cast<int>(kDarkBelow)));
  if (!dark) return grounds;
  const PixPtr light(pixInvert(nullptr, dark.get()));
  if (!light) return grounds;
  const std::vector<Block> light_blocks = blocks_of(light.get());
  for (const Block& block : blocks_of(dark.get())) {
    if (block.width < kDarkGroundMinTiles || block.height < kDarkGroundMinTiles) continue;
    if (block.count < kMinGroundFill * block.width * block.height) continue;
    const PixelRect rect{block.x * kDarkGroundTile, block.y * kDarkGroundTile, block.width * kDarkGroundTile,
                         block.height * kDarkGroundTile};
    const PixelRect whole = snapped(gray, rect);
    const int ground = median_in(gray, whole);
    std::vector<PixelRect> parts{whole};
    for (const Block& paper : light_blocks) {
      if (paper.width < kDarkGroundMinTiles || paper.height < kDarkGroundMinTiles) continue;
      // Only paper within the block's box: the light page around a panel reaches beyond it.
      if (paper.x < block.x || paper.y < block.y || paper.x + paper.width > block.x + block.width ||
          paper.y + paper.height > block.y + block.height) {
        continue;
      }
      const PixelRect hole = snapped_paper(gray,
                                           PixelRect{paper.x * kDarkGroundTile, paper.y * kDarkGroundTile,
                                                     paper.width * kDarkGroundTile, paper.height * kDarkGroundTile},
                                           ground);
      std::vector<PixelRect> rest;
      for (const PixelRect& part : parts) subtract(part, hole, rest);
      parts = std::move(rest);
    }
    grounds.insert(grounds.end(), parts.begin(), parts.end());
  }
  return grounds;
}

}  // namespace

std::vector<PixelRect> find_dark_grounds(Pix* image) {
  const PixPtr gray(pixConvertTo8(image, 0));
  return gray ? dark_grounds_in(gray.get()) : std::vector<PixelRect>{};
}

PixPtr invert_dark_grounds(Pix* image) {
  PixPtr gray(pixConvertTo8(image, 0));
  if (!gray) return nullptr;
  // An 8-bit image may come back as itself; the caller's image is never changed.
  if (gray.get() == image) gray.reset(pixCopy(nullptr, image));
  if (!gray || !lighten_dark_grounds(gray.get())) return nullptr;
  return gray;
}

bool lighten_dark_grounds(Pix* gray) {
  const std::vector<PixelRect> grounds = dark_grounds_in(gray);
  if (grounds.empty()) return false;
  // A plain negative would leave the ground light grey, and a large grey panel on white paper can
  // make the recognizer's global threshold fall between the two, turning the panel black again.
  // So the negative is also stretched until the ground is as white as the paper.
  l_uint32* data = pixGetData(gray);
  const int words_per_line = pixGetWpl(gray);
  for (const PixelRect& ground : grounds) {
    const int negative_ground = 255 - std::min(median_in(gray, ground), static_cast<int>(kDarkBelow));
    std::array<std::uint8_t, 256> lightened{};
    for (int value = 0; value < 256; ++value) {
      lightened[value] = static_cast<std::uint8_t>(std::min(255, (255 - value) * 255 / negative_ground));
    }
    for (int row = ground.y; row < ground.y + ground.height; ++row) {
      l_uint32* line = data + static_cast<std::ptrdiff_t>(row) * words_per_line;
      for (int column = ground.x; column < ground.x + ground.width; ++column) {
        SET_DATA_BYTE(line, column, lightened[GET_DATA_BYTE(line, column)]);
      }
    }
  }
  return true;
}

std::vector<bool> even_rows(Pix* gray) {
  const int width = static_cast<int>(pixGetWidth(gray));
  const int height = static_cast<int>(pixGetHeight(gray));
  std::vector<bool> even(static_cast<std::size_t>(std::max(height, 0)), false);
  const l_uint32* data = pixGetData(gray);
  const int words_per_line = pixGetWpl(gray);
  for (int row = 0; row < height; ++row) {
    const l_uint32* line = data + static_cast<std::ptrdiff_t>(row) * words_per_line;
    int lowest = 255, highest = 0;
    int column = 0;
    for (; column < width; ++column) {
      const int value = GET_DATA_BYTE(line, column);
      lowest = std::min(lowest, value);
      highest = std::max(highest, value);
      if (highest - lowest > kEvenRowTolerance) break;
    }
    even[static_cast<std::size_t>(row)] = column == width;
  }
  return even;
}

std::vector<Region> plan_regions(const std::vector<bool>& even, const std::vector<Strip>& strips) {
  std::vector<Region> regions;
  regions.reserve(strips.size());
  for (std::size_t i = 0; i < strips.size(); ++i) {
    const Strip& strip = strips[i];
    Region region;
    region.rows = Rows{strip.crop_top, strip.crop_bottom};
    if (i > 0 && regions[i - 1].shares_bottom) region.rows.top = regions[i - 1].rows.bottom;
    if (i + 1 < strips.size()) {
      // The middle of the first run of even rows at or below the core: every line that crosses the
      // core's last row ends above it, and the lines on both sides keep some paper around them.
      const auto is_even = [&](int row) { return row < static_cast<int>(even.size()) && even[static_cast<std::size_t>(row)]; };
      for (int row = strip.core_end; row < strip.crop_bottom; ++row) {
        if (!is_even(row)) continue;
        int end = row + 1;
        while (end < strip.crop_bottom && is_even(end)) ++end;
        region.rows.bottom = (row + end) / 2;
        region.shares_bottom = true;
        break;
      }
    }
    regions.push_back(region);
  }
  return regions;
}

namespace {

bool all_even(const std::vector<bool>& even, const Rows& rows) {
  for (int row = rows.top; row < rows.bottom; ++row) {
    if (row >= static_cast<int>(even.size()) || !even[static_cast<std::size_t>(row)]) return false;
  }
  return true;
}

// The even row nearest the middle of `rows` within its middle half that leaves kMinPieceRows on
// both sides, if there is one.
std::optional<int> middle_cut(const std::vector<bool>& even, const Rows& rows) {
  const int middle = rows.top + rows.height() / 2;
  const int lowest = std::max(rows.top + rows.height() / 4, rows.top + kMinPieceRows);
  const int highest = std::min(rows.bottom - rows.height() / 4, rows.bottom - kMinPieceRows);
  for (int distance = 0; middle - distance >= lowest || middle + distance <= highest; ++distance) {
    for (const int row : {middle - distance, middle + distance}) {
      if (row >= lowest && row <= highest && row < static_cast<int>(even.size()) &&
          even[static_cast<std::size_t>(row)]) {
        return row;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<Piece> plan_pieces(const std::vector<bool>& even, const std::vector<Region>& regions, int wanted) {
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < regions.size(); ++i) pieces.push_back(Piece{regions[i].rows, i});
  // Pieces that cannot be cut are set aside, so that the next tallest is tried.
  std::vector<bool> uncuttable(pieces.size(), false);
  while (static_cast<int>(pieces.size()) < wanted) {
    std::optional<std::size_t> tallest;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (uncuttable[i]) continue;
      if (!tallest || pieces[i].rows.height() > pieces[*tallest].rows.height()) tallest = i;
    }
    if (!tallest) break;
    const std::optional<int> cut = middle_cut(even, pieces[*tallest].rows);
    if (!cut) {
      uncuttable[*tallest] = true;
      continue;
    }
    Piece lower{Rows{*cut, pieces[*tallest].rows.bottom}, pieces[*tallest].region};
    pieces[*tallest].rows.bottom = *cut;
    const auto at = static_cast<std::ptrdiff_t>(*tallest) + 1;
    pieces.insert(pieces.begin() + at, lower);
    uncuttable.insert(uncuttable.begin() + at, false);
  }
  std::erase_if(pieces, [&](const Piece& piece) { return all_even(even, piece.rows); });
  return pieces;
}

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

int free_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  double load = 0;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0 && getloadavg(&load, 1) == 1 && load >= 0) {
    const double idle = static_cast<double>(online) - std::floor(load);
    cores = std::min(cores, static_cast<int>(std::max(idle, 0.0)));
  }
  return std::clamp(cores, 1, kMaxEngines);
}

Deadline::Deadline(double timeout_seconds, const time::Clock& clock, CallerStop stop)
    : timeout_seconds_(timeout_seconds), clock_(clock), stop_(stop) {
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
  // A raised stop counts as a passed deadline; once expired, the stop is not asked again.
  if (!expired_.load() && stop_.raised != nullptr && stop_.raised(stop_.context)) expired_ = true;
  return expired_.load();
}

Result<std::string> recognize_image(Pix* image, StripRecognizer& recognizer, const Deadline& deadline) {
  const int width = static_cast<int>(pixGetWidth(image));
  const int height = static_cast<int>(pixGetHeight(image));
  json::Value lines = json::Value::array();
  const std::vector<Strip> strips = plan_strips(height);
  if (!strips.empty()) recognizer.prepare(image, strips);
  for (const Strip& strip : strips) {
    BOX* region = boxCreate(0, strip.crop_top, width, strip.crop_height());
    PixPtr crop(region ? pixClipRectangle(image, region, nullptr) : nullptr);
    boxDestroy(&region);
    if (!crop) return Err(kCouldNotCreateRegion);

    // A request never starts once the deadline has passed.
    if (deadline.expired()) return Err(timed_out_text(deadline));
    StripOutcome outcome = recognizer.recognize(crop.get(), strip, deadline);

    // Whatever the request did, a passed deadline fails the whole call and drops what was read.
    if (deadline.expired()) {
      std::string text = timed_out_text(deadline);
      if (!outcome.ok && outcome.error && !outcome.error->cancellation) {
        text += " (Tesseract: " + describe(*outcome.error) + ")";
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
  const int height = static_cast<int>(pixGetHeight(sample.get()));
  const Strip whole{0, height, 0, height};
  recognizer.prepare(sample.get(), {whole});
  StripOutcome outcome = recognizer.recognize(sample.get(), whole, never);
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
  return kestro_recognize_text_layout_with_stop(image_path, fast, out_error, timeout_seconds, nullptr, nullptr);
}

extern "C" char* kestro_recognize_text_layout_with_stop(const char* image_path, bool fast, char** out_error,
                                                        double timeout_seconds, kestro_recognition_stop stop,
                                                        void* stop_context) {
  *out_error = nullptr;
  const ocr::Deadline deadline(timeout_seconds, kestro::time::system_clock(), ocr::CallerStop{stop, stop_context});
  auto recognizer = fast ? ocr::make_tesseract_recognizer(ocr::Level::fast)
                         : ocr::make_tesseract_recognizer(ocr::Level::accurate, ocr::free_cores());
  auto result = ocr::recognize_file(image_path, *recognizer, deadline);
  if (!result) {
    *out_error = copy_out(result.error());
    return nullptr;
  }
  return copy_out(*result);
}

extern "C" char* kestro_warm_up_text_recognition_with_level(int level) {
  auto recognizer = level == 0 ? ocr::make_tesseract_recognizer(ocr::Level::accurate, ocr::free_cores())
                               : ocr::make_tesseract_recognizer(ocr::Level::fast);
  const kestro::Status status = ocr::warm_up(*recognizer);
  return status ? nullptr : copy_out(status.error());
}

extern "C" char* kestro_warm_up_text_recognition(void) { return kestro_warm_up_text_recognition_with_level(0); }
