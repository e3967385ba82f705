/*
 * Checks a window frame's size and position limits and its JSON form. A table passes each frame
 * through validate twice, once for Focus Mode and once as a workspace, which has the larger
 * minimum size; a refusal carries the same error text in both modes. The second test reads a frame
 * from an object and from an array, writes the object's frame back, and then tries texts that must
 * be refused with a telling message.
 */
#include "src/settings/window_geometry.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kestro::settings {
namespace {

TEST(WindowGeometry, ValidatesSizeAndPositionInBothModes) {
  struct Case {
    const char* name;
    WindowGeometry frame;
    bool valid_in_focus_mode;
    bool valid_as_workspace;
  };
  // NaN compares false with any bound, so a check written as "below the minimum or above the
  // maximum" would let it pass. Two rows pin that it is refused, as a size and as a position.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"Focus Mode minimum", {400, 300, {}, {}}, true, false},
      {"workspace minimum", {600, 400, {}, {}}, true, true},
      {"largest frame", {5740, 3000, {}, {}}, true, true},
      {"too wide", {5740.1, 600, {}, {}}, false, false},
      {"too tall", {600, 3000.5, {}, {}}, false, false},
      {"width below Focus Mode minimum", {399.9, 500, {}, {}}, false, false},
      {"width not a number", {kNaN, 500, {}, {}}, false, false},
      {"only positionX", {600, 400, 10, {}}, false, false},
      {"only positionY", {600, 400, {}, 10}, false, false},
      {"positions at the limit", {600, 400, -100000, 100000}, true, true},
      {"position beyond the limit", {600, 400, 100000.5, 0}, false, false},
      {"position not a number", {600, 400, 0, kNaN}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool focus : {true, false}) {
      const Status valid = c.frame.validate(focus);
      EXPECT_EQ(valid.ok(), focus ? c.valid_in_focus_mode : c.valid_as_workspace);
      if (!valid.ok()) {
        EXPECT_EQ(valid.error(), kInvalidFocusModeWindowGeometry);
      }
    }
  }
}

TEST(WindowGeometry, RequiresSizeAndReadsPositionsAsOptional) {
  // positionX is null and positionY is left out. Both read as empty, and both are written back as
  // null.
  auto object = json::from_text<WindowGeometry>(R"({"width":600,"height":400,"positionX":null})");
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_FALSE(object->position_x.has_value());
  EXPECT_EQ(json::to_compact(*object),
            R"({"width":600.0,"height":400.0,"positionX":null,"positionY":null})");

  // The array form is positional and needs all four items: three are refused below, although an
  // object may omit its positions.
  auto array = json::from_text<WindowGeometry>("[600, 400, 1, 2]");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->position_x, 1);

  const std::pair<const char*, const char*> refused[] = {
      {R"({"width":600})", "missing field `height`"},
      {"[600, 400, 1]", "invalid length 3"},
      {"[600, 400, 1, 2, 3]", "invalid length 5"},
      {R"({"width":600,"height":400,"height":500})", "duplicate field `height`"},
  };
  for (const auto& [text, error] : refused) {
    auto read = json::from_text<WindowGeometry>(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_NE(read.error().find(error), std::string::npos) << read.error();
  }
}

}  // namespace
}  // namespace kestro::settings
