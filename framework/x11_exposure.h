// Whether a window on an X11 display can be seen, from the stacking order rather than from the
// X server's visibility events: under a compositing manager every window is drawn off the screen
// and reads as unobscured, however many windows lie over it.
#pragma once

typedef struct _GdkWindow GdkWindow;

namespace kestro::framework::x11 {

// Whether any part of the mapped top-level `window` lies on the screen uncovered: true when it is
// the active window (_NET_ACTIVE_WINDOW); otherwise the windows above it in the window manager's
// stacking order (_NET_CLIENT_LIST_STACKING), frames included, or without a window manager the
// mapped windows above it among the root window's children, are taken off its rectangle on the
// screen, and it is uncovered when something is left. Windows that are minimized or on another
// workspace cover nothing. False for a window that is not viewable or not an X11 window. Main
// thread.
bool uncovered(GdkWindow* window);

// Whether the X server shows the top-level `window` now: it and its window manager's frame are
// mapped. False for a window that is not an X11 window. Main thread.
bool viewable(GdkWindow* window);

}  // namespace kestro::framework::x11
