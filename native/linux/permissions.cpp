// The screen permission and the application identifier.
//
// There is no screen-recording prompt on X11: the screen can be captured exactly when the X display
// opens, so both the check and the request answer from that.
#include <X11/Xlib.h>

#include "native/kestro_native.h"

extern "C" bool kestro_screen_permission(void) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

extern "C" int kestro_request_screen_permission_status(void) { return kestro_screen_permission() ? 1 : 0; }

extern "C" const char* kestro_application_identifier(void) { return KESTRO_APPLICATION_IDENTIFIER; }
