// From the grabbed picture of a display to the image a capture writes: the chosen rectangle, or
// the whole display, at the display's pixels per point and within the pixel cap of
// whole_display_size and rectangle_size.
#pragma once

#include <cstdint>

#include "native/capture/capture_geometry.h"
#include "native/capture/png_writer.h"

namespace kestro::native::capture {

// `points` of a display whose picture has `scale` pixels per point (relative to the display's
// top-left corner, in points): the rectangle made whole points (grown outwards) and clipped to the
// display, cut from the picture and brought to rectangle_size.
RgbImage region_image(const RgbImage& picture, const Rect& points, double scale);

// The whole display of `picture` (`scale` pixels per point), brought to whole_display_size.
RgbImage display_image(RgbImage picture, double scale);

// `image` at width x height: a smaller size averages the pixels each new pixel covers.
RgbImage resized(const RgbImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace kestro::native::capture
