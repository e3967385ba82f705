// Capture of the display under the pointer over X11, without this process's own windows (the
// interactive capture, where the user chooses the display, is in selection_overlay.cpp). On a
// scaled desktop the display is a display of points at the desktop's scale, whose image is kept
// within the pixel cap (whole_display_size).
//
// The displays are XRandR's monitors; the image is read from the root window. Our own windows are
// taken off the screen for the grab: the main thread hides every top-level window of the process
// that is on the screen, the grab waits a short moment for the windows beneath to repaint, and the main thread
// shows them again (without raising them) right after. The work runs on a thread of its own that
// reports to a CaptureWait, so that the caller's deadline holds even if the main loop does not
// answer. The call owns that thread and joins it before it returns: the thread reports only once it
// has closed its X connection, and after the deadline it gives up at its next step (an X request
// itself is not cut short: a server that stops answering holds the call).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/kestro_native.h"
#include "native/capture/capture_geometry.h"
#include "native/capture/capture_image.h"
#include "native/capture/capture_wait.h"
#include "native/capture/png_writer.h"
#include "native/capture/x11_capture.h"

namespace kestro::native::capture {

namespace {

constexpr char kNoMainDisplay[] = "Could not resolve the main display";
constexpr auto kDirectTimeout = std::chrono::seconds(30);

}  // namespace

bool valid_utf8(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    const int length = *p < 0x80 ? 1 : (*p >> 5) == 0x6 ? 2 : (*p >> 4) == 0xE ? 3 : (*p >> 3) == 0x1E ? 4 : 0;
    if (length == 0) return false;
    for (int k = 1; k < length; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

// ---- our windows, hidden and shown again on the main thread

struct MainThreadStep {
  ThreadMutex mutex;
  std::condition_variable finished;
  bool done KESTRO_GUARDED_BY(mutex) = false;
  int scale KESTRO_GUARDED_BY(mutex) = 1;
  std::vector<GdkWindow*> hidden;  // main thread only; references of our own
};

int desktop_scale() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_monitor(display, 0) : nullptr;
  return monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
}

namespace {

// Whether the X server shows the window: GDK counts as visible the windows that draw offscreen,
// and windows it mapped that never reached the screen (shown again, they would appear).
bool on_screen(GdkWindow* window) {
  if (!gdk_window_is_visible(window) || gdk_window_get_window_type(window) == GDK_WINDOW_OFFSCREEN) return false;
  if (!GDK_IS_X11_WINDOW(window)) return false;
  GdkDisplay* display = gdk_window_get_display(window);
  XWindowAttributes attributes;
  gdk_x11_display_error_trap_push(display);
  const bool viewable = XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(window), &attributes) != 0 &&
                        attributes.map_state == IsViewable;
  gdk_x11_display_error_trap_pop_ignored(display);
  return viewable;
}

gboolean hide_own_windows(gpointer data) {
  auto* step = static_cast<std::shared_ptr<MainThreadStep>*>(data);
  const int scale = desktop_scale();
  GList* windows = gdk_screen_get_toplevel_windows(gdk_screen_get_default());
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* window = GDK_WINDOW(item->data);
    if (!on_screen(window)) continue;
    (*step)->hidden.push_back(GDK_WINDOW(g_object_ref(window)));
    gdk_window_hide(window);
  }
  g_list_free(windows);
  // The server has unmapped them once this returns.
  gdk_display_sync(gdk_display_get_default());
  {
    ThreadLock lock((*step)->mutex);
    (*step)->done = true;
    (*step)->scale = scale;
  }
  (*step)->finished.notify_all();
  delete step;
  return G_SOURCE_REMOVE;
}

gboolean show_own_windows(gpointer data) {
  auto* step = static_cast<std::shared_ptr<MainThreadStep>*>(data);
  for (GdkWindow* window : (*step)->hidden) {
    gdk_window_show_unraised(window);
    g_object_unref(window);
  }
  (*step)->hidden.clear();
  delete step;
  return G_SOURCE_REMOVE;
}

}  // namespace

OwnWindowsHidden::OwnWindowsHidden(const CaptureWait& wait) {
    if (gdk_display_get_default() == nullptr) return;
    step_ = std::make_shared<MainThreadStep>();
    g_idle_add_full(G_PRIORITY_HIGH, &hide_own_windows, new std::shared_ptr<MainThreadStep>(step_), nullptr);
    // The main loop answers at once unless it is stuck; the capture's own deadline covers that.
    ThreadLock lock(step_->mutex);
    while (!step_->done) {
      if (!lock.wait_for(step_->finished, std::chrono::milliseconds(200)) && !step_->done && wait.finished()) return;
    }
    hidden_ = true;
    scale_ = step_->scale;
}

