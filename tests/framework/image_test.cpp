// PNG bytes from RGBA pixels and back.
#include "framework/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "framework/ipc/errors.h"

namespace kestro::framework {
namespace {

// PNG stores integers most significant byte first, so each step shifts the earlier bytes up and
// adds the next one below. The cast to an unsigned byte matters where char is signed: a byte of
// 0x80 or more would otherwise be sign-extended and overwrite the higher bits. The caller has to
// make sure that four bytes exist from `at` on.
std::uint32_t big_endian_at(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// Dereferences the result without a check, so callers depend on a plain 4 x 4 image encoding
// successfully.
std::string valid_png() {
  const std::vector<std::uint8_t> rgba(4 * 4 * 4, 0x80);
  return *encode_png(rgba, 4, 4);
}

TEST(Png, PixelsComeBackAsTheyWentInWithAlphaAndOrientation) {
  // 3 x 2 pixels, each different, from fully transparent to opaque: swapped sides, a mirrored row
  // or colour thrown away under a transparent pixel all show.
  constexpr std::uint32_t kWidth = 3, kHeight = 2;
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < 6; ++i) {
    // Pixel 0 becomes (1, 200, 0, 0) and pixel 5 becomes (51, 150, 200, 255), so alpha runs from 0
    // to 255 and no channel leaves the byte range.
    for (int channel : {10 * i + 1, 200 - 10 * i, 40 * i, 51 * i}) rgba.push_back(static_cast<std::uint8_t>(channel));
  }
  auto png = encode_png(rgba, kWidth, kHeight);
  ASSERT_TRUE(png.ok()) << png.error();
  // The header (IHDR, right after the 8-byte signature and its length and type) holds width then height.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  EXPECT_EQ(big_endian_at(*png, 16), kWidth);
  EXPECT_EQ(big_endian_at(*png, 20), kHeight);
  EXPECT_TRUE(is_png(*png));

  auto image = decode_png(*png);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, kWidth);
  EXPECT_EQ(image->height, kHeight);
  EXPECT_EQ(image->pixels, rgba);
}

TEST(Png, EncodingRefusesPixelsThatDoNotFillTheImage) {
  struct Case {
    std::size_t bytes;
    std::uint32_t width, height;
  };
  // A 2 x 2 image takes 16 bytes, so 15 and 17 miss by one on either side. The zero sizes are
  // refused even where the byte count matches, as in 0 bytes for 0 x 0. The last case needs 2^62
  // bytes, a product that 32-bit arithmetic would wrap to 0.
  for (const Case& c : {Case{0, 0, 0}, Case{4, 0, 1}, Case{4, 1, 0}, Case{15, 2, 2}, Case{17, 2, 2},
                        Case{16, 1, 2}, Case{4, 0x40000000u, 0x40000000u}}) {
    const std::vector<std::uint8_t> rgba(c.bytes, 0xff);
    auto png = encode_png(rgba, c.width, c.height);
    ASSERT_FALSE(png.ok()) << c.bytes << " bytes for " << c.width << " x " << c.height;
    EXPECT_EQ(png.error(), kImageSizeMismatch);
  }
}

TEST(Png, OnlyAWholePngDecodes) {
  const std::string png = valid_png();
  std::string damaged_header = png;
  // The width takes bytes 16 to 19, so flipping the low bit of byte 18 turns 4 into 260 while the
  // stored checksum still belongs to 4.
  damaged_header[18] = static_cast<char>(damaged_header[18] ^ 0x01);  // the width, under the header's checksum
  // The last 12 bytes are the closing IEND chunk: length, type and checksum of four bytes each,
  // with no data. Joined to the signature they begin and end like a PNG but hold no header or
  // pixels.
  const std::string iend_only = png.substr(0, 8) + png.substr(png.size() - 12);
  for (const std::string& bytes : {std::string(), std::string("GIF89a\x01\x00\x01\x00"), png.substr(0, png.size() / 2),
                                   png.substr(0, png.size() - 1), damaged_header, iend_only}) {
    auto image = decode_png(bytes);
    ASSERT_FALSE(image.ok()) << bytes.size() << " bytes";
    EXPECT_EQ(image.error(), kNotPng);
    EXPECT_FALSE(is_png(bytes)) << bytes.size() << " bytes";
  }
}

TEST(Png, AnImageWithoutAlphaDecodesOpaque) {
  GdkPixbuf* rgb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 1);
  gdk_pixbuf_fill(rgb, 0x336699ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(rgb, &buffer, &size, "png", nullptr, nullptr));
  // The copy takes an explicit size because PNG data contains zero bytes, and it has to be made
  // before the buffer is freed.
  const std::string png(buffer, size);
  g_free(buffer);
  g_object_unref(rgb);

  auto image = decode_png(png);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 3u);
  EXPECT_EQ(image->height, 1u);
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{0x33, 0x66, 0x99, 0xff, 0x33, 0x66, 0x99, 0xff,
                                                      0x33, 0x66, 0x99, 0xff}));
}

}  // namespace
}  // namespace kestro::framework
