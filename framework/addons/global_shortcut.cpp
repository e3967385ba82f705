#include "framework/addons/global_shortcut.h"

#include <X11/keysym.h>
#include <gdk/gdk.h>

#include <vector>

#include "framework/addons/errors.h"
#include "framework/main_thread.h"

namespace kestro::framework::global_shortcut {
namespace {

constexpr const char* kOffMainThread = "global shortcuts must be changed on the main thread";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<unsigned> modifier_of(const std::string& name) {
  static const std::map<std::string, unsigned, std::less<>> kModifiers = {{"commandorcontrol", kControl},
                                                                          {"commandorctrl", kControl},
                                                                          {"cmdorctrl", kControl},
                                                                          {"cmdorcontrol", kControl},
                                                                          {"control", kControl},
                                                                          {"ctrl", kControl},
                                                                          {"alt", kAlt},
                                                                          {"option", kAlt},
                                                                          {"shift", kShift},
                                                                          {"super", kSuper},
                                                                          {"meta", kSuper},
                                                                          {"command", kSuper},
                                                                          {"cmd", kSuper}};
  const auto it = kModifiers.find(name);
  if (it == kModifiers.end()) return std::nullopt;
  return it->second;
}

std::optional<unsigned> named_key(const std::string& name) {
  static const std::map<std::string, unsigned, std::less<>> kKeys = {{"space", XK_space},
                                                                     {"enter", XK_Return},
                                                                     {"return", XK_Return},
                                                                     {"tab", XK_Tab},
                                                                     {"escape", XK_Escape},
                                                                     {"esc", XK_Escape},
                                                                     {"backspace", XK_BackSpace},
                                                                     {"delete", XK_Delete},
                                                                     {"del", XK_Delete},
                                                                     {"insert", XK_Insert},
                                                                     {"home", XK_Home},
                                                                     {"end", XK_End},
                                                                     {"pageup", XK_Page_Up},
                                                                     {"pagedown", XK_Page_Down},
                                                                     {"arrowup", XK_Up},
                                                                     {"up", XK_Up},
                                                                     {"arrowdown", XK_Down},
                                                                     {"down", XK_Down},
                                                                     {"arrowleft", XK_Left},
                                                                     {"left", XK_Left},
                                                                     {"arrowright", XK_Right},
                                                                     {"right", XK_Right},
                                                                     {"equal", XK_equal},
                                                                     {"minus", XK_minus},
                                                                     {"plus", XK_plus},
                                                                     {"comma", XK_comma},
                                                                     {"period", XK_period},
                                                                     {"slash", XK_slash},
                                                                     {"backslash", XK_backslash},
                                                                     {"semicolon", XK_semicolon},
                                                                     {"quote", XK_apostrophe},
                                                                     {"bracketleft", XK_bracketleft},
                                                                     {"bracketright", XK_bracketright},
                                                                     {"backquote", XK_grave}};
  if (const auto it = kKeys.find(name); it != kKeys.end()) return it->second;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // "keyf" and "digit7" style codes, and F1 to F24.
  if (name.size() == 4 && name.rfind("key", 0) == 0 && name[3] >= 'a' && name[3] <= 'z') {
    return XK_a + static_cast<unsigned>(name[3] - 'a');
  }
  if (name.size() == 6 && name.rfind("digit", 0) == 0 && digit(name[5]))
    return XK_0 + static_cast<unsigned>(name[5] - '0');
  if (name.size() == 7 && name.rfind("numpad", 0) == 0 && digit(name[6])) {
    return XK_KP_0 + static_cast<unsigned>(name[6] - '0');
  }
  if ((name.size() == 2 || name.size() == 3) && name[0] == 'f' && digit(name[1]) &&
      (name.size() == 2 || digit(name[2]))) {
    const int number = std::stoi(name.substr(1));
    if (number >= 1 && number <= 24) return XK_F1 + static_cast<unsigned>(number - 1);
  }
  return std::nullopt;
}

// A key written as the one character it types: "F", "7", ",", "ё".
std::optional<unsigned> character_key(std::string_view token) {
  const gchar* end = nullptr;
  if (!g_utf8_validate(token.data(), static_cast<gssize>(token.size()), &end)) return std::nullopt;
  if (g_utf8_strlen(token.data(), static_cast<gssize>(token.size())) != 1) return std::nullopt;
  const gunichar c = g_unichar_tolower(g_utf8_get_char(token.data()));
  if (!g_unichar_isgraph(c)) return std::nullopt;
  return gdk_unicode_to_keyval(c);
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  if (trim(text).empty()) return Err(std::string(addons::kAcceleratorEmpty));
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    tokens.push_back(
        trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  const std::string_view key = tokens.back();
  if (key.empty() || modifier_of(lower(key)))
    return Err(std::string(addons::kAcceleratorNoKey) + std::string(text));
  Accelerator accelerator;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const auto modifier = modifier_of(lower(tokens[i]));
    if (!modifier) return Err(std::string(addons::kAcceleratorUnknownToken) + std::string(text));
    accelerator.modifiers |= *modifier;
  }
  auto keysym = named_key(lower(key));
  if (!keysym) keysym = character_key(key);
  if (!keysym) return Err(std::string(addons::kAcceleratorUnknownToken) + std::string(text));
  accelerator.keysym = *keysym;
  return accelerator;
}

std::string_view state_name(ShortcutState state) {
  return state == ShortcutState::kPressed ? "Pressed" : "Released";
}

GlobalShortcuts::GlobalShortcuts(std::unique_ptr<KeyGrabber> grabber) : grabber_(std::move(grabber)) {
  grabber_->set_listener(
      [this](const Accelerator& accelerator, ShortcutState state) { dispatch(accelerator, state); });
}

GlobalShortcuts::~GlobalShortcuts() {
  for (const auto& [accelerator, entry] : entries_) grabber_->ungrab(accelerator);
  grabber_->set_listener(nullptr);
}

Status GlobalShortcuts::register_shortcut(std::string_view accelerator, Handler handler) {
  assert_main_thread(kOffMainThread);
  const Accelerator parsed = KESTRO_TRY(parse_accelerator(accelerator));
  if (entries_.count(parsed)) return Err(std::string(addons::kShortcutTaken) + std::string(accelerator));
  KESTRO_TRY(grabber_->grab(parsed, accelerator));
  entries_.emplace(parsed, Entry{std::string(accelerator), std::move(handler)});
  return {};
}

Status GlobalShortcuts::unregister(std::string_view accelerator) {
  assert_main_thread(kOffMainThread);
  const Accelerator parsed = KESTRO_TRY(parse_accelerator(accelerator));
  const auto it = entries_.find(parsed);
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
  return parsed.ok() && entries_.count(*parsed) > 0;
}

void GlobalShortcuts::dispatch(const Accelerator& accelerator, ShortcutState state) {
  const auto it = entries_.find(accelerator);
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
  std::uint64_t next_index = 0;
  std::uint64_t next_shortcut_id = 1;

  void deliver(const Json& message) {
    auto window = app->get_window(label);
    if (window && !window->destroyed()) window->run_script(deliver_script(message));
  }
  void send(Json payload) {
    deliver({{"kind", "channel"}, {"id", id}, {"index", next_index++}, {"payload", std::move(payload)}});
  }
  void end() { deliver({{"kind", "end"}, {"id", id}, {"index", next_index}}); }
};

Status Plugin::initialize(App& app) {
  shortcuts_ = std::make_shared<GlobalShortcuts>(grabber_ ? std::move(grabber_) : make_x11_key_grabber());
  app.manage(shortcuts_);
  return {};
}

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
  if (!is_register && command != "unregister" && command != "unregister_all" && command != "is_registered") {
    return false;
  }
  App& app = call.app();

