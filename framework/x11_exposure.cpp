/*
 * Works out visibility by region arithmetic: the window's rectangle is cut to the screen, each
 * window above it is subtracted, and whatever remains is in view. Both entry points take a GDK
 * window, turn it into an Xlib display and window id, and run their queries inside a GDK error
 * trap. The helpers rely on that trap, since another program can destroy a window between two
 * queries. They report a failed query as an empty result, so a window that vanishes covers
 * nothing.
 */
#include "framework/x11_exposure.h"

// Xlib's macros (Status, None, Window...) stay in this file: it includes none of our other headers.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace kestro::framework::x11 {
namespace {

// The values of a property of 32-bit items (windows, atoms, cardinals) of `window`; none when it
// is not set.
std::optional<std::vector<unsigned long>> property(Display* display, Window window, const char* name, Atom type) {
  // With True the atom is looked up, not created; None means that no client has ever named it, so
  // no window can carry the property.
  const Atom atom = XInternAtom(display, name, True);
  if (atom == None) return std::nullopt;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 65536 items are read. A property of another type
  // still returns Success but with no items, so callers must expect an empty vector as well as
  // nullopt.
  if (XGetWindowProperty(display, window, atom, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) !=
          Success ||
      actual == None || format != 32) {
    if (data) XFree(data);
    return std::nullopt;
  }
  // Xlib hands 32-bit items out as longs.
  const auto* items = reinterpret_cast<const unsigned long*>(data);
  std::vector<unsigned long> values(items, items + count);
  XFree(data);
  return values;
}

std::optional<unsigned long> single(Display* display, Window window, const char* name, Atom type) {
  auto values = property(display, window, name, type);
  if (!values || values->empty()) return std::nullopt;
  return values->front();
}

bool viewable(Display* display, Window window) {
  XWindowAttributes attributes;
  // Viewable means that the window and all its ancestors are mapped. Input-only windows draw
  // nothing and so can't hide what lies below them.
  return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable &&
         attributes.c_class == InputOutput;
}

// The window's rectangle on the root window, grown by the window manager's frame around it.
XRectangle on_root(Display* display, Window root, Window window, bool with_frame) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0) return {};
  int x = 0;
  int y = 0;
  Window child = 0;
  // The attributes give a position relative to the parent, which may be the window manager's
  // frame, so the window's origin is translated to root coordinates.
  XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
  long left = 0, right = 0, top = 0, bottom = 0;
  if (with_frame) {
    if (auto extents = property(display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL); extents && extents->size() == 4) {
      left = static_cast<long>((*extents)[0]);
      right = static_cast<long>((*extents)[1]);
      top = static_cast<long>((*extents)[2]);
      bottom = static_cast<long>((*extents)[3]);
    }
  }
  auto clamp = [](long v) { return static_cast<short>(std::clamp<long>(v, -32768, 32767)); };
  auto length = [](long v) { return static_cast<unsigned short>(std::clamp<long>(v, 0, 65535)); };
  // A client at (100, 80) of 800x600 with extents 4, 4, 30, 4 becomes (96, 50) of 808x634.
  // XRectangle holds 16-bit fields, so values are clamped instead of wrapping round to a wrong
  // place.
  return XRectangle{clamp(x - left), clamp(y - top), length(attributes.width + left + right),
                    length(attributes.height + top + bottom)};
}

bool minimized_or_elsewhere(Display* display, Window window, std::optional<unsigned long> current_desktop) {
  const Atom hidden = XInternAtom(display, "_NET_WM_STATE_HIDDEN", True);
  if (auto states = property(display, window, "_NET_WM_STATE", XA_ATOM); states && hidden != None) {
    if (std::find(states->begin(), states->end(), hidden) != states->end()) return true;
  }
  const auto desktop = single(display, window, "_NET_WM_DESKTOP", XA_CARDINAL);
  // When either desktop is unknown the window counts as being on the current one, and so as
  // covering.
  return current_desktop && desktop && *desktop != 0xFFFFFFFFul && *desktop != *current_desktop;
}

