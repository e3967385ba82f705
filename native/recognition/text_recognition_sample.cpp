// The image the warm-up reads: English and Russian prose and light-on-dark code, the kinds of
// content real captures hold, so that the warm-up loads every model a capture needs.
#include <cairo.h>

#include <array>
#include <cstdint>
#include <memory>

#include "native/recognition/text_recognition.h"

namespace kestro::native::text_recognition {

namespace {

// Both the cairo surface and the Pix take these sizes, and the copy loop indexes both images by
// them. At 982 rows the sample stays under kSinglePieceMaxHeight (1000).
constexpr int kWidth = 1512;
constexpr int kHeight = 982;

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// Positions below are given with the origin at the bottom left (the text's baseline), as the
// layout was designed; cairo counts rows from the top.
void show_line(cairo_t* cr, double x, double baseline_from_bottom, const char* text) {
  // A baseline 900 from the bottom lands on row 982 - 900 = 82.
  cairo_move_to(cr, x, kHeight - baseline_from_bottom);
  cairo_show_text(cr, text);
}

void draw_sample(cairo_t* cr) {
  // The white paint covers the whole surface, so it has to come before anything else is drawn.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 32);
  show_line(cr, 32, 900, "Read the question and answer. Прочитайте вопрос и ответьте.");

  constexpr std::array kProse{
      "Implement groupBy in TypeScript. Preserve item order and do not mutate the input.",
      "Explain the time and space complexity. Include empty input and duplicate keys.",
      "Реализуйте группировку элементов. Сохраните порядок и не изменяйте исходный массив.",
      "Какие граничные случаи нужно проверить? Объясните сложность алгоритма.",
      "Input: [{ id: 1, team: 'blue' }, { id: 2, team: 'blue' }]  Output: { blue: [...] }",
      "Tests: groupBy([], keyOf) returns {}. Keys such as __proto__ must be safe.",
  };
  cairo_set_font_size(cr, 18);
  for (std::size_t i = 0; i < kProse.size(); ++i) show_line(cr, 32, 848 - 30.0 * i, kProse[i]);

  // The code panel: 1448 x 440 at (32, 200) from the bottom left, nearly black.
  cairo_set_source_rgb(cr, 0.08, 0.08, 0.08);
  // cairo wants the top-left corner: 982 - 200 - 440 = 342, so the panel fills rows 342 to 782.
  cairo_rectangle(cr, 32, kHeight - 200 - 440, 1448, 440);
  cairo_fill(cr);

  constexpr std::array kCode{
      "function groupBy<T>(",
      "  items: readonly T[],",
      "  keyOf: (item: T) => string,",
      "): Record<string, T[]> {",
      "  const groups = Object.create(null) as Record<string, T[]>;",
      "  for (const item of items) {",
      "    const key = keyOf(item);",
      "    if (!groups[key]) groups[key] = [];",
      "    groups[key].push(item);",
      "  }",
      "  return groups;",
      "}",
      "// O(n) time, O(n) space. Example: keyOf = (item) => item.team",
  };
  // The source colour is still the panel's; without this change the code would be drawn dark on
  // dark.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_select_font_face(cr, "DejaVu Sans Mono", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 16);
  // The thirteenth baseline is 598 - 360 = 238, still above the panel's bottom edge at 200.
  for (std::size_t i = 0; i < kCode.size(); ++i) show_line(cr, 56, 598 - 30.0 * i, kCode[i]);

  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);
  show_line(cr, 32, 120, "Question 1 of 3   •   Results   •   Settings   |   Вопрос 1 из 3   •   Настройки");
}

}  // namespace

// Draws with cairo, then copies pixel by pixel into a Pix that the caller owns.
PixPtr render_warm_up_sample() {
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight));
  // cairo reports a failed creation through the status of a non-null surface, so a null check
  // would miss it.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  {
    // A cairo context keeps its first error, so one status check after all the drawing covers
    // every call. The scope releases the context before the pixels are read.
    std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
    draw_sample(cr.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  }
  // Pending drawing must reach the memory buffer before it is read directly.
  cairo_surface_flush(surface.get());

  PixPtr pix(pixCreate(kWidth, kHeight, 32));
  if (!pix) return nullptr;
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  // The stride counts bytes while Leptonica's row length counts 32-bit words, hence the byte
  // pointer for the source and the word pointer for the target.
  const int stride = cairo_image_surface_get_stride(surface.get());
  l_uint32* rows = pixGetData(pix.get());
  const int words_per_row = static_cast<int>(pixGetWpl(pix.get()));
  for (int y = 0; y < kHeight; ++y) {
    const auto* source = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    l_uint32* target = rows + static_cast<std::ptrdiff_t>(y) * words_per_row;
    for (int x = 0; x < kWidth; ++x) {
      // cairo keeps 0x00RRGGBB in native words; leptonica 0xRRGGBBAA.
      const std::uint32_t rgb = source[x];
      l_uint32 pixel = 0;
      // For example, 0x00112233 splits into 0x11, 0x22 and 0x33 and becomes 0x11223300.
      composeRGBPixel(static_cast<l_int32>((rgb >> 16) & 0xff), static_cast<l_int32>((rgb >> 8) & 0xff),
                      static_cast<l_int32>(rgb & 0xff), &pixel);
      target[x] = pixel;
    }
  }
  return pix;
}

}  // namespace kestro::native::text_recognition
