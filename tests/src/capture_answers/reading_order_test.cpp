#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "src/capture_answers/capture_types.h"
#include "src/capture_answers/linux_capture.h"

namespace kestro::capture_answers {
namespace {

OcrBlock block(std::string text, double x, double y, double width, double height) {
  return OcrBlock{std::move(text), std::nullopt, {x, y, width, height}};
}

std::vector<std::string> ordered(std::vector<OcrBlock> blocks) {
  order_ocr_blocks(blocks);
  std::vector<std::string> texts;
  for (const auto& b : blocks) texts.push_back(b.text);
  return texts;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct OrderCase {
  const char* name;
  std::vector<OcrBlock> input;
  std::vector<std::string> expected;
};

// Heights and offsets are binary fractions, so that "exactly half" is exact.
TEST(ReadingOrder, LinesTopToBottomEachLeftToRight) {
  const std::vector<OrderCase> cases = {
      {"a line left to right although its right block sits higher",
       {block("left", 0.1, 0.5, 0.2, 0.25), block("right", 0.5, 0.5625, 0.2, 0.25)},
       {"left", "right"}},
      {"overlap of exactly half the smaller height starts a new line",
       {block("left", 0.1, 0.5, 0.2, 0.25), block("right", 0.5, 0.625, 0.2, 0.25)},
       {"right", "left"}},
      {"each block is measured against the line's first block, not its neighbour",
       {block("anchor", 0.5, 0.5, 0.2, 0.25), block("middle", 0.3, 0.4375, 0.2, 0.25),
        block("lowest", 0.1, 0.375, 0.2, 0.25)},
       {"middle", "anchor", "lowest"}},
      {"whole lines are kept in top-to-bottom order",
       {block("bottom", 0.0, 0.0, 0.5, 0.125), block("top right", 0.6, 0.75, 0.3, 0.125),
        block("top left", 0.1, 0.75, 0.3, 0.125)},
       {"top left", "top right", "bottom"}},
      {"-0.0 comes before +0.0",
       {block("plus", 0.0, 0.5, 0.1, 0.25), block("minus", -0.0, 0.5, 0.1, 0.25)},
       {"minus", "plus"}},
      // The negative NaN sorts first and anchors the line; its NaN edge is passed over, so the
      // finite blocks join it. The positive NaN sorts last, and against the anchor's NaN edges
      // it opens a line of its own (measured against "a" it would have joined and come first).
      {"a negative NaN top sorts first, a positive one last",
       {block("nan", 0.0, kNaN, 0.1, 0.25), block("b", 0.5, 0.5, 0.1, 0.25),
        block("negative nan", 0.9, std::copysign(kNaN, -1.0), 0.1, 0.25), block("a", 0.2, 0.5, 0.1, 0.25)},
       {"a", "b", "negative nan", "nan"}},
      {"a missing height is passed over: the block joins by the other's extent",
       {block("no height", 0.1, 0.5, 0.2, kNaN), block("sized", 0.6, 0.4, 0.2, 0.25)},
       {"no height", "sized"}},
      {"equal blocks keep their order",
       {block("first", 0.1, 0.5, 0.2, 0.25), block("second", 0.1, 0.5, 0.2, 0.25)},
       {"first", "second"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ordered(c.input), c.expected) << c.name;
}

TEST(OcrBlockJson, ReadsBothFormsAndWritesTheObjectForm) {
  auto read = read_ocr_blocks(
      R"([{"text":"Hello","confidence":0.5,"box":[0,0.25,1,0.5],"extra":{"x":1}},)"
      R"(["World",null,[0.5,0,0.25,1]], {"text":"Third","confidence":null,"box":[1,1,1,1]}])");
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0], (OcrBlock{"Hello", 0.5, {0, 0.25, 1, 0.5}}));
  EXPECT_EQ((*read)[1], (OcrBlock{"World", std::nullopt, {0.5, 0, 0.25, 1}}));
  // Whole numbers with ".0", no "confidence" when there is none.
  EXPECT_EQ(json::to_compact(*read),
            R"([{"text":"Hello","confidence":0.5,"box":[0.0,0.25,1.0,0.5]},)"
            R"({"text":"World","box":[0.5,0.0,0.25,1.0]},{"text":"Third","box":[1.0,1.0,1.0,1.0]}])");
}

TEST(OcrBlockJson, RefusesWhatIsNotABlockList) {
  std::string deep;
  for (int i = 0; i < 129; ++i) deep += "[";
  for (int i = 0; i < 129; ++i) deep += "]";
  const std::vector<std::string> refused = {
      R"([{"text":"a","box":[0,0,1]}])",                     // three numbers
      R"([{"text":"a","box":[0,0,1,1,1]}])",                 // five
      R"([{"text":"a","box":[0,0,"1",1]}])",                 // not a number
      R"([{"box":[0,0,1,1]}])",                              // no text
      R"([{"text":"a"}])",                                   // no box
      R"([{"text":"a","text":"b","box":[0,0,1,1]}])",        // a repeated key
      R"([{"text":"a","box":[0,0,1,1],"x":1,"x":2}])",       // also among skipped keys
      R"([{"text":"a","box":[0,0,1,1]}] x)",                 // text after the list
      R"({"text":"a","box":[0,0,1,1]})",                     // not a list
      deep,                                                  // deeper than 128 levels
  };
  for (const auto& text : refused) EXPECT_FALSE(read_ocr_blocks(text).ok()) << text;
}

}  // namespace
}  // namespace kestro::capture_answers
