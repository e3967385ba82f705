// The parts of text recognition that do not depend on the recognizer: strips, placement of lines
// on the whole image, the deadline, errors and the JSON, driven by a fake recognizer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "base/time/clock.h"
#include "native/recognition/text_recognition.h"

namespace kestro::native::text_recognition {
namespace {

using namespace std::chrono_literals;

TEST(TextRecognitionStrips, PlansOnePieceUpTo1000RowsAndOverlappingStripsAbove) {
  struct Case {
    int height;
    std::vector<Strip> strips;
  };
  const std::vector<Case> cases{
      {0, {}},
      {1, {{0, 1, 0, 1}}},
      {1000, {{0, 1000, 0, 1000}}},
      {1001, {{0, 500, 0, 580}, {500, 1000, 420, 1001}, {1000, 1001, 920, 1001}}},
      {2400,
       {{0, 500, 0, 580}, {500, 1000, 420, 1080}, {1000, 1500, 920, 1580}, {1500, 2000, 1420, 2080},
        {2000, 2400, 1920, 2400}}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_strips(c.height), c.strips) << c.height;
}

// A line seen by a strip's crop, given as rows of the whole image from the top.
Box seen_in_crop(const Strip& strip, double top_row, double bottom_row) {
  const double h = strip.crop_height();
  return Box{0.25, (strip.crop_bottom - bottom_row) / h, 0.5, (bottom_row - top_row) / h};
}

TEST(TextRecognitionStrips, PlacesALineInTheStripWhoseCoreHoldsItsCentreOnly) {
  const auto strips = plan_strips(2400);
  struct Case {
    double top_row, bottom_row;
    int owner;  // index of the strip that reports it
  };
  // Centres at 717 (inside strip 1), 990 (overlap of 1 and 2, core of 1), exactly 1000 (first row of
  // strip 2's core) and 1075 (overlap, core of 2).
  for (const Case c : {Case{684, 750, 1}, Case{975, 1005, 1}, Case{985, 1015, 2}, Case{1060, 1090, 2}}) {
    int reported = 0;
    for (std::size_t i = 0; i < strips.size(); ++i) {
      const Strip& strip = strips[i];
      if (c.top_row < strip.crop_top || c.bottom_row > strip.crop_bottom) continue;
      const auto placed = place_in_image(seen_in_crop(strip, c.top_row, c.bottom_row), strip, 2400);
      if (!placed) continue;
      ++reported;
      EXPECT_EQ(static_cast<int>(i), c.owner) << c.top_row;
      // In fractions of the whole image, origin at the bottom left.
      EXPECT_DOUBLE_EQ(placed->x, 0.25);
      EXPECT_DOUBLE_EQ(placed->width, 0.5);
      EXPECT_NEAR(placed->y, (2400 - c.bottom_row) / 2400, 1e-12);
      EXPECT_NEAR(placed->height, (c.bottom_row - c.top_row) / 2400, 1e-12);
    }
    EXPECT_EQ(reported, 1) << c.top_row;
  }
}

// Rows of `height` that are even: those listed as [top, bottom) ranges.
std::vector<bool> even_at(int height, const std::vector<std::pair<int, int>>& ranges) {
  std::vector<bool> even(static_cast<std::size_t>(height), false);
  for (const auto& [top, bottom] : ranges) {
    for (int row = top; row < bottom; ++row) even[static_cast<std::size_t>(row)] = true;
  }
  return even;
}

// Rows of `height` that are even every `step` rows (the gaps between lines of text).
std::vector<bool> even_every(int height, int step) {
  std::vector<bool> even(static_cast<std::size_t>(height), false);
  for (int row = 0; row < height; row += step) even[static_cast<std::size_t>(row)] = true;
  return even;
}

TEST(TextRecognitionPieces, FindsTheRowsOfOneShadeFromEdgeToEdge) {
  // Paper, a row crossed by one dark pixel, a dark ground, and shades within the tolerance and
  // just beyond it.
  const PixPtr grey(pixCreate(30, 5, 8));
  const std::vector<std::vector<int>> rows{
      {255}, {255, 0}, {40}, {200, 200 + kEvenRowTolerance}, {200, 200 + kEvenRowTolerance + 1}};
  for (int row = 0; row < 5; ++row) {
    for (int column = 0; column < 30; ++column) {
      const std::vector<int>& shades = rows[static_cast<std::size_t>(row)];
      const int shade = column == 17 && shades.size() > 1 ? shades[1] : shades[0];
      pixSetPixel(grey.get(), column, row, static_cast<l_uint32>(shade));
    }
  }
  EXPECT_EQ(even_rows(grey.get()), (std::vector<bool>{true, false, true, true, false}));
}

TEST(TextRecognitionPieces, EndsEachStripsRegionInTheFirstGapBelowItsCoreOrKeepsTheCrop) {
  const std::vector<Strip> strips = plan_strips(1080);  // cores 0-500, 500-1000, 1000-1080
  struct Case {
    const char* name;
    std::vector<bool> even;
    std::vector<Region> regions;
  };
  const std::vector<Case> cases{
      // In the middle of the run of even rows 512..519.
      {"even rows below both cores",
       even_at(1080, {{300, 301}, {512, 520}, {1003, 1004}}),
       {{{0, 516}, true}, {{516, 1003}, true}, {{1003, 1080}, false}}},
      {"an even row on the core's last boundary", even_at(1080, {{500, 501}, {1000, 1001}}),
       {{{0, 500}, true}, {{500, 1000}, true}, {{1000, 1080}, false}}},
      // Above the core, or below the crop, an even row is no place to end a region.
      {"no even row in the overlap below", even_at(1080, {{499, 500}, {580, 600}, {1010, 1011}}),
       {{{0, 580}, false}, {{420, 1010}, true}, {{1010, 1080}, false}}},
      {"none at all", std::vector<bool>(1080, false),
       {{{0, 580}, false}, {{420, 1080}, false}, {{920, 1080}, false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_regions(c.even, strips), c.regions) << c.name;
  EXPECT_EQ(plan_regions(even_at(900, {}), plan_strips(900)), (std::vector<Region>{{{0, 900}, false}}));
}

TEST(TextRecognitionPieces, CutsTheTallestPieceAtTheEvenRowNearestItsMiddle) {
  struct Case {
    const char* name;
    std::vector<bool> even;
    std::vector<Region> regions;
    int wanted;
    std::vector<Piece> pieces;
  };
  const std::vector<Case> cases{
      {"halves, then the upper half first", even_every(1000, 10), {{{0, 1000}, false}}, 4,
       {{{0, 250}, 0}, {{250, 500}, 0}, {{500, 750}, 0}, {{750, 1000}, 0}}},
      {"one piece wanted", even_every(1000, 10), {{{0, 1000}, false}}, 1, {{{0, 1000}, 0}}},
      // The nearest even row to the middle, off it.
      {"off the middle", even_at(1000, {{430, 431}, {620, 622}}), {{{0, 1000}, false}}, 2,
       {{{0, 430}, 0}, {{430, 1000}, 0}}},
      // Nothing to cut at in the middle half, or halves under the minimum: the next tallest is cut.
      {"no even row in the middle half", even_at(1000, {{100, 101}, {900, 901}}),
       {{{0, 1000}, false}}, 2, {{{0, 1000}, 0}}},
      {"halves under the minimum", even_every(300, 10), {{{0, 300}, false}}, 2, {{{0, 300}, 0}}},
      {"the tallest cannot be cut, the next one is", even_at(1400, {{1200, 1201}}),
       {{{0, 1000}, true}, {{1000, 1400}, false}}, 3, {{{0, 1000}, 0}, {{1000, 1200}, 1}, {{1200, 1400}, 1}}},
      // A piece of even rows only holds no text.
      {"a blank half is left out", even_at(1000, {{250, 251}, {500, 1000}}), {{{0, 1000}, false}}, 2,
       {{{0, 500}, 0}}},
      {"a blank region too", even_at(1000, {{0, 400}, {600, 601}}), {{{0, 400}, true}, {{400, 1000}, false}}, 1,
       {{{400, 1000}, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_pieces(c.even, c.regions, c.wanted), c.pieces) << c.name;
  }
}

// A recognizer that "reads" each dark band of rows in the crop as one line named by its order,
// and can be told to fail or to let time pass on a given request.
class BandRecognizer final : public StripRecognizer {
 public:
  std::function<void(int request, StripOutcome&)> on_request;
  std::vector<int> crop_heights;

  StripOutcome recognize(Pix* crop, const Strip&, const Deadline&) override {
    const int width = static_cast<int>(pixGetWidth(crop));
    const int height = static_cast<int>(pixGetHeight(crop));
    crop_heights.push_back(height);
    StripOutcome outcome;
    int band_top = -1;
    for (int row = 0; row <= height; ++row) {
      l_uint32 value = 0;
      const bool dark = row < height && pixGetPixel(crop, width / 2, row, &value) == 0 && value == 1;
      if (dark && band_top < 0) band_top = row;
      if (!dark && band_top >= 0) {
        const double top = band_top, bottom = row;
        outcome.lines.push_back({"band", 0.75f, Box{0.1, (height - bottom) / height, 0.8, (bottom - top) / height}});
        band_top = -1;
      }
    }
    if (on_request) on_request(static_cast<int>(crop_heights.size()), outcome);
    return outcome;
  }
};

// A one-bit image, white, with black bands over the given rows [top, bottom).
PixPtr image_with_bands(int height, const std::vector<std::pair<int, int>>& bands) {
  PixPtr pix(pixCreate(40, height, 1));
  for (const auto& [top, bottom] : bands) pixRasterop(pix.get(), 0, top, 40, bottom - top, PIX_SET, nullptr, 0, 0);
  return pix;
}

json::Value parsed(const Result<std::string>& result) {
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
  return result.ok() ? json::parse(*result).value() : json::Value();
}

TEST(TextRecognitionLayout, ReportsALineAcrossAStripBoundaryOnceWithItsWholeImageBox) {
  const time::ManualClock clock;
  const Deadline deadline(10, clock);
  BandRecognizer recognizer;
  // Rows 990..1010 cross the boundary at row 1000 and are seen whole by the crops of strips 1 and 2;
  // rows 570..590 are cut at the bottom of strip 0's crop and seen whole by strip 1's.
  const PixPtr image = image_with_bands(2400, {{100, 120}, {570, 590}, {990, 1010}, {2300, 2320}});
  const auto lines = parsed(recognize_image(image.get(), recognizer, deadline));

  EXPECT_EQ(recognizer.crop_heights, (std::vector<int>{580, 660, 660, 660, 480}));
  ASSERT_EQ(lines.size(), 4u) << lines.dump();
  const double tops[] = {100, 570, 990, 2300};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& box = lines[i]["box"];
    EXPECT_NEAR(box[1].get<double>(), (2400 - (tops[i] + 20)) / 2400, 1e-9) << i;
    EXPECT_NEAR(box[3].get<double>(), 20.0 / 2400, 1e-9) << i;
  }
}

TEST(TextRecognitionLayout, WritesCompactLinesWithTextConfidenceAndBoxInThatOrder) {
  const time::ManualClock clock;
  const Deadline deadline(10, clock);
  BandRecognizer recognizer;
  recognizer.on_request = [](int, StripOutcome& outcome) {
    outcome.lines.insert(outcome.lines.begin(), RecognizedLine{"", 0.5f, Box{}});  // empty: skipped
    outcome.lines[1].text = "Say \"hi\"\tПривет";
  };
  const PixPtr image = image_with_bands(100, {{0, 50}});
  const auto result = recognize_image(image.get(), recognizer, deadline);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, R"([{"text":"Say \"hi\"\tПривет","confidence":0.75,"box":[0.1,0.5,0.8,0.5]}])");

  BandRecognizer blank;
  const PixPtr empty = image_with_bands(100, {});
  EXPECT_EQ(recognize_image(empty.get(), blank, deadline).value(), "[]");
}

TEST(TextRecognitionLayout, ATimeoutOfZeroFailsBeforeAnyRequest) {
  const time::ManualClock clock;
  BandRecognizer recognizer;
  const PixPtr image = image_with_bands(100, {{10, 20}});
  for (const double timeout : {0.0, -1.0}) {
    const Deadline deadline(timeout, clock);
    const auto result = recognize_image(image.get(), recognizer, deadline);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Text recognition timed out after " +
                                  std::string(timeout == 0 ? "0" : "-1") + " s");
  }
  EXPECT_TRUE(recognizer.crop_heights.empty());
}

TEST(TextRecognitionLayout, FailuresDropTheLinesOfEarlierStrips) {
  const RecognizerError boom{"Recognizer ran out of memory", "tesseract", 7, false};
  const RecognizerError cancelled{"Text recognition was cancelled", "tesseract", 1, true};
  struct Case {
    const char* name;
    std::optional<RecognizerError> error;
    bool deadline_passes;  // during the failing request
    std::string expected;
  };
  const std::vector<Case> cases{
      {"error object", boom, false, "Recognizer ran out of memory (tesseract 7)"},
      {"no error object", std::nullopt, false, "Text recognition failed"},
      {"error after the deadline", boom, true,
       "Text recognition timed out after 3 s (Tesseract: Recognizer ran out of memory (tesseract 7))"},
      {"cancelled by the deadline", cancelled, true, "Text recognition timed out after 3 s"},
      {"no error object after the deadline", std::nullopt, true, "Text recognition timed out after 3 s"},
  };
  for (const Case& c : cases) {
    time::ManualClock clock;
    const Deadline deadline(3, clock);
    BandRecognizer recognizer;
    // The first strip reads its line; the third fails.
    recognizer.on_request = [&](int request, StripOutcome& outcome) {
      if (request != 3) return;
      if (c.deadline_passes) clock.advance(3s);
      outcome.ok = false;
      outcome.error = c.error;
    };
    const PixPtr image = image_with_bands(2400, {{100, 120}});
    const auto result = recognize_image(image.get(), recognizer, deadline);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    EXPECT_EQ(recognizer.crop_heights.size(), 3u) << c.name;
  }
}

TEST(TextRecognitionLayout, ASuccessfulRequestAfterTheDeadlineStillFailsAndNoFurtherStripStarts) {
  time::ManualClock clock;
  const Deadline deadline(1, clock);
  BandRecognizer recognizer;
  recognizer.on_request = [&](int request, StripOutcome&) {
    if (request == 2) clock.advance(1s);
  };
  const PixPtr image = image_with_bands(2400, {{100, 120}});
  const auto result = recognize_image(image.get(), recognizer, deadline);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Text recognition timed out after 1 s");
  EXPECT_EQ(recognizer.crop_heights.size(), 2u);
}

TEST(TextRecognitionLayout, TextThatIsNotUtf8CannotBeSerialized) {
  const time::ManualClock clock;
  const Deadline deadline(10, clock);
  BandRecognizer recognizer;
  recognizer.on_request = [](int, StripOutcome& outcome) { outcome.lines[0].text = "bad \xff byte"; };
  const PixPtr image = image_with_bands(100, {{0, 50}});
  const auto result = recognize_image(image.get(), recognizer, deadline);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Could not serialize recognized text");
}

TEST(TextRecognitionDeadline, ExpiresWhenItsTimeHasPassedOnTheMonotonicClock) {
  time::ManualClock clock;
  const Deadline deadline(1.5, clock);
  EXPECT_FALSE(deadline.expired());
  clock.advance(1499ms);
  EXPECT_FALSE(deadline.expired());
  clock.set_wall(time::WallTime{} + 1000h);  // the wall clock plays no part
  EXPECT_FALSE(deadline.expired());
  clock.advance(1ms);
  EXPECT_TRUE(deadline.expired());

  const Deadline never(std::numeric_limits<double>::infinity(), clock);
  clock.advance(24h * 365 * 50);
  EXPECT_FALSE(never.expired());
  EXPECT_TRUE(Deadline(std::numeric_limits<double>::quiet_NaN(), clock).expired());
}

TEST(TextRecognitionWarmUp, ReportsTheRecognizersDescriptionOrAFixedText) {
  struct Case {
    std::optional<RecognizerError> error;
    std::string expected;
  };
  const std::vector<Case> cases{
      {RecognizerError{"Could not load the text recognition data for eng+rus", "tesseract", 2, false},
       "Could not load the text recognition data for eng+rus"},
      {std::nullopt, "OCR warm-up failed"},
  };
  for (const Case& c : cases) {
    BandRecognizer recognizer;
    recognizer.on_request = [&](int, StripOutcome& outcome) {
      outcome.ok = false;
      outcome.error = c.error;
    };
    const Status status = warm_up(recognizer);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), c.expected);
    // The whole sample in one request.
    EXPECT_EQ(recognizer.crop_heights, std::vector<int>{982});
  }
}

}  // namespace
}  // namespace kestro::native::text_recognition
