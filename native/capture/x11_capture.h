// What the capture of a whole monitor and the region-selection overlay share: the error texts, the
// monitors, the grab of a screen area and the hiding of our own windows for it.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/capture/capture_geometry.h"
#include "native/capture/capture_wait.h"
#include "native/capture/png_writer.h"

namespace kestro::native::capture {

inline constexpr char kInvalidPath[] = "The captured screen path is invalid";
inline constexpr char kPermissionDenied[] = "SCREEN_PERMISSION_DENIED";
inline constexpr char kCancelled[] = "Screen capture was cancelled";
inline constexpr char kEmptyScreen[] = "The X server returned an empty captured screen";
// How long the windows beneath ours get to repaint once ours are hidden.
inline constexpr auto kSettle = std::chrono::milliseconds(150);

// Whether `text` is valid UTF-8.
bool valid_utf8(const char* text);

// A connection to the X display of the environment, closed when it goes.
struct DisplayConnection {
  Display* display = XOpenDisplay(nullptr);
  ~DisplayConnection() {
    if (display) XCloseDisplay(display);
  }
};

// XRandR's monitors (the whole screen when there are none); one of them is always primary.
std::vector<Monitor> monitors(Display* display, Window root);

// `area` of the root window as an RGB image; an error text when the server gives nothing.
std::optional<std::string> grab(Display* display, Window root, const Rect& area, RgbImage& image);

// Any thread but the main one. Hides every visible top-level window of this process, on the main
// thread, for as long as it lives; shows them again (unraised) when it goes. Gives up waiting for
// the main thread once `wait` is decided. A process without GTK has no windows to hide.
struct MainThreadStep;

class OwnWindowsHidden {
 public:
  explicit OwnWindowsHidden(const CaptureWait& wait);
  ~OwnWindowsHidden();
  OwnWindowsHidden(const OwnWindowsHidden&) = delete;
  OwnWindowsHidden& operator=(const OwnWindowsHidden&) = delete;

  bool any() const { return hidden_; }
  // The desktop's scale, read on the main thread with the hiding (1 without GTK).
  int scale() const { return scale_; }

 private:
  std::shared_ptr<MainThreadStep> step_;
  bool hidden_ = false;
  int scale_ = 1;
};

// X pixels per point of the desktop: GDK_SCALE, or the scaling factor the desktop sets through
// XSETTINGS; one for every monitor on X11 (1 without a display). Main thread only.
int desktop_scale();

// The interactive screen capture: the overlay with one panel per monitor, a click on one captures
// that whole monitor (kestro_capture_screen_excluding_self with `interactive`).
char* choose_display_and_capture(const char* png_path);

// A new C string for the failure (NULL on success).
char* failure_text(const std::optional<std::string>& error);

}  // namespace kestro::native::capture
