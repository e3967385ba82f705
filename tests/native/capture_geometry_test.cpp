#include "native/capture/capture_geometry.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kestro::native::capture {
namespace {

TEST(ChooseDisplay, TakesTheDisplayUnderThePointerWithItsRightAndBottomEdgesOutside) {
  // Two side by side, the right one primary; a third below the left one.
  const std::vector<Monitor> displays = {
      {{0, 0, 1920, 1080}, false}, {{1920, 0, 1280, 1024}, true}, {{0, 1080, 1920, 1080}, false}};
  struct Case {
    std::optional<Point> pointer;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {Point{0, 0}, 0},
      {Point{1919.5, 500}, 0},
      {Point{1920, 500}, 1},    // the left display's right edge is outside it
      {Point{100, 1080}, 2},    // its bottom edge too
      {Point{3199, 1023}, 1},
      {Point{3200, 100}, 1},    // beyond every display: the primary
      {Point{2500, 1024}, 1},   // below the right display: the primary
      {std::nullopt, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_display(displays, c.pointer), c.expected)
        << (c.pointer ? c.pointer->x : -1) << "," << (c.pointer ? c.pointer->y : -1);
  }
  EXPECT_EQ(choose_display({{{0, 0, 10, 10}, false}}, Point{50, 50}), std::nullopt);
  EXPECT_EQ(choose_display({}, Point{0, 0}), std::nullopt);
}

TEST(OutputSize, IsCappedAtFourMegapixelsButNeverBelowOnePixelPerPoint) {
  struct Case {
    double width, height, scale;
    bool rectangle;
    std::int64_t out_width, out_height;
  };
  const Case cases[] = {
      // 1512 x 982 points at 2 pixels per point would be 5,939,136 pixels: scale about 1.6807.
      {1512, 982, 2, false, 2541, 1650},
      // 3840 x 2160 is above the cap at scale 1 and stays at scale 1.
      {3840, 2160, 1, false, 3840, 2160},
      {3840, 2160, 2, false, 3840, 2160},
      // Below 1 pixel per point is raised to 1.
      {1280, 1024, 0.5, false, 1280, 1024},
      {1920, 1080, 1, false, 1920, 1080},
      // A rectangle of 100 x 50 points at scale 2: 200 x 100 pixels; sizes round up.
      {100, 50, 2, true, 200, 100},
      {100.2, 50.1, 1, true, 101, 51},
      {2000, 2000, 2, true, 2048, 2048},
  };
  for (const Case& c : cases) {
    const OutputSize size = c.rectangle ? rectangle_size(c.width, c.height, c.scale)
                                        : whole_display_size(c.width, c.height, c.scale);
    EXPECT_EQ(size.width, c.out_width) << c.width << "x" << c.height << " @" << c.scale;
    EXPECT_EQ(size.height, c.out_height) << c.width << "x" << c.height << " @" << c.scale;
  }
  EXPECT_NEAR(whole_display_size(1512, 982, 2).scale, 1.6807, 0.0001);
}

TEST(SelectionModel, SmallDragsKeepTheOverlayAndDragsPastTheEdgeAreClamped) {
  SelectionModel model({0, 0, 1280, 1024});
  // A click without a drag, and a drag 3 points wide: nothing is chosen.
  model.press({100, 100});
  EXPECT_EQ(model.release({100, 100}), std::nullopt);
  model.press({100, 100});
  model.drag({103, 200});
  EXPECT_EQ(model.release({103, 200}), std::nullopt);
  EXPECT_TRUE(model.selection().empty());

  // Dragged up and left: the rectangle starts at the smaller corner.
  model.press({300, 200});
  const auto chosen = model.release({100, 100});
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->x, 100);
  EXPECT_EQ(chosen->y, 100);
  EXPECT_EQ(chosen->width, 200);
  EXPECT_EQ(chosen->height, 100);

  // Past the right and bottom edges: held at the screen's edge.
  model.press({1200, 1000});
  model.drag({5000, 5000});
  EXPECT_EQ(model.selection().width, 80);
  EXPECT_EQ(model.selection().height, 24);
  const auto clamped = model.release({-50, 2000});
  ASSERT_TRUE(clamped.has_value());
  EXPECT_EQ(clamped->x, 0);
  EXPECT_EQ(clamped->width, 1200);
  EXPECT_EQ(clamped->height, 24);
}

}  // namespace
}  // namespace kestro::native::capture
