// Accelerator texts as the global-shortcut add-on reads them ("Alt+CommandOrControl+F"): any
// number of modifiers and one key, joined by "+", case-insensitive. Used to tell whether two
// shortcut texts name the same key with the same modifiers. It accepts the add-on's modifier
// and key names without needing the windowing toolkit; a key outside ASCII is compared as
// written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::settings {

struct Accelerator {
  // Modifier bits. "CommandOrControl" and its short forms stand for Control on this platform, as
  // the add-on registers them; "Command", "Cmd", "Super" and "Meta" for the Super key; "Option"
  // for Alt.
  enum Modifier : std::uint8_t {
    kShift = 1 << 0,
    kControl = 1 << 1,
    kAlt = 1 << 2,
    kSuper = 1 << 3,
  };

  std::uint8_t modifiers = 0;
  // Canonical key name: "A".."Z", "0".."9", "F1".."F24", a named key ("Space", "ArrowUp", ...)
  // or the one character the key types.
  std::string key;

  bool operator==(const Accelerator&) const = default;
};

// The accelerator `text` denotes, or none when a part is empty, a modifier or key is unknown, or
// the key is missing or given twice. White space around parts is ignored.
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace kestro::settings
