// Recognition of a capture through the real recognizer, on an image rendered here.
#include "src/capture_answers/linux_capture.h"

#include <cairo.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "src/capture_answers/ocr_warmup.h"
#include "tests/support/temp_folder.h"

namespace kestro::capture_answers {
namespace {

// Three words over two lines: the lower line starts further left, and the upper line's second word
// stands apart from its first, so that the recognizer sees separate blocks.
bool render_page(const std::filesystem::path& png) {
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, 640, 160), cairo_surface_destroy);
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), cairo_destroy);
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  cairo_set_source_rgb(cr.get(), 0, 0, 0);
  cairo_select_font_face(cr.get(), "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr.get(), 32);
  cairo_move_to(cr.get(), 120, 60);
  cairo_show_text(cr.get(), "Quarterly");
  cairo_move_to(cr.get(), 460, 60);
  cairo_show_text(cr.get(), "Budget");
  cairo_move_to(cr.get(), 20, 130);
  cairo_show_text(cr.get(), "Revenue grew");
  return cairo_surface_write_to_png(surface.get(), png.c_str()) == CAIRO_STATUS_SUCCESS;
}

TEST(CaptureRecognition, ARenderedPageComesBackAsBlocksInReadingOrder) {
  test_support::TempFolder folder;
  const auto png = folder.path() / "page.png";
  ASSERT_TRUE(render_page(png));
  WarmupWorker warmup;  // not warmed up: the fast level
  TextRecognition recognition;

  auto capture = recognize_screenshot({png, CaptureMode::screenInstant, true, {}, {}}, warmup, recognition);
  ASSERT_TRUE(capture.ok()) << capture.error();
  std::string text;
  for (const auto& block : capture->blocks) {
    text += block.text + "\n";
    EXPECT_GE(block.height(), 0.0);
    EXPECT_LE(block.y() + block.height(), 1.0 + 1e-9);
  }
  const auto quarterly = text.find("Quarterly");
  const auto budget = text.find("Budget");
  const auto revenue = text.find("Revenue");
  ASSERT_NE(quarterly, std::string::npos) << text;
  ASSERT_NE(budget, std::string::npos) << text;
  ASSERT_NE(revenue, std::string::npos) << text;
  EXPECT_LT(quarterly, budget) << text;
  EXPECT_LT(budget, revenue) << text;
  EXPECT_EQ(capture->id.rfind("capture-" + std::to_string(::getpid()) + "-", 0), 0u) << capture->id;
  EXPECT_EQ(capture->image.size(), std::filesystem::file_size(png)) << "the image was to be kept";
  EXPECT_EQ(capture->mode, CaptureMode::screenInstant);
}

// The recognizer's failure to decode an image carries the image-reader marker, so the capture reads
// the image once more before it gives up, and says so.
TEST(CaptureRecognition, AnImageTheReaderCannotDecodeIsReadTwice) {
  test_support::TempFolder folder;
  const auto png = folder.path() / "torn.png";
  test_support::write_text(png, "\x89PNG torn off");
  WarmupWorker warmup;
  TextRecognition recognition;

  auto capture = recognize_screenshot({png, CaptureMode::selection, false, {}, {}}, warmup, recognition);
  ASSERT_FALSE(capture.ok());
  const std::string once = "Could not recognize captured text: The image reader could not decode the captured image";
  EXPECT_EQ(capture.error(), once + " (retried after: " + once + ")");
}

}  // namespace
}  // namespace kestro::capture_answers
