// Keyboard accelerator texts such as "Alt+CommandOrControl+F": any number of modifiers and one
// key, joined by "+", the key last. Names are case-insensitive and white space around a part is
// ignored. No windowing toolkit is involved: the key comes back as a canonical name, which the
// toolkit side maps to its own key codes.
//
// Modifiers: "CommandOrControl" and its short forms ("CommandOrCtrl", "CmdOrCtrl", "CmdOrControl"),
// "Control" and "Ctrl" stand for Control; "Command", "Cmd", "Super" and "Meta" for the Super key;
// "Alt" and "Option" for Alt; and "Shift".
//
// Keys and their canonical names:
//   letters and digits, also as "KeyA" and "Digit7"      -> "A".."Z", "0".."9"
//   "F1".."F24" (leading zeros allowed: "F05")           -> "F1".."F24"
//   "Numpad0".."Numpad9"                                 -> "Numpad0".."Numpad9"
//   named keys and their aliases ("Esc", "Up", "Return") -> "Escape", "ArrowUp", "Enter", ...
//   punctuation with a name ("," "=" "`" ...), either way -> "Comma", "Equal", "Backquote", ...
//   any other one printable character ("!", "Ж")         -> the character as written
#pragma once

#include <string>
#include <string_view>

#include "base/core/result.h"

namespace kestro::text {

// Why a text is no accelerator.
enum class AcceleratorError {
  kEmpty,         // empty, or only white space
  kNoKey,         // the last part is empty or a modifier
  kUnknownToken,  // a part before the key is no modifier, or the key is unknown
};

// The upper-case codes of AcceleratorError, as error_code gives them.
inline constexpr std::string_view kAcceleratorEmpty = "ACCELERATOR_EMPTY";
inline constexpr std::string_view kAcceleratorNoKey = "ACCELERATOR_NO_KEY";
inline constexpr std::string_view kAcceleratorUnknownToken = "ACCELERATOR_UNKNOWN_TOKEN";

std::string_view error_code(AcceleratorError error);

struct Accelerator {
  enum Modifier : unsigned { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

  unsigned modifiers = 0;  // Modifier bits
  std::string key;         // canonical name, see above

  bool operator==(const Accelerator&) const = default;
};

// The accelerator `text` denotes, or why it denotes none.
Result<Accelerator, AcceleratorError> parse_accelerator(std::string_view text);

}  // namespace kestro::text
