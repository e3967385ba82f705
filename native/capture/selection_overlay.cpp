// Region capture: the user drags a rectangle over a frozen, dimmed picture of the screen. The same
// overlay is the display chooser of the interactive screen capture: a click on a monitor's panel
// captures that whole monitor.
//
// The calling thread first grabs every monitor with our own windows hidden, so the picture shows
// what the user saw. The main thread then covers each monitor with an undecorated window above all
// others that shows its monitor's picture dimmed, and takes the pointer and the keyboard. A drag of
// at least 4 x 4 points chooses the rectangle, which is cut from the frozen picture: the overlay can
// never appear in the image. Escape, a right click or kestro_cancel_interactive_capture cancel, and
// a new region capture cancels an overlay still open.
//
// The pictures are in X pixels, as XRandR places the monitors; GTK places windows and reports the
// pointer in points, which are `scale` X pixels on a scaled desktop (GDK_SCALE, or the scaling
// factor the desktop sets through XSETTINGS). The overlay works in points throughout and cuts the
// chosen rectangle from the picture at `scale` pixels per point.
#include <X11/Xlib.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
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

constexpr auto kChoosingTimeout = std::chrono::seconds(300);
constexpr auto kCapturingTimeout = std::chrono::seconds(30);
// Black at this alpha dims the picture outside the selection.
constexpr double kDim = 0.24;
constexpr char kOverlayTitle[] = "Kestro region selection";

struct FrozenMonitor {
  Rect bounds;
  RgbImage image;
};

// The picture of one monitor and its window. Main thread only.
struct Panel {
  FrozenMonitor monitor;
  // X pixels per point, and the monitor's bounds in points.
  double scale = 1;
  Rect points;
  cairo_surface_t* surface = nullptr;
  GtkWidget* window = nullptr;
  SelectionModel model{{}};
  bool dragging = false;
};

// What a click or a drag on the overlay chooses.
enum class Choice { kRegion, kDisplay };

// The overlay on screen. Main thread only.
struct Overlay {
  Choice choice = Choice::kRegion;
  std::vector<std::unique_ptr<Panel>> panels;
  std::shared_ptr<CaptureWait> wait;
  std::string path;
  GdkSeat* grabbed = nullptr;
};

Overlay* g_active = nullptr;  // main thread only

cairo_surface_t* surface_of(const RgbImage& image) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(image.width), int(image.height));
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + std::size_t(y) * stride);
    const std::uint8_t* in = image.pixels.data() + std::size_t(y) * image.width * 3;
    for (std::uint32_t x = 0; x < image.width; ++x, in += 3) row[x] = (std::uint32_t{in[0]} << 16) | (in[1] << 8) | in[2];
  }
  cairo_surface_mark_dirty(surface);
  return surface;
}

// Takes the overlay off the screen and forgets it.
void close_overlay(Overlay* overlay) {
  if (g_active == overlay) g_active = nullptr;
  if (overlay->grabbed) gdk_seat_ungrab(overlay->grabbed);
  for (auto& panel : overlay->panels) {
    if (panel->window) gtk_widget_destroy(panel->window);
    if (panel->surface) cairo_surface_destroy(panel->surface);
  }
  delete overlay;
}

// Ends the overlay with the image to write, or none for a cancel.
void finish(Overlay* overlay, std::optional<RgbImage> image) {
  const std::shared_ptr<CaptureWait> wait = overlay->wait;
  const std::string path = overlay->path;
  close_overlay(overlay);
  if (!image) {
    wait->decide(kCancelled);
    return;
  }
  wait->set_timeout(kCapturingTimeout);
  wait->decide(write_png(*image, path));
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* panel = static_cast<Panel*>(data);
  cairo_set_source_surface(cr, panel->surface, 0, 0);
  cairo_paint(cr);
  const Rect& s = panel->model.selection();
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_rectangle(cr, 0, 0, panel->points.width, panel->points.height);
  if (!s.empty()) cairo_rectangle(cr, s.x, s.y, s.width, s.height);
  cairo_set_source_rgba(cr, 0, 0, 0, kDim);
  cairo_fill(cr);
  if (!s.empty()) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, s.x + 0.5, s.y + 0.5, s.width - 1, s.height - 1);
    cairo_stroke(cr);
  }
  return TRUE;
}

Overlay* overlay_of(Panel* panel) {
  if (g_active == nullptr) return nullptr;
  for (auto& p : g_active->panels) {
    if (p.get() == panel) return g_active;
  }
  return nullptr;
}

gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* panel = static_cast<Panel*>(data);
  Overlay* overlay = overlay_of(panel);
  if (overlay == nullptr || event->type != GDK_BUTTON_PRESS) return TRUE;
  if (event->button == GDK_BUTTON_SECONDARY) {
    finish(overlay, std::nullopt);
    return TRUE;
  }
  if (event->button != GDK_BUTTON_PRIMARY) return TRUE;
  // A press on another monitor's panel starts over there.
  for (auto& p : overlay->panels) {
    p->dragging = false;
    if (p.get() != panel) {
      p->model.press({});
      gtk_widget_queue_draw(p->window);
    }
  }
  panel->model.press({event->x, event->y});
  panel->dragging = true;
  gtk_widget_queue_draw(widget);
  return TRUE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto* panel = static_cast<Panel*>(data);
  Overlay* overlay = overlay_of(panel);
  if (!panel->dragging || overlay == nullptr || overlay->choice == Choice::kDisplay) return TRUE;
  // Positions come relative to the panel where the drag began, also beyond its monitor.
  panel->model.drag({event->x_root - panel->points.x, event->y_root - panel->points.y});
  gtk_widget_queue_draw(widget);
  return TRUE;
}

gboolean on_button_release(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* panel = static_cast<Panel*>(data);
  Overlay* overlay = overlay_of(panel);
  if (overlay == nullptr || event->button != GDK_BUTTON_PRIMARY || !panel->dragging) return TRUE;
  panel->dragging = false;
  if (overlay->choice == Choice::kDisplay) {
    finish(overlay, display_image(panel->monitor.image, panel->scale));
    return TRUE;
  }
  const auto chosen = panel->model.release({event->x_root - panel->points.x, event->y_root - panel->points.y});
  if (chosen) {
    finish(overlay, region_image(panel->monitor.image, *chosen, panel->scale));
  } else {
    // Too small: the overlay stays for another try.
    gtk_widget_queue_draw(widget);
  }
  return TRUE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  Overlay* overlay = overlay_of(static_cast<Panel*>(data));
  if (overlay != nullptr && event->keyval == GDK_KEY_Escape) finish(overlay, std::nullopt);
  return TRUE;
}

void cancel_active() {
  if (g_active != nullptr) finish(g_active, std::nullopt);
}

struct Presentation {
  Choice choice = Choice::kRegion;
  std::vector<FrozenMonitor> monitors;
  std::shared_ptr<CaptureWait> wait;
  std::string path;
};

gboolean present(gpointer data) {
  std::unique_ptr<Presentation> presentation(static_cast<Presentation*>(data));
  if (presentation->wait->finished()) return G_SOURCE_REMOVE;
  // One overlay at a time: an earlier one ends as cancelled.
  cancel_active();
  auto* overlay = new Overlay{presentation->choice, {}, presentation->wait, presentation->path, nullptr};
  g_active = overlay;
  GdkWindow* grab_window = nullptr;
  const int scale = desktop_scale();
  for (FrozenMonitor& monitor : presentation->monitors) {
    auto panel = std::make_unique<Panel>();
    panel->monitor = std::move(monitor);
    panel->scale = scale;
    const Rect& bounds = panel->monitor.bounds;
    panel->points = {bounds.x / scale, bounds.y / scale, bounds.width / scale, bounds.height / scale};
    panel->model = SelectionModel({0, 0, panel->points.width, panel->points.height});
    // The picture's pixels are drawn at `scale` per point: sharp on the scaled window.
    panel->surface = surface_of(panel->monitor.image);
    cairo_surface_set_device_scale(panel->surface, scale, scale);
    // A popup window: undecorated, placed exactly, above the managed windows, never in a taskbar.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
    panel->window = window;
    gtk_window_set_title(GTK_WINDOW(window), kOverlayTitle);
    gtk_widget_set_app_paintable(window, TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_move(GTK_WINDOW(window), int(std::floor(panel->points.x)), int(std::floor(panel->points.y)));
    gtk_window_resize(GTK_WINDOW(window), int(std::ceil(panel->points.width)), int(std::ceil(panel->points.height)));
    gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                      GDK_KEY_PRESS_MASK);
    Panel* raw = panel.get();
    g_signal_connect(window, "draw", G_CALLBACK(&on_draw), raw);
    g_signal_connect(window, "button-press-event", G_CALLBACK(&on_button_press), raw);
    g_signal_connect(window, "motion-notify-event", G_CALLBACK(&on_motion), raw);
    g_signal_connect(window, "button-release-event", G_CALLBACK(&on_button_release), raw);
    g_signal_connect(window, "key-press-event", G_CALLBACK(&on_key_press), raw);
    gtk_widget_show(window);
    if (grab_window == nullptr) grab_window = gtk_widget_get_window(window);
    overlay->panels.push_back(std::move(panel));
  }
  if (overlay->panels.empty()) {
    finish(overlay, std::nullopt);
    return G_SOURCE_REMOVE;
  }
  // The pointer and the keyboard come to the overlay; events over any of its panels go to that
  // panel. An arrow cursor throughout.
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkCursor* arrow = gdk_cursor_new_for_display(display, GDK_LEFT_PTR);
  if (gdk_seat_grab(seat, grab_window, GDK_SEAT_CAPABILITY_ALL, TRUE, arrow, nullptr, nullptr, nullptr) ==
      GDK_GRAB_SUCCESS) {
    overlay->grabbed = seat;
  }
  g_object_unref(arrow);
  return G_SOURCE_REMOVE;
}

