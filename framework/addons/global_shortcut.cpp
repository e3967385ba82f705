/*
 * Turns accelerator texts into system-wide key grabs and reports their presses to C++ handlers or
 * page channels. A text is parsed into modifiers plus an X keysym, and that pair is the key under
 * which GlobalShortcuts stores the handler and dispatch finds it again. Plugin::handle_command
 * serves the page: its handlers hold a shared pointer to a PageChannel, which sends numbered
 * messages into the window by script. Those pointers also decide a channel's lifetime, so commands
 * that may release shortcuts finish with end_unused_channels. Shortcuts are changed on the main
 * thread.
 */
#include "framework/addons/global_shortcut.h"

#include <X11/keysym.h>
#include <gdk/gdk.h>

#include <optional>
#include <vector>

#include "framework/addons/errors.h"
#include "framework/app.h"
#include "framework/ipc/arguments.h"
#include "framework/main_thread.h"

namespace kestro::framework::global_shortcut {
namespace {

constexpr const char* kOffMainThread = "global shortcuts must be changed on the main thread";

// The X keysym of a canonical key name (lower case for letters).
std::optional<unsigned> keysym_of(const std::string& key) {
  static const std::map<std::string, unsigned, std::less<>> kKeys = {{"Space", XK_space},
                                                                     {"Enter", XK_Return},
                                                                     {"Tab", XK_Tab},
                                                                     {"Escape", XK_Escape},
                                                                     {"Backspace", XK_BackSpace},
                                                                     {"Delete", XK_Delete},
                                                                     {"Insert", XK_Insert},
                                                                     {"Home", XK_Home},
                                                                     {"End", XK_End},
                                                                     {"PageUp", XK_Page_Up},
                                                                     {"PageDown", XK_Page_Down},
                                                                     {"ArrowUp", XK_Up},
                                                                     {"ArrowDown", XK_Down},
                                                                     {"ArrowLeft", XK_Left},
                                                                     {"ArrowRight", XK_Right},
                                                                     {"Equal", XK_equal},
                                                                     {"Minus", XK_minus},
                                                                     {"Plus", XK_plus},
                                                                     {"Comma", XK_comma},
                                                                     {"Period", XK_period},
                                                                     {"Slash", XK_slash},
                                                                     {"Backslash", XK_backslash},
                                                                     {"Semicolon", XK_semicolon},
                                                                     {"Quote", XK_apostrophe},
                                                                     {"BracketLeft", XK_bracketleft},
                                                                     {"BracketRight", XK_bracketright},
                                                                     {"Backquote", XK_grave}};
  // Named keys are looked up first, since the last rule below looks at the first character alone
  // and would turn "Tab" into "t".
  if (const auto it = kKeys.find(key); it != kKeys.end()) return it->second;
  // "Numpad7" has its digit at index 6, which gives XK_KP_0 + 7.
  if (key.size() == 7 && key.rfind("Numpad", 0) == 0) return XK_KP_0 + static_cast<unsigned>(key[6] - '0');
  // "F5" gives XK_F1 + 4. The length test leaves a lone "F" to be treated as the letter below.
  if (key.size() >= 2 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9') {
    return XK_F1 + static_cast<unsigned>(std::stoi(key.substr(1)) - 1);
  }
  // A key named by the one character it types: "F", "7", "!", "Ж".
  const gunichar c = g_unichar_tolower(g_utf8_get_char(key.c_str()));
  // Lower-casing first makes "F" yield the keysym of "f". An empty key reads as character 0, which
  // is not printable, and so is refused here like spaces and control characters.
  if (!g_unichar_isgraph(c)) return std::nullopt;
  return gdk_unicode_to_keyval(c);
}

// "shortcuts": one accelerator or a list of them; null counts as a missing key.
struct AcceleratorsArgument {
  static Result<std::vector<std::string>> read(const json::Value& value) {
    if (value.is_null()) return Err(kMissingKey);
    if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
    if (!value.is_array()) return Err(std::string(addons::kExpectedAccelerators));
    std::vector<std::string> list;
    // An empty array passes and gives an empty list; one element that is not a string refuses the
    // whole list.
    for (const json::Value& element : value) {
      if (!element.is_string()) return Err(std::string(addons::kExpectedAccelerators));
      list.push_back(element.get<std::string>());
    }
    return list;
  }
};

// "shortcut": one accelerator; a missing key is refused like a value of another type.
struct AcceleratorArgument {
  static Result<std::string> read(const json::Value& value) {
    if (!value.is_string()) return Err(std::string(addons::kExpectedAccelerator));
    return value.get<std::string>();
  }
  static Result<std::string> missing() { return Err(std::string(addons::kExpectedAccelerator)); }
};

constexpr auto kShortcuts = arg<std::vector<std::string>>("shortcuts").with<AcceleratorsArgument>();

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  auto parsed = text::parse_accelerator(text);
  if (!parsed.ok()) {
    switch (parsed.error()) {
      case text::AcceleratorError::kEmpty:
        return Err(std::string(addons::kAcceleratorEmpty));
      case text::AcceleratorError::kNoKey:
        return Err(std::string(addons::kAcceleratorNoKey) + std::string(text));
      case text::AcceleratorError::kUnknownToken:
        break;
    }
    return Err(std::string(addons::kAcceleratorUnknownToken) + std::string(text));
  }
  // A text can be well formed and still name a key without a keysym here; that is reported like an
  // unknown token.
  const auto keysym = keysym_of(parsed->key);
  if (!keysym) return Err(std::string(addons::kAcceleratorUnknownToken) + std::string(text));
  return Accelerator{parsed->modifiers, *keysym};
}

std::string_view state_name(ShortcutState state) {
  return state == ShortcutState::kPressed ? "Pressed" : "Released";
}

GlobalShortcuts::GlobalShortcuts(std::unique_ptr<KeyGrabber> grabber) : grabber_(std::move(grabber)) {
  // The listener holds a bare this, which is why the destructor has to clear it.
  grabber_->set_listener(
      [this](const Accelerator& accelerator, ShortcutState state) { dispatch(accelerator, state); });
}

GlobalShortcuts::~GlobalShortcuts() {
  // Grabs are given back while the grabber still exists; the entries themselves go with the map.
  for (const auto& [accelerator, entry] : entries_) grabber_->ungrab(accelerator);
  grabber_->set_listener(nullptr);
}

Status GlobalShortcuts::register_shortcut(std::string_view accelerator, Handler handler) {
  assert_main_thread(kOffMainThread);
  const Accelerator parsed = KESTRO_TRY(parse_accelerator(accelerator));
  // Compared in parsed form, so two spellings of one combination collide. Checking before the grab
  // means a duplicate never reaches the grabber.
  if (entries_.count(parsed)) return Err(std::string(addons::kShortcutTaken) + std::string(accelerator));
  // A refused grab returns from here, before the entry is made, so entries_ holds just
  // combinations that were really grabbed.
  KESTRO_TRY(grabber_->grab(parsed, accelerator));
  entries_.emplace(parsed, Entry{std::string(accelerator), std::move(handler)});
  return {};
}

Status GlobalShortcuts::unregister(std::string_view accelerator) {
  assert_main_thread(kOffMainThread);
  const Accelerator parsed = KESTRO_TRY(parse_accelerator(accelerator));
  const auto it = entries_.find(parsed);
  // Releasing a combination that is not registered succeeds, so callers may repeat it; a text that
  // cannot be parsed is still an error.
  if (it == entries_.end()) return {};
  grabber_->ungrab(parsed);
  entries_.erase(it);
  return {};
}

void GlobalShortcuts::unregister_all() {
  assert_main_thread(kOffMainThread);
  for (const auto& [accelerator, entry] : entries_) grabber_->ungrab(accelerator);
  entries_.clear();
}

bool GlobalShortcuts::is_registered(std::string_view accelerator) const {
  const auto parsed = parse_accelerator(accelerator);
  // A text that cannot be parsed counts as not registered instead of raising an error.
  return parsed.ok() && entries_.count(*parsed) > 0;
}

void GlobalShortcuts::dispatch(const Accelerator& accelerator, ShortcutState state) {
  const auto it = entries_.find(accelerator);
  // Events for a combination without an entry or with an empty handler are dropped.
  if (it == entries_.end() || !it->second.handler) return;
  // The handler may unregister its own shortcut: it runs from a copy.
  Handler handler = it->second.handler;
  handler(state);
}

// A page channel that receives the presses of the shortcuts registered with it. Main thread.
struct Plugin::PageChannel {
  App* app;
  std::string label;
  std::uint64_t id;
  // Position of the next message in the channel's stream, so that the receiver can tell the order.
  std::uint64_t next_index = 0;
  // Tells registrations on this channel apart; the same accelerator registered again gets a new
  // number.
  std::uint64_t next_shortcut_id = 1;

