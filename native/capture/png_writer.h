// Writing a captured image as a PNG file with libpng.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestro::native::capture {

inline constexpr char kCouldNotCreateFile[] = "Could not create the captured screen file";
inline constexpr char kCouldNotWriteFile[] = "Could not write the captured screen file";

// An 8-bit RGB image, rows top to bottom.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width x height x 3
};

// Writes `image` to `path`; none on success, else the error text.
std::optional<std::string> write_png(const RgbImage& image, const std::string& path);

}  // namespace kestro::native::capture