gboolean cancel_from_queue(gpointer) {
  cancel_active();
  return G_SOURCE_REMOVE;
}

// Closes the overlay still open after the wait was decided elsewhere (a time-out).
gboolean close_after(gpointer data) {
  std::unique_ptr<std::shared_ptr<CaptureWait>> wait(static_cast<std::shared_ptr<CaptureWait>*>(data));
  if (g_active != nullptr && g_active->wait == *wait) finish(g_active, std::nullopt);
  return G_SOURCE_REMOVE;
}

// Grabs every monitor with our own windows hidden, into `presentation`: an error text when that
// ends the capture. Returns once its X connection is closed.
std::optional<std::string> freeze(const CaptureWait& wait, Presentation& presentation) {
  DisplayConnection connection;
  if (connection.display == nullptr || gdk_display_get_default() == nullptr) return kPermissionDenied;
  Display* display = connection.display;
  const Window root = DefaultRootWindow(display);
  XWindowAttributes screen;
  XGetWindowAttributes(display, root, &screen);
  // An overlay left open by an earlier call ends as cancelled before the new picture is taken.
  g_idle_add_full(G_PRIORITY_HIGH, &cancel_from_queue, nullptr, nullptr);
  OwnWindowsHidden hidden(wait);
  // Past the deadline: the caller has its outcome already.
  if (wait.finished()) return kCaptureTimedOut;
  if (hidden.any()) std::this_thread::sleep_for(kSettle);
  for (const Monitor& monitor : monitors(display, root)) {
    FrozenMonitor frozen{monitor.bounds, {}};
    frozen.bounds.width = std::min(frozen.bounds.width, screen.width - frozen.bounds.x);
    frozen.bounds.height = std::min(frozen.bounds.height, screen.height - frozen.bounds.y);
    if (frozen.bounds.empty()) continue;
    if (auto error = grab(display, root, frozen.bounds, frozen.image)) return error;
    presentation.monitors.push_back(std::move(frozen));
  }
  return std::nullopt;
}

// The capture's thread: the frozen picture goes to the main thread to be shown, or a failure ends
// the capture.
void freeze_and_present(const std::shared_ptr<CaptureWait>& wait, const std::string& path, Choice choice) {
  auto presentation = std::make_unique<Presentation>();
  presentation->choice = choice;
  presentation->wait = wait;
  presentation->path = path;
  if (auto error = freeze(*wait, *presentation)) {
    wait->decide(*error);
    return;
  }
  g_idle_add(&present, presentation.release());
}

}  // namespace
}  // namespace kestro::native::capture

namespace kestro::native::capture {
namespace {

// Shows the overlay to choose a region or a display, then writes the choice as a PNG at `path`. Up
// to 300 s to choose, then 30 s to capture.
char* choose_and_capture(const char* png_path, Choice choice) {
  if (png_path == nullptr || !valid_utf8(png_path)) return strdup(kInvalidPath);
  const std::string path(png_path);
  auto wait = std::make_shared<CaptureWait>(path, kChoosingTimeout);
  // Owned and joined: it ends once the picture is on its way to the main thread, or at its next
  // step after the deadline.
  std::thread worker([&wait, &path, choice] { freeze_and_present(wait, path, choice); });
  const auto outcome = wait->wait();
  worker.join();
  // An overlay still on screen (after a time-out) is closed.
  if (outcome && gdk_display_get_default() != nullptr) {
    g_idle_add(&close_after, new std::shared_ptr<CaptureWait>(wait));
  }
  return failure_text(outcome);
}

}  // namespace

char* choose_display_and_capture(const char* png_path) { return choose_and_capture(png_path, Choice::kDisplay); }

}  // namespace kestro::native::capture

extern "C" char* kestro_capture_selection_excluding_self(const char* png_path) {
  return kestro::native::capture::choose_and_capture(png_path, kestro::native::capture::Choice::kRegion);
}

extern "C" void kestro_cancel_interactive_capture(void) {
  // Only a process with GTK can have an overlay open.
  if (gdk_display_get_default() == nullptr) return;
  g_idle_add(&kestro::native::capture::cancel_from_queue, nullptr);
}
