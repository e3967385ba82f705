// PNG images: encoding pixels to PNG bytes and decoding them back, so that the application can
// draw or ship icons without a toolkit of its own. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"

namespace kestro::framework {

// Pixels of 4 bytes (red, green, blue, alpha; not premultiplied), row after row from the top,
// without padding between rows.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Fails with kImageSizeMismatch unless `rgba` holds exactly width * height pixels of an image
// at least 1 x 1, and with kPngEncodeFailed when the encoder gives up.
Result<std::string> encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                               std::uint32_t height);

// Fails with kNotPng for anything but a whole PNG file (a cut-off one too). Images without an
// alpha channel come back opaque.
Result<RgbaImage> decode_png(std::string_view png);

// True when `bytes` are a whole PNG file that decodes.
bool is_png(std::string_view bytes);

}  // namespace kestro::framework