  // "shortcuts": one accelerator or a list of them.
  auto accelerators = [&](std::string_view key, std::vector<std::string>* out) -> Status {
    const auto value = call.args().find(key);
    if (value == call.args().end() || value->is_null())
      return Err(argument_error(call.command(), key, kMissingKey));
    if (value->is_string()) {
      out->push_back(value->get<std::string>());
      return {};
    }
    if (value->is_array()) {
      for (const Json& element : *value) {
        if (!element.is_string()) break;
        out->push_back(element.get<std::string>());
      }
      if (out->size() == value->size()) return {};
    }
    return Err(
        argument_error(call.command(), key, "invalid type: expected an accelerator or a list of them"));
  };

  if (command == "unregister_all") {
    shortcuts_->unregister_all();
    end_unused_channels();
    return call.reply().resolve(nullptr), true;
  }
  if (command == "is_registered") {
    const auto value = call.args().find("shortcut");
    if (value == call.args().end() || !value->is_string()) {
      return call.reply().reject(
                 argument_error(call.command(), "shortcut", "invalid type: expected an accelerator")),
             true;
    }
    return call.reply().resolve(shortcuts_->is_registered(value->get<std::string>())), true;
  }

  std::vector<std::string> list;
  if (Status read = accelerators("shortcuts", &list); !read.ok())
    return call.reply().reject(read.error()), true;
  if (!is_register) {
    for (const std::string& accelerator : list) {
      if (Status done = shortcuts_->unregister(accelerator); !done.ok()) {
        end_unused_channels();
        return call.reply().reject(done.error()), true;
      }
    }
    end_unused_channels();
    return call.reply().resolve(nullptr), true;
  }

  const auto handler = call.args().find("handler");
  if (handler == call.args().end() || !handler->is_number_unsigned()) {
    return call.reply().reject(argument_error(call.command(), "handler", addons::kHandlerNotChannel)), true;
  }
  const auto key = std::make_pair(call.window_label(), handler->get<std::uint64_t>());
  auto& channel = channels_[key];
  if (!channel) channel = std::make_shared<PageChannel>(PageChannel{&app, key.first, key.second});

  // All or nothing: a refused combination takes back the ones registered before it.
  std::vector<std::string> done;
  for (const std::string& accelerator : list) {
    const std::uint64_t shortcut_id = channel->next_shortcut_id++;
    Status registered =
        shortcuts_->register_shortcut(accelerator, [channel, accelerator, shortcut_id](ShortcutState state) {
          channel->send({{"shortcut", accelerator}, {"id", shortcut_id}, {"state", state_name(state)}});
        });
    if (!registered.ok()) {
      for (const std::string& earlier : done) (void)shortcuts_->unregister(earlier);
      end_unused_channels();
      return call.reply().reject(registered.error()), true;
    }
    done.push_back(accelerator);
  }
  end_unused_channels();
  return call.reply().resolve(nullptr), true;
}

}  // namespace kestro::framework::global_shortcut