OwnWindowsHidden::~OwnWindowsHidden() {
  if (step_) g_idle_add_full(G_PRIORITY_HIGH, &show_own_windows, new std::shared_ptr<MainThreadStep>(step_), nullptr);
}

// ---- the grab

std::vector<Monitor> monitors(Display* display, Window root) {
  std::vector<Monitor> result;
  int count = 0;
  if (XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &count)) {
    for (int i = 0; i < count; ++i) {
      result.push_back({{double(info[i].x), double(info[i].y), double(info[i].width), double(info[i].height)},
                        info[i].primary != 0});
    }
    XRRFreeMonitors(info);
  }
  if (result.empty()) {
    // No XRandR: the whole screen is the one display.
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    result.push_back({{0, 0, double(attributes.width), double(attributes.height)}, true});
  }
  // Without a primary monitor the first stands for the main display.
  bool any_primary = false;
  for (const auto& d : result) any_primary = any_primary || d.primary;
  if (!any_primary) result.front().primary = true;
  return result;
}

namespace {

std::optional<Point> pointer(Display* display, Window root) {
  Window root_return = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(display, root, &root_return, &child, &x, &y, &wx, &wy, &mask)) return std::nullopt;
  return Point{double(x), double(y)};
}

// Channel value of `pixel` under `mask`, scaled to 8 bits.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long max = mask >> shift;
  return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

std::optional<std::string> grab(Display* display, Window root, const Rect& area, RgbImage& image) {
  XImage* shot = XGetImage(display, root, int(area.x), int(area.y), unsigned(area.width), unsigned(area.height),
                           AllPlanes, ZPixmap);
  if (shot == nullptr) return std::string(kEmptyScreen);
  image.width = unsigned(shot->width);
  image.height = unsigned(shot->height);
  image.pixels.resize(std::size_t(image.width) * image.height * 3);
  std::uint8_t* out = image.pixels.data();
  for (int y = 0; y < shot->height; ++y) {
    for (int x = 0; x < shot->width; ++x) {
      const unsigned long pixel = XGetPixel(shot, x, y);
      *out++ = channel(pixel, shot->red_mask);
      *out++ = channel(pixel, shot->green_mask);
      *out++ = channel(pixel, shot->blue_mask);
    }
  }
  XDestroyImage(shot);
  return std::nullopt;
}

namespace {

// The capture itself: its outcome (none: success), known only once its X connection is closed.
std::optional<std::string> capture_display_under_pointer(const CaptureWait& wait, const std::string& path) {
  DisplayConnection connection;
  if (connection.display == nullptr) return kPermissionDenied;
  Display* display = connection.display;
  const Window root = DefaultRootWindow(display);
  const std::vector<Monitor> displays = monitors(display, root);
  const auto chosen = choose_display(displays, pointer(display, root));
  if (!chosen) return kNoMainDisplay;
  // Clipped to the screen: a monitor may reach past the root window's edge.
  XWindowAttributes screen;
  XGetWindowAttributes(display, root, &screen);
  Rect area = displays[*chosen].bounds;
  area.width = std::min(area.width, screen.width - area.x);
  area.height = std::min(area.height, screen.height - area.y);
  if (area.empty()) return kEmptyScreen;
  RgbImage image;
  int scale = 1;
  {
    OwnWindowsHidden hidden(wait);
    // Past the deadline: the caller has its outcome already.
    if (wait.finished()) return kCaptureTimedOut;
    if (hidden.any()) std::this_thread::sleep_for(kSettle);
    if (auto error = grab(display, root, area, image)) return error;
    scale = hidden.scale();
  }
  return write_png(display_image(std::move(image), scale), path);
}

}  // namespace

char* failure_text(const std::optional<std::string>& error) { return error ? strdup(error->c_str()) : nullptr; }

}  // namespace kestro::native::capture

extern "C" char* kestro_capture_screen_excluding_self(const char* png_path, bool interactive) {
  using namespace kestro::native::capture;
  if (interactive) return choose_display_and_capture(png_path);
  if (png_path == nullptr || !valid_utf8(png_path)) return strdup(kInvalidPath);
  const std::string path(png_path);
  CaptureWait wait(path, kDirectTimeout);
  std::thread worker([&wait, &path] { wait.decide(capture_display_under_pointer(wait, path)); });
  const std::optional<std::string> outcome = wait.wait();
  worker.join();
  return failure_text(outcome);
}