// The windows above `window` in the window manager's stacking order, bottom to top; none when
// there is no such list or the window is not in it.
std::optional<std::vector<Window>> clients_above(Display* display, Window root, Window window) {
  auto stacking = property(display, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  if (!stacking) return std::nullopt;
  auto at = std::find(stacking->begin(), stacking->end(), window);
  if (at == stacking->end()) return std::nullopt;
  // An empty vector means the window is topmost, unlike nullopt, which sends the caller to the
  // root window's children.
  return std::vector<Window>(at + 1, stacking->end());
}

// Without a window manager's list: the root window's children above the one holding `window`.
std::vector<Window> siblings_above(Display* display, Window root, Window window) {
  Window top = window;
  // A window manager may have put the window inside a frame, so this climbs until `top` is a
  // direct child of the root, the level at which stacking is compared.
  for (;;) {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, top, &root_return, &parent, &children, &count) == 0) return {};
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    top = parent;
  }
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root_return, &parent, &children, &count) == 0) return {};
  std::vector<Window> above;
  bool seen = false;
  // XQueryTree lists children bottom to top, so with children A, F, B, C and `top` F the result is
  // B, C. Testing `seen` before setting it leaves `top` itself out.
  for (unsigned int i = 0; i < count; ++i) {
    if (seen) above.push_back(children[i]);
    if (children[i] == top) seen = true;
  }
  if (children) XFree(children);
  return above;
}

bool uncovered_on(Display* display, Window window) {
  if (!viewable(display, window)) return false;
  const Window root = DefaultRootWindow(display);
  // An unset property compares unequal to any window, so without an active window the geometry
  // below decides.
  if (single(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW) == window) return true;

  Region left = XCreateRegion();
  XRectangle mine = on_root(display, root, window, false);
  XUnionRectWithRegion(&mine, left, left);
  Region screen = XCreateRegion();
  XRectangle whole{0, 0, static_cast<unsigned short>(DisplayWidth(display, DefaultScreen(display))),
                   static_cast<unsigned short>(DisplayHeight(display, DefaultScreen(display)))};
  XUnionRectWithRegion(&whole, screen, screen);
  XIntersectRegion(left, screen, left);
  XDestroyRegion(screen);

  // Subtracting from one shared region lets several windows hide it together: over a width of 100,
  // covers of 0 to 60 and 40 to 100 leave nothing, though neither is enough alone.
  auto cover = [&](const XRectangle& rectangle) {
    Region over = XCreateRegion();
    XRectangle copy = rectangle;
    XUnionRectWithRegion(&copy, over, over);
    XSubtractRegion(left, over, left);
    XDestroyRegion(over);
  };
  if (auto clients = clients_above(display, root, window)) {
    const auto desktop = single(display, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
    for (Window client : *clients) {
      if (!viewable(display, client) || minimized_or_elsewhere(display, client, desktop)) continue;
      // The list names client windows, not their frames, so the frame's extents have to be added.
      cover(on_root(display, root, client, true));
    }
  } else {
    for (Window sibling : siblings_above(display, root, window)) {
      // Children of the root are already the outermost windows, frames included, so no extents are
      // added.
      if (viewable(display, sibling)) cover(on_root(display, root, sibling, false));
    }
  }
  const bool any = XEmptyRegion(left) == 0;
  XDestroyRegion(left);
  return any;
}

}  // namespace

bool uncovered(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return false;
  GdkDisplay* gdk_display = gdk_window_get_display(window);
  // A window that goes away meanwhile answers with an X error, which must not end the program.
  gdk_x11_display_error_trap_push(gdk_display);
  const bool any = uncovered_on(GDK_DISPLAY_XDISPLAY(gdk_display), GDK_WINDOW_XID(window));
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return any;
}

// Unlike the internal overload, this one doesn't look at the window's class.
bool viewable(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return false;
  GdkDisplay* gdk_display = gdk_window_get_display(window);
  gdk_x11_display_error_trap_push(gdk_display);
  XWindowAttributes attributes;
  const bool shown = XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(gdk_display), GDK_WINDOW_XID(window), &attributes) != 0 &&
                     attributes.map_state == IsViewable;
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return shown;
}

}  // namespace kestro::framework::x11
