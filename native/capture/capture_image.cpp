/*
 * Cuts a grabbed picture down to the chosen rectangle, or takes it whole, then brings it to the
 * size the geometry rules allow. Both paths end in at_size, which resamples through gdk-pixbuf
 * only when the size differs. Pixel rows are packed at three bytes per pixel throughout.
 */
#include "native/capture/capture_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestro::native::capture {
namespace {

// `value` pixels as a whole number within [0, limit].
std::uint32_t whole_pixels(double value, std::uint32_t limit) {
  return static_cast<std::uint32_t>(std::clamp(std::llround(value), 0LL, static_cast<long long>(limit)));
}

// Needs x0 <= x1 <= image.width and y0 <= y1 <= image.height: the sizes are unsigned differences
// and the rows are read without a bounds check.
RgbImage cut_out(const RgbImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
  RgbImage out;
  out.width = x1 - x0;
  out.height = y1 - y0;
  out.pixels.reserve(std::size_t(out.width) * out.height * 3);
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::uint8_t* row = image.pixels.data() + (std::size_t(y) * image.width + x0) * 3;
    out.pixels.insert(out.pixels.end(), row, row + std::size_t(out.width) * 3);
  }
  return out;
}

RgbImage at_size(RgbImage image, const OutputSize& size) {
  if (size.width == image.width && size.height == image.height) return image;
  return resized(image, static_cast<std::uint32_t>(std::max<std::int64_t>(size.width, 1)),
                 static_cast<std::uint32_t>(std::max<std::int64_t>(size.height, 1)));
}

}  // namespace

RgbImage region_image(const RgbImage& picture, const Rect& points, double scale) {
  // Edges are widened to whole points before scaling: x 10.4 with width 5.2 at scale 2 gives floor
  // 10 and ceil 16, so pixels 20 to 32.
  const std::uint32_t x0 = whole_pixels(std::floor(points.x) * scale, picture.width);
  const std::uint32_t y0 = whole_pixels(std::floor(points.y) * scale, picture.height);
  // Keeps the end from falling before the start, which would wrap the unsigned width in cut_out.
  const std::uint32_t x1 = std::max(x0, whole_pixels(std::ceil(points.x + points.width) * scale, picture.width));
  const std::uint32_t y1 = std::max(y0, whole_pixels(std::ceil(points.y + points.height) * scale, picture.height));
  RgbImage cut = cut_out(picture, x0, y0, x1, y1);
  if (cut.width == 0 || cut.height == 0) return cut;
  // The size is taken from the clipped cut, not from the requested points: 12 pixels at scale 2
  // are 6 points, which come back as 12 pixels unless the cap lowers the scale.
  return at_size(std::move(cut), rectangle_size((x1 - x0) / scale, (y1 - y0) / scale, scale));
}

RgbImage display_image(RgbImage picture, double scale) {
  if (picture.width == 0 || picture.height == 0) return picture;
  // Computed before the picture is moved from. A 3840 x 2160 picture at scale 2 is 1920 x 1080
  // points and comes out as 2731 x 1536.
  const OutputSize size = whole_display_size(picture.width / scale, picture.height / scale, scale);
  return at_size(std::move(picture), size);
}

RgbImage resized(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  RgbImage out;
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return out;
  // gdk-pixbuf's bilinear mode integrates over the area each new pixel covers when it shrinks.
  GdkPixbuf* source = gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, FALSE, 8, int(image.width),
                                               int(image.height), int(image.width * 3), nullptr, nullptr);
  GdkPixbuf* scaled = source ? gdk_pixbuf_scale_simple(source, int(width), int(height), GDK_INTERP_BILINEAR) : nullptr;
  // The source only borrows image.pixels, while the scaled pixbuf has its own memory, so the
  // source can go now.
  if (source) g_object_unref(source);
  if (scaled == nullptr) return out;
  // A pixbuf may pad its rows, so the copy steps by its stride on one side and by width * 3 on the
  // other.
  const int stride = gdk_pixbuf_get_rowstride(scaled);
  const int channels = gdk_pixbuf_get_n_channels(scaled);
  const guchar* pixels = gdk_pixbuf_read_pixels(scaled);
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    const guchar* row = pixels + std::size_t(y) * stride;
    std::uint8_t* to = out.pixels.data() + std::size_t(y) * width * 3;
    if (channels == 3) {
      std::memcpy(to, row, std::size_t(width) * 3);
    } else {
      // Keeps the first three bytes of each pixel and drops the rest, such as alpha.
      for (std::uint32_t x = 0; x < width; ++x) std::memcpy(to + x * 3, row + std::size_t(x) * channels, 3);
    }
  }
  g_object_unref(scaled);
  return out;
}

}  // namespace kestro::native::capture
