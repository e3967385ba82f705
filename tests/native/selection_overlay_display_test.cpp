// The region-selection overlay on a real X display (Xvfb, openbox), driven with xdotool: the drag
// gives the image of the dragged rectangle, and every way of cancelling leaves no overlay window
// behind (checked with xwininfo).
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/kestro_native.h"
#include "tests/native/display_test_support.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace kestro::native_display_test;
using namespace std::chrono_literals;

// Gives the screen a pattern whose every pixel tells where it is: red = x mod 256, green = y mod
// 256, blue 0x80.
void pattern_background() {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  const int width = attributes.width, height = attributes.height;
  auto* data = static_cast<char*>(std::malloc(std::size_t(width) * height * 4));
  XImage* image = XCreateImage(display, attributes.visual, unsigned(attributes.depth), ZPixmap, 0, data,
                               unsigned(width), unsigned(height), 32, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) XPutPixel(image, x, y, ((x & 0xFF) << 16) | ((y & 0xFF) << 8) | 0x80);
  }
  const Pixmap pixmap = XCreatePixmap(display, root, unsigned(width), unsigned(height), unsigned(attributes.depth));
  XPutImage(display, pixmap, DefaultGC(display, DefaultScreen(display)), image, 0, 0, 0, 0, unsigned(width),
            unsigned(height));
  XDestroyImage(image);
  XSetWindowBackgroundPixmap(display, root, pixmap);
  XFreePixmap(display, pixmap);
  XClearWindow(display, root);
  XSync(display, False);
}

class SelectionOverlayOnX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    pattern_background();
  }

  // Starts a region capture on its own thread and waits until the overlay is on screen.
  std::future<std::optional<std::string>> start() {
    auto result = std::async(std::launch::async, [png = png_] {
      char* error = kestro_capture_selection_excluding_self(png.c_str());
      std::optional<std::string> text;
      if (error) text = error;
      kestro_free_string(error);
      return text;
    });
    EXPECT_TRUE(pump_until([] { return overlay_on_screen(); }));
    return result;
  }

  static std::optional<std::string> outcome(std::future<std::optional<std::string>>& result) {
    EXPECT_TRUE(pump_until([&] { return result.wait_for(0s) == std::future_status::ready; }));
    return result.get();
  }

  kestro::test_support::TempFolder folder_;
  std::string png_ = (folder_.path() / "region.png").string();
};

TEST_F(SelectionOverlayOnX11, ADragGivesTheImageOfTheDraggedRectangle) {
  auto result = start();
  run({"xdotool", "mousemove", "100", "100", "mousedown", "1", "mousemove", "200", "150", "mousemove", "300", "200",
       "mouseup", "1"});
  ASSERT_EQ(outcome(result), std::nullopt);
  EXPECT_FALSE(overlay_on_screen());

  GError* failure = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png_.c_str(), &failure);
  ASSERT_NE(image, nullptr) << failure->message;
  EXPECT_EQ(gdk_pixbuf_get_width(image), 200);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 100);
  // The pattern itself, undimmed: the overlay is never in the picture.
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  const int stride = gdk_pixbuf_get_rowstride(image), channels = gdk_pixbuf_get_n_channels(image);
  for (const auto& [px, py] : std::vector<std::pair<int, int>>{{0, 0}, {199, 99}, {57, 31}, {150, 90}}) {
    const guchar* p = pixels + py * stride + px * channels;
    EXPECT_EQ(p[0], (100 + px) & 0xFF) << px << "," << py;
    EXPECT_EQ(p[1], (100 + py) & 0xFF) << px << "," << py;
    EXPECT_EQ(p[2], 0x80) << px << "," << py;
  }
  g_object_unref(image);
}

TEST_F(SelectionOverlayOnX11, SmallDragsKeepTheOverlayAndEscapeCancels) {
  auto result = start();
  // A click, then a drag 3 points wide: nothing chosen, the overlay stays.
  run({"xdotool", "mousemove", "400", "400", "click", "1"});
  run({"xdotool", "mousemove", "400", "400", "mousedown", "1", "mousemove", "403", "500", "mouseup", "1"});
  pump();
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(overlay_on_screen());

  run({"xdotool", "key", "Escape"});
  EXPECT_EQ(outcome(result), "Screen capture was cancelled");
  EXPECT_FALSE(overlay_on_screen());
}

TEST_F(SelectionOverlayOnX11, CancelFromAnotherThreadAndANewCaptureCloseTheOverlay) {
  auto first = start();
  auto second = std::async(std::launch::async, [png = png_] {
    char* error = kestro_capture_selection_excluding_self(png.c_str());
    std::optional<std::string> text;
    if (error) text = error;
    kestro_free_string(error);
    return text;
  });
  // The second capture ends the first as cancelled, then shows its own overlay.
  EXPECT_EQ(outcome(first), "Screen capture was cancelled");
  ASSERT_TRUE(pump_until([] { return overlay_on_screen(); }));
  std::thread([] { kestro_cancel_interactive_capture(); }).join();
  EXPECT_EQ(outcome(second), "Screen capture was cancelled");
  EXPECT_FALSE(overlay_on_screen());
}

TEST_F(SelectionOverlayOnX11, ARightClickCancels) {
  auto result = start();
  run({"xdotool", "mousemove", "500", "500", "click", "3"});
  EXPECT_EQ(outcome(result), "Screen capture was cancelled");
  EXPECT_FALSE(overlay_on_screen());
}

}  // namespace
