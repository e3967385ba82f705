// Global shortcuts on X11: a passive grab of the key with its modifiers on the root window, once
// for each combination of the lock modifiers (Caps Lock, Num Lock) so that they do not get in the
// way. The X server refuses (BadAccess) a grab that another client holds. Key events of the grabs
// are taken out of GDK's event stream with a filter on the root window.
#include <map>

#include "framework/addons/errors.h"
#include "framework/addons/global_shortcut.h"

// After the headers above: Xlib's macro would shadow kestro::Status.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status

namespace kestro::framework::global_shortcut {
namespace {

constexpr unsigned kLockMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kRelevantMasks = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned x_modifiers(unsigned modifiers) {
  unsigned mask = 0;
  if (modifiers & kShift) mask |= ShiftMask;
  if (modifiers & kControl) mask |= ControlMask;
  if (modifiers & kAlt) mask |= Mod1Mask;
  if (modifiers & kSuper) mask |= Mod4Mask;
  return mask;
}

class X11KeyGrabber final : public KeyGrabber {
 public:
  ~X11KeyGrabber() override {
    if (filtering_) gdk_window_remove_filter(gdk_get_default_root_window(), &X11KeyGrabber::filter, this);
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    for (const auto& [key, accelerator] : grabs_) release(display, key);
  }

  Status grab(const Accelerator& accelerator, std::string_view text) override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return Err(std::string(addons::kShortcutNotX11));
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const KeyCode code = XKeysymToKeycode(x, accelerator.keysym);
    if (code == 0) return Err(std::string(addons::kShortcutNoKey) + std::string(text));
    const Key key{code, x_modifiers(accelerator.modifiers)};
    // Two keysyms of one key ("=" and "+") are one combination for the X server.
    if (grabs_.count(key)) return Err(std::string(addons::kShortcutTaken) + std::string(text));
    if (!filtering_) {
      gdk_window_add_filter(gdk_get_default_root_window(), &X11KeyGrabber::filter, this);
      filtering_ = true;
    }
    const ::Window root = gdk_x11_get_default_root_xwindow();
    gdk_x11_display_error_trap_push(display);
    for (unsigned lock : kLockMasks)
      XGrabKey(x, key.code, key.modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
    // Waits for the server's answer to the grabs.
    const int error = gdk_x11_display_error_trap_pop(display);
    if (error != 0) {
      release(display, key);
      if (error == BadAccess) return Err(std::string(addons::kShortcutTaken) + std::string(text));
      return Err(std::string(addons::kShortcutGrabFailed) + std::string(text) + " (X error " +
                 std::to_string(error) + ")");
    }
    grabs_.emplace(key, accelerator);
    return {};
  }

  void ungrab(const Accelerator& accelerator) override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
      if (it->second != accelerator) continue;
      release(display, it->first);
      std::erase_if(down_, [&](const auto& entry) { return entry.second == accelerator; });
      grabs_.erase(it);
      return;
    }
  }

  void set_listener(GrabListener listener) override { listener_ = std::move(listener); }

 private:
  struct Key {
    KeyCode code;
    unsigned modifiers;
    auto operator<=>(const Key&) const = default;
  };

  static void release(GdkDisplay* display, const Key& key) {
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const ::Window root = gdk_x11_get_default_root_xwindow();
    gdk_x11_display_error_trap_push(display);
    for (unsigned lock : kLockMasks) XUngrabKey(x, key.code, key.modifiers | lock, root);
    gdk_x11_display_error_trap_pop_ignored(display);
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11KeyGrabber*>(data);
    const XEvent* event = static_cast<const XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const KeyCode code = static_cast<KeyCode>(event->xkey.keycode);
    if (event->type == KeyPress) {
      const auto it = self->grabs_.find(Key{code, event->xkey.state & kRelevantMasks});
      if (it == self->grabs_.end()) return GDK_FILTER_CONTINUE;
      // A held key repeats its presses: only the first one counts.
      if (self->down_.count(code)) return GDK_FILTER_REMOVE;
      self->down_.emplace(code, it->second);
      const Accelerator accelerator = it->second;
      if (self->listener_) self->listener_(accelerator, ShortcutState::kPressed);
      return GDK_FILTER_REMOVE;
    }
    // The release ends the press whatever modifiers are still held.
    const auto down = self->down_.find(code);
    if (down == self->down_.end()) return GDK_FILTER_CONTINUE;
    const Accelerator accelerator = down->second;
    self->down_.erase(down);
    if (self->listener_) self->listener_(accelerator, ShortcutState::kReleased);
    return GDK_FILTER_REMOVE;
  }

  bool filtering_ = false;
  std::map<Key, Accelerator> grabs_;
  // Keys of grabbed combinations that are held down, by key code.
  std::map<KeyCode, Accelerator> down_;
  GrabListener listener_;
};

}  // namespace

std::unique_ptr<KeyGrabber> make_x11_key_grabber() { return std::make_unique<X11KeyGrabber>(); }

}  // namespace kestro::framework::global_shortcut
