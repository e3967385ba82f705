// The parts of text recognition that do not depend on the recognizer: strips, placement of lines
// on the whole image, the deadline, errors and the JSON, driven by a fake recognizer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "base/time/clock.h"
#include "native/linux/text_recognition.h"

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

// A recognizer that "reads" each dark band of rows in the crop as one line named by its order,
// and can be told to fail or to let time pass on a given request.
class BandRecognizer final : public StripRecognizer {
 public:
  std::function<void(int request, StripOutcome&)> on_request;
  std::vector<int> crop_heights;

  StripOutcome recognize(Pix* crop, const Deadline&) override {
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
