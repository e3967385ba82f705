// System-wide keyboard shortcuts: X11 passive key grabs on the root window.
//
// An accelerator is a text such as "Alt+CommandOrControl+F": modifiers joined by "+", the key
// last. On Linux "CommandOrControl" (and its short forms) means Control; "Super", "Meta",
// "Command" and "Cmd" mean the Super key. A combination that another X client holds is refused by
// the X server; that refusal, like registering a combination twice, fails with a text that starts
// with "HotKey already registered", which the page reads as a conflict.
//
// Pages register shortcuts through "plugin:global-shortcut|register" {shortcuts, handler}, where
// `handler` is the id of a page Channel that outlives the call (the page passes `channel.id`, not
// the channel itself, whose end would come with the reply). Each press and release of a
// registered combination reaches that channel as {shortcut, id, state: "Pressed" | "Released"};
// when the last shortcut of a channel is unregistered the channel gets its end.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "base/text/accelerator.h"
#include "framework/plugin.h"

namespace kestro::framework::global_shortcut {

enum Modifier : unsigned {
  kShift = text::Accelerator::kShift,
  kControl = text::Accelerator::kControl,
  kAlt = text::Accelerator::kAlt,
  kSuper = text::Accelerator::kSuper,
};

// A parsed accelerator: modifier bits and the X keysym of the key (lower case for letters).
struct Accelerator {
  unsigned modifiers = 0;
  unsigned keysym = 0;
  auto operator<=>(const Accelerator&) const = default;
};

// Reads `text` as text::parse_accelerator does and maps its key to the keysym. Fails with the
// add-on's texts (addons::kAcceleratorEmpty, kAcceleratorNoKey, kAcceleratorUnknownToken).
Result<Accelerator> parse_accelerator(std::string_view text);

enum class ShortcutState { kPressed, kReleased };
std::string_view state_name(ShortcutState state);  // "Pressed" / "Released"

using GrabListener = std::function<void(const Accelerator&, ShortcutState)>;

// The seam to the windowing system. Main thread only.
class KeyGrabber {
 public:
  virtual ~KeyGrabber() = default;
  // Takes the combination for this application, whatever window has the focus. `text` is the
  // accelerator as written, for error texts.
  virtual Status grab(const Accelerator& accelerator, std::string_view text) = 0;
  virtual void ungrab(const Accelerator& accelerator) = 0;
  // Presses and releases of grabbed combinations, on the main thread.
  virtual void set_listener(GrabListener listener) = 0;
};

// Grabs on the X11 display that GTK opened.
std::unique_ptr<KeyGrabber> make_x11_key_grabber();

using Handler = std::function<void(ShortcutState)>;

// The add-on's handle, registered as a state object. Main thread only.
class GlobalShortcuts {
 public:
  explicit GlobalShortcuts(std::unique_ptr<KeyGrabber> grabber);
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  Status register_shortcut(std::string_view accelerator, Handler handler);
  // Unregistering a combination that is not registered is no error.
  Status unregister(std::string_view accelerator);
  void unregister_all();
  bool is_registered(std::string_view accelerator) const;

 private:
  struct Entry {
    std::string text;
    Handler handler;
  };
  void dispatch(const Accelerator& accelerator, ShortcutState state);

  std::unique_ptr<KeyGrabber> grabber_;
  std::map<Accelerator, Entry> entries_;
};

class Plugin final : public framework::Plugin {
 public:
  // `grabber`: default the X11 grabber.
  explicit Plugin(std::unique_ptr<KeyGrabber> grabber = nullptr) : grabber_(std::move(grabber)) {}
  std::string_view name() const override { return "global-shortcut"; }
  // Registers GlobalShortcuts.
  Status initialize(App& app) override;
  // register, unregister, unregister_all, is_registered.
  bool handle_command(std::string_view command, Invocation& call) override;

 private:
  struct PageChannel;
  void end_unused_channels();

  std::unique_ptr<KeyGrabber> grabber_;
  std::shared_ptr<GlobalShortcuts> shortcuts_;
  // The page channels with registered shortcuts, by window label and channel id (main thread).
  std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<PageChannel>> channels_;
};

}  // namespace kestro::framework::global_shortcut
