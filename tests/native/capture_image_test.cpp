#include "native/capture/capture_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace kestro::native::capture {
namespace {

// A picture whose every pixel tells where it is: red = x mod 256, green = y mod 256, blue 0x80.
RgbImage pattern(std::uint32_t width, std::uint32_t height) {
  RgbImage image{width, height, {}};
  image.pixels.reserve(std::size_t(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      image.pixels.insert(image.pixels.end(), {std::uint8_t(x & 0xFF), std::uint8_t(y & 0xFF), 0x80});
    }
  }
  return image;
}

RgbImage uniform(std::uint32_t width, std::uint32_t height) {
  RgbImage image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
  for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
    image.pixels[i] = 0x20;
    image.pixels[i + 1] = 0x90;
    image.pixels[i + 2] = 0xE0;
  }
  return image;
}

// Where in the picture the image's pixel (x, y) came from, read from the pattern.
std::pair<int, int> origin(const RgbImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.pixels.data() + (std::size_t(y) * image.width + x) * 3;
  return {p[0], p[1]};
}

TEST(RegionImage, IsTheRectangleMadeWholeAtThePixelsPerPoint) {
  struct Case {
    const char* name;
    Rect points;
    double scale;
    std::uint32_t width, height;
    std::pair<int, int> first;  // where the first pixel came from
  };
  const Case cases[] = {
      {"whole points", {100, 100, 200, 100}, 1, 200, 100, {100, 100}},
      {"grown outwards", {10.2, 20.5, 30, 40}, 1, 31, 41, {10, 20}},
      // 100 x 50 points at two pixels per point: 200 x 100 pixels, from the picture's (100, 100).
      {"scale 2", {50, 50, 100, 50}, 2, 200, 100, {100, 100}},
      {"scale 2, grown", {50.5, 50.5, 99, 49}, 2, 200, 100, {100, 100}},
      // Clipped to the display (the picture is 640 x 512 points at scale 2).
      {"past the edge", {600, 500, 100, 100}, 2, 80, 24, {1200 & 0xFF, 1000 & 0xFF}},
  };
  const RgbImage picture = pattern(1280, 1024);
  for (const Case& c : cases) {
    const RgbImage image = region_image(picture, c.points, c.scale);
    EXPECT_EQ(image.width, c.width) << c.name;
    EXPECT_EQ(image.height, c.height) << c.name;
    ASSERT_EQ(image.pixels.size(), std::size_t(image.width) * image.height * 3) << c.name;
    if (image.width == 0) continue;
    EXPECT_EQ(origin(image, 0, 0), c.first) << c.name;
    // Not resized: every pixel is the picture's own, one to one.
    const auto [x0, y0] = c.first;
    EXPECT_EQ(origin(image, image.width - 1, image.height - 1),
              std::make_pair(int((x0 + image.width - 1) & 0xFF), int((y0 + image.height - 1) & 0xFF)))
        << c.name;
  }
}

TEST(CaptureImage, IsBroughtWithinThePixelCap) {
  // A 1512 x 982-point display at two pixels per point: 2541 x 1650 pixels, the colour kept.
  const RgbImage display = display_image(uniform(3024, 1964), 2);
  EXPECT_EQ(display.width, 2541u);
  EXPECT_EQ(display.height, 1650u);
  ASSERT_EQ(display.pixels.size(), std::size_t(2541) * 1650 * 3);
  for (std::size_t at : {std::size_t{0}, display.pixels.size() / 2 / 3 * 3, display.pixels.size() - 3}) {
    EXPECT_EQ(display.pixels[at], 0x20);
    EXPECT_EQ(display.pixels[at + 1], 0x90);
    EXPECT_EQ(display.pixels[at + 2], 0xE0);
  }
  // Within the cap, or at one pixel per point, the picture is kept as it is.
  EXPECT_EQ(display_image(pattern(1280, 1024), 2).pixels, pattern(1280, 1024).pixels);
  EXPECT_EQ(display_image(uniform(3840, 2160), 1).width, 3840u);

  // A rectangle of 1200 x 1000 points at scale 2 would be 4,800,000 pixels: 2244 x 1870.
  const RgbImage region = region_image(uniform(2600, 2100), {10, 10, 1200, 1000}, 2);
  EXPECT_EQ(region.width, 2244u);
  EXPECT_EQ(region.height, 1870u);
  EXPECT_EQ(region.pixels[0], 0x20);
}

}  // namespace
}  // namespace kestro::native::capture
