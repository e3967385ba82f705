/*
 * Converts between raw RGBA pixels and PNG bytes through GdkPixbuf. Decoding and the validity
 * check share one loader helper, which hands its caller a reference to release; decoding then
 * brings the image to 8-bit RGBA and packs its rows. Encoding lends the caller's pixels to a
 * pixbuf for the length of the call. No state is kept between calls.
 */
#include "framework/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <climits>
#include <cstring>

#include "framework/ipc/errors.h"

namespace kestro::framework {
namespace {

// GdkPixbuf measures rows in int.
constexpr std::uint64_t kMaxSide = INT_MAX / 4;

// The loader accepts a cut-off file and shows what it got; a whole PNG ends with its IEND chunk.
bool ends_like_png(std::string_view bytes) {
  // A zero length field, the type IEND and its checksum. The explicit 12 is needed because a plain
  // literal would end at the first zero byte.
  constexpr std::string_view kEnd("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  return bytes.size() >= kEnd.size() && bytes.substr(bytes.size() - kEnd.size()) == kEnd;
}

// A new reference to the decoded image, or nullptr.
GdkPixbuf* load_png(std::string_view png) {
  if (!ends_like_png(png)) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  // The close stands left of && so that it runs even after a failed write; a loader must be closed
  // before its last reference goes.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* image = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the pixbuf it returns, so without this reference the image would die with the
  // loader.
  if (image) g_object_ref(image);
  g_object_unref(loader);
  return image;
}

}  // namespace

Result<std::string> encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                               std::uint32_t height) {
  const std::uint64_t expected = std::uint64_t{width} * height * 4;
  if (width == 0 || height == 0 || rgba.size() != expected) return Err(kImageSizeMismatch);
  // Keeps width * 4, the row length passed below, within int.
  if (width > kMaxSide || height > kMaxSide) return Err(kPngEncodeFailed);
  // Wraps the pixels without copying them, so `rgba` must stay alive until the pixbuf is released.
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                                static_cast<int>(height), static_cast<int>(width * 4));
  g_bytes_unref(bytes);
  if (!pixbuf) return Err(kPngEncodeFailed);
  gchar* buffer = nullptr;
  gsize size = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return Err(kPngEncodeFailed);
  std::string png(buffer, size);
  g_free(buffer);
  return png;
}

Result<RgbaImage> decode_png(std::string_view png) {
  GdkPixbuf* loaded = load_png(png);
  if (!loaded) return Err(kNotPng);
  GdkPixbuf* image = loaded;
  if (!gdk_pixbuf_get_has_alpha(loaded)) {
    // Makes a new pixbuf with opaque alpha; FALSE means that no colour is turned transparent.
    image = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    if (!image) return Err(kNotPng);
  }
  if (gdk_pixbuf_get_bits_per_sample(image) != 8 || gdk_pixbuf_get_n_channels(image) != 4) {
    g_object_unref(image);
    return Err(kNotPng);
  }
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(image));
  out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(image));
  const std::size_t row = std::size_t{out.width} * 4;
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(image));
  const guint8* pixels = gdk_pixbuf_read_pixels(image);
  out.pixels.resize(row * out.height);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    // Source rows may be padded: with 3 channels and alpha added, rows still start `stride` bytes
    // apart, while the output packs them `row` bytes apart.
    std::memcpy(out.pixels.data() + y * row, pixels + y * stride, row);
  }
  g_object_unref(image);
  return out;
}

bool is_png(std::string_view bytes) {
  GdkPixbuf* image = load_png(bytes);
  if (image) g_object_unref(image);
  return image != nullptr;
}

}  // namespace kestro::framework
