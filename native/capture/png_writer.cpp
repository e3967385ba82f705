/*
 * Encodes an RgbImage as an 8-bit PNG, row by row, through a C file handle. Every exit after the
 * open closes the file and releases the libpng structs, including the one libpng's errors jump to.
 */
#include "native/capture/png_writer.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>

namespace kestro::native::capture {

std::optional<std::string> write_png(const RgbImage& image, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return kCouldNotCreateFile;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::fclose(file);
    return kCouldNotWriteFile;
  }
  // libpng reports its failures by jumping back here; nothing below needs unwinding.
  if (setjmp(png_jmpbuf(png))) {
    // The handles were set before setjmp and are not reassigned after it, so they still hold their
    // values after the jump.
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return kCouldNotWriteFile;
  }
  png_init_io(png, file);
  // Screenshots are mostly flat colour: fast filtering and compression are enough.
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t row = 0; row < image.height; ++row) {
    // The cast comes first so that the offset is multiplied in size_t rather than 32 bits.
    png_write_row(png, image.pixels.data() + static_cast<std::size_t>(row) * image.width * 3);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk only here, so a failed close counts as a failed write.
  if (std::fclose(file) != 0) return kCouldNotWriteFile;
  return std::nullopt;
}

}  // namespace kestro::native::capture
