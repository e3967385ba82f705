// Capture of a whole monitor on a real X display with two monitors (Xvfb, openbox): the one under
// the pointer, or the one chosen with a click; the PNG has the monitor's size and what the screen
// shows there, but never a window of our own.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "native/kestro_native.h"
#include "tests/native/display_test_support.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace kestro::native_display_test;
using namespace std::chrono_literals;

Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// The colour of the screen at (x, y), as 0xRRGGBB.
unsigned long screen_colour(int x, int y) {
  XImage* image = XGetImage(xdisplay(), DefaultRootWindow(xdisplay()), x, y, 1, 1, AllPlanes, ZPixmap);
  const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
  XDestroyImage(image);
  return pixel;
}

// Two monitors of 640 x 1024 side by side, the left one primary, in place of the screen's own.
// Once per X server: the monitors stay.
void split_into_two_monitors() {
  static bool split = false;
  if (split) return;
  split = true;
  Display* display = xdisplay();
  const Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResources(display, root);
  ASSERT_NE(resources, nullptr);
  ASSERT_GT(resources->noutput, 0);
  RROutput output = resources->outputs[0];
  XRRMonitorInfo left{};
  left.name = XInternAtom(display, "KESTRO-LEFT", False);
  left.primary = True;
  left.x = 0;
  left.y = 0;
  left.width = 640;
  left.height = 1024;
  left.mwidth = 169;
  left.mheight = 270;
  left.noutput = 1;
  left.outputs = &output;
  XRRMonitorInfo right = left;
  right.name = XInternAtom(display, "KESTRO-RIGHT", False);
  right.primary = False;
  right.x = 640;
  right.noutput = 0;
  right.outputs = nullptr;
  XRRSetMonitor(display, root, &left);
  XRRSetMonitor(display, root, &right);
  XRRFreeScreenResources(resources);
  XSync(display, False);
}

gboolean paint_magenta(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, 1, 0, 1);
  cairo_paint(cr);
  return TRUE;
}

// The X server of the session (with its authorization) answers the permission check.
TEST(ScreenPermissionOnX11, IsGrantedWhenTheDisplayOpens) { EXPECT_EQ(kestro_request_screen_permission_status(), 1); }

class ScreenCaptureOnX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

TEST_F(ScreenCaptureOnX11, TheMonitorUnderThePointerIsCapturedWithoutOurWindows) {
  Display* display = xdisplay();
  const Window root = DefaultRootWindow(display);
  split_into_two_monitors();
  // What the screen shows where no window is: green.
  XSetWindowBackground(display, root, 0x00FF00);
  XClearWindow(display, root);

  // GTK places windows in points, `scale` X pixels each on a scaled desktop; the test counts pixels.
  const int scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "draw", G_CALLBACK(&paint_magenta), nullptr);
  gtk_window_set_default_size(GTK_WINDOW(window), 200 / scale, 200 / scale);
  gtk_window_move(GTK_WINDOW(window), 900 / scale, 300 / scale);
  gtk_widget_show(window);
  // Our magenta window is on the screen, on the right monitor.
  int x = 0, y = 0;
  ASSERT_TRUE(pump_until([&] {
    if (!gtk_widget_get_mapped(window)) return false;
    gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
    x *= scale;
    y *= scale;
    return x >= 640 && screen_colour(x + 100, y + 100) == 0xFF00FF;
  })) << x << "," << y;

  XWarpPointer(display, 0, root, 0, 0, 0, 0, 1000, 600);
  XSync(display, False);

  kestro::test_support::TempFolder folder;
  const std::string png = (folder.path() / "screen.png").string();
  auto result = std::async(std::launch::async, [&] { return kestro_capture_screen_excluding_self(png.c_str(), false); });
  ASSERT_TRUE(pump_until([&] { return result.wait_for(0s) == std::future_status::ready; }));
  char* error = result.get();
  ASSERT_EQ(error, nullptr) << error;

  GError* failure = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), &failure);
  ASSERT_NE(image, nullptr) << failure->message;
  EXPECT_EQ(gdk_pixbuf_get_width(image), 640);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 1024);
  // Where our window stands the screen beneath it shows, and nowhere is there magenta.
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const int channels = gdk_pixbuf_get_n_channels(image);
  auto at = [&](int px, int py) {
    const guchar* p = pixels + py * stride + px * channels;
    return (static_cast<unsigned long>(p[0]) << 16) | (p[1] << 8) | p[2];
  };
  EXPECT_EQ(at(x - 640 + 100, y + 100), 0x00FF00u);
  int magenta = 0;
  for (int py = 0; py < 1024; ++py) {
    for (int px = 0; px < 640; ++px) magenta += at(px, py) == 0xFF00FF;
  }
  EXPECT_EQ(magenta, 0);
  g_object_unref(image);

  // Our window is back on the screen afterwards.
  EXPECT_TRUE(pump_until([&] { return screen_colour(x + 100, y + 100) == 0xFF00FF; }));
  gtk_widget_destroy(window);
  pump();
}

TEST_F(ScreenCaptureOnX11, TheInteractiveCaptureTakesTheMonitorClickedOrIsCancelled) {
  Display* display = xdisplay();
  split_into_two_monitors();
  XSetWindowBackground(display, DefaultRootWindow(display), 0x0000FF);
  XClearWindow(display, DefaultRootWindow(display));
  XSync(display, False);
  kestro::test_support::TempFolder folder;
  const std::string png = (folder.path() / "chosen.png").string();
  auto capture = [&] {
    return std::async(std::launch::async, [&] {
      char* error = kestro_capture_screen_excluding_self(png.c_str(), true);
      std::optional<std::string> text;
      if (error) text = error;
      kestro_free_string(error);
      return text;
    });
  };
  auto outcome = [](std::future<std::optional<std::string>>& result) {
    EXPECT_TRUE(pump_until([&] { return result.wait_for(0s) == std::future_status::ready; }));
    return result.get();
  };

  auto chosen = capture();
  ASSERT_TRUE(pump_until([] { return overlay_on_screen(); }));
  run({"xdotool", "mousemove", "1000", "500", "click", "1"});
  ASSERT_EQ(outcome(chosen), std::nullopt);
  EXPECT_FALSE(overlay_on_screen());
  GError* failure = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), &failure);
  ASSERT_NE(image, nullptr) << failure->message;
  EXPECT_EQ(gdk_pixbuf_get_width(image), 640);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 1024);
  // Undimmed: the chooser is not in the picture.
  const guchar* p = gdk_pixbuf_read_pixels(image) + 500 * gdk_pixbuf_get_rowstride(image) + 300 * gdk_pixbuf_get_n_channels(image);
  EXPECT_EQ((p[0] << 16) | (p[1] << 8) | p[2], 0x0000FF);
  g_object_unref(image);

  auto cancelled = capture();
  ASSERT_TRUE(pump_until([] { return overlay_on_screen(); }));
  run({"xdotool", "key", "Escape"});
  EXPECT_EQ(outcome(cancelled), "Screen capture was cancelled");
  EXPECT_FALSE(overlay_on_screen());
}

}  // namespace