  void deliver(const json::Value& message) {
    // Looked up by label for each message, so a window closed in the meantime just loses it and no
    // stale pointer is kept.
    auto window = app->get_window(label);
    if (window && !window->destroyed()) window->run_script(deliver_script(message));
  }
  void send(json::Value payload) {
    deliver({{"kind", "channel"}, {"id", id}, {"index", next_index++}, {"payload", std::move(payload)}});
  }
  // Carries the number of messages sent: after three sends, numbered 0 to 2, the end has index 3.
  void end() { deliver({{"kind", "end"}, {"id", id}, {"index", next_index}}); }
};

Status Plugin::initialize(App& app) {
  // A grabber passed in is moved away here, so the plugin holds none afterwards.
  shortcuts_ = std::make_shared<GlobalShortcuts>(grabber_ ? std::move(grabber_) : make_x11_key_grabber());
  app.manage(shortcuts_);
  return {};
}

// Tells the page about each channel that no handler refers to, then forgets it. With two shortcuts
// on a channel the count is 3, one for the map and one for each handler; it falls to 1 once both
// are unregistered. A handler running from the copy in dispatch counts too, so its channel stays
// until a later call.
void Plugin::end_unused_channels() {
  for (auto it = channels_.begin(); it != channels_.end();) {
    // Only the map holds it: no registered shortcut uses the channel any more.
    if (it->second.use_count() == 1) {
      it->second->end();
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Plugin::handle_command(std::string_view command, Invocation& call) {
  const bool is_register = command == "register";
  // Returning false leaves an unknown command unanswered; every path below replies once and
  // returns true.
  if (!is_register && command != "unregister" && command != "unregister_all" && command != "is_registered") {
    return false;
  }
  App& app = call.app();

  if (command == "unregister_all") {
    shortcuts_->unregister_all();
    end_unused_channels();
    return call.reply().resolve(nullptr), true;
  }
  if (command == "is_registered") {
    auto args = decode_arguments(call, arg<std::string>("shortcut").with<AcceleratorArgument>());
    if (!args.ok()) return call.reply().reject(std::move(args).error()), true;
    return call.reply().resolve(shortcuts_->is_registered(std::get<0>(*args))), true;
  }

  if (!is_register) {
    auto args = decode_arguments(call, kShortcuts);
    if (!args.ok()) return call.reply().reject(std::move(args).error()), true;
    for (const std::string& accelerator : std::get<0>(*args)) {
      if (Status done = shortcuts_->unregister(accelerator); !done.ok()) {
        // Accelerators earlier in the list stay unregistered after a failure, so their channels
        // may be unused by now and are swept before the reply.
        end_unused_channels();
        return call.reply().reject(done.error()), true;
      }
    }
    end_unused_channels();
    return call.reply().resolve(nullptr), true;
  }

  auto args = decode_arguments(call, kShortcuts,
                               arg<std::uint64_t>("handler").with<IdArgument<addons::kHandlerNotChannel>>());
  if (!args.ok()) return call.reply().reject(std::move(args).error()), true;
  const auto& [list, handler] = *args;
  // The window label is part of the key because handler ids from different windows may be equal.
  const auto key = std::make_pair(call.window_label(), handler);
  // A reference into the map, not a copy: a copy would raise the use count and hide an unused
  // channel from the sweep. The sweep may erase this entry, so the reference must not be used
  // after it.
  auto& channel = channels_[key];
  // A channel already in use for this handler is kept, so its message and shortcut numbers
  // continue.
  if (!channel) channel = std::make_shared<PageChannel>(PageChannel{&app, key.first, key.second});

  // All or nothing: a refused combination takes back the ones registered before it.
  std::vector<std::string> done;
  // Naming one combination twice in a list fails at the second, which also takes back the first.
  for (const std::string& accelerator : list) {
    // The number is used up even when the registration is refused, so numbers may have gaps.
    const std::uint64_t shortcut_id = channel->next_shortcut_id++;
    Status registered =
        shortcuts_->register_shortcut(accelerator, [channel, accelerator, shortcut_id](ShortcutState state) {
          channel->send({{"shortcut", accelerator}, {"id", shortcut_id}, {"state", state_name(state)}});
        });
    if (!registered.ok()) {
      // Undoes what this call registered; shortcuts from earlier calls on the same channel stay.
      for (const std::string& earlier : done) (void)shortcuts_->unregister(earlier);
      end_unused_channels();
      return call.reply().reject(registered.error()), true;
    }
    done.push_back(accelerator);
  }
  // Matters for an empty list: the channel made above then has no handler, and is ended at once
  // instead of staying in the map.
  end_unused_channels();
  return call.reply().resolve(nullptr), true;
}

}  // namespace kestro::framework::global_shortcut
