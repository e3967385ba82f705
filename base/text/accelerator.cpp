/*
 * Reads a shortcut text into a set of modifier bits and one canonical key name. parse_accelerator
 * splits the text at each plus sign, takes the last part as the key and looks the others up with
 * modifier_bit; key_name then maps the key to its canonical spelling. Both lookups go through
 * tables without regard to ASCII case. The parts are views into the caller's text, while the key
 * returned is a string of its own.
 */
#include "base/text/accelerator.h"

#include <optional>
#include <vector>

#include "base/text/ascii.h"
#include "base/text/utf8.h"

namespace kestro::text {
namespace {

// Matches whole names only, so "command" (Super) is not confused with "commandorcontrol"
// (Control), which begins with it, and the table's order is free.
std::optional<unsigned> modifier_bit(std::string_view name) {
  static constexpr struct {
    std::string_view name;
    unsigned bit;
  } kModifiers[] = {
      {"commandorcontrol", Accelerator::kControl},
      {"commandorctrl", Accelerator::kControl},
      {"cmdorctrl", Accelerator::kControl},
      {"cmdorcontrol", Accelerator::kControl},
      {"control", Accelerator::kControl},
      {"ctrl", Accelerator::kControl},
      {"alt", Accelerator::kAlt},
      {"option", Accelerator::kAlt},
      {"shift", Accelerator::kShift},
      {"super", Accelerator::kSuper},
      {"meta", Accelerator::kSuper},
      {"command", Accelerator::kSuper},
      {"cmd", Accelerator::kSuper},
  };
  for (const auto& modifier : kModifiers) {
    if (ascii_iequals(modifier.name, name)) return modifier.bit;
  }
  return std::nullopt;
}

// Named keys and their aliases (matched without regard to case), with the canonical name.
struct NamedKey {
  std::string_view alias;
  std::string_view name;
};
// The plus key has a word but no symbol here, because a plus sign in the text is always taken as a
// separator.
constexpr NamedKey kNamedKeys[] = {
    {"space", "Space"},           {"tab", "Tab"},
    {"enter", "Enter"},           {"return", "Enter"},
    {"escape", "Escape"},         {"esc", "Escape"},
    {"backspace", "Backspace"},   {"delete", "Delete"},
    {"del", "Delete"},            {"insert", "Insert"},
    {"home", "Home"},             {"end", "End"},
    {"pageup", "PageUp"},         {"pagedown", "PageDown"},
    {"up", "ArrowUp"},            {"arrowup", "ArrowUp"},
    {"down", "ArrowDown"},        {"arrowdown", "ArrowDown"},
    {"left", "ArrowLeft"},        {"arrowleft", "ArrowLeft"},
    {"right", "ArrowRight"},      {"arrowright", "ArrowRight"},
    {"`", "Backquote"},           {"backquote", "Backquote"},
    {"-", "Minus"},               {"minus", "Minus"},
    {"=", "Equal"},               {"equal", "Equal"},
    {"[", "BracketLeft"},         {"bracketleft", "BracketLeft"},
    {"]", "BracketRight"},        {"bracketright", "BracketRight"},
    {"\\", "Backslash"},          {"backslash", "Backslash"},
    {";", "Semicolon"},           {"semicolon", "Semicolon"},
    {"'", "Quote"},               {"quote", "Quote"},
    {",", "Comma"},               {"comma", "Comma"},
    {".", "Period"},              {"period", "Period"},
    {"/", "Slash"},               {"slash", "Slash"},
    {"plus", "Plus"},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z'; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::optional<std::string> key_name(std::string_view token) {
  // The table goes first so that punctuation gets its name: "-" becomes "Minus" and never reaches
  // the single-character case below.
  for (const auto& key : kNamedKeys) {
    if (ascii_iequals(key.alias, token)) return std::string(key.name);
  }
  // Letters and digits, also in their "KeyA" and "Digit1" spellings.
  if (token.size() == 4 && ascii_istarts_with(token, "key") && is_letter(token[3])) {
    return std::string(1, ascii_upper(token[3]));
  }
  if (token.size() == 6 && ascii_istarts_with(token, "digit") && is_digit(token[5])) {
    return std::string(1, token[5]);
  }
  if (token.size() == 7 && ascii_istarts_with(token, "numpad") && is_digit(token[6])) {
    return "Numpad" + std::string(1, token[6]);
  }
  if ((token.size() == 2 || token.size() == 3) && ascii_lower(token[0]) == 'f' && is_digit(token[1]) &&
      (token.size() == 2 || is_digit(token[2]))) {
    int number = 0;
    for (char c : token.substr(1)) number = number * 10 + (c - '0');
    // The number is rebuilt from its value, which drops a leading zero: "F05" gives 5 and so "F5".
    // "F0" and "F25" are out of range.
    if (number >= 1 && number <= 24) return "F" + std::to_string(number);
    return std::nullopt;
  }
  // Any other key written as the one printable character it types ("A", "!", "Ж").
  if (token.size() == 1) {
    const char c = token[0];
    // Letters come out in upper case, so "a" and "A" name the same key. A lone byte from 0x80 up
    // fails this test whether char is signed or not.
    if (c > ' ' && c < 0x7F) return std::string(1, ascii_upper(c));
    return std::nullopt;
  }
  const Utf8Step step = decode_utf8_at(token, 0);
  // Accepts the token only if a single valid character fills it: the two bytes of "Ж" pass, but
  // "ЖЖ" has length 4 against a step of 2.
  if (step.valid && step.length == token.size() && step.scalar >= 0x80) return std::string(token);
  return std::nullopt;
}

}  // namespace

std::string_view error_code(AcceleratorError error) {
  switch (error) {
    case AcceleratorError::kEmpty:
      return kAcceleratorEmpty;
    case AcceleratorError::kNoKey:
      return kAcceleratorNoKey;
    case AcceleratorError::kUnknownToken:
      break;
  }
  // Outside the switch so that every path returns a code.
  return kAcceleratorUnknownToken;
}

Result<Accelerator, AcceleratorError> parse_accelerator(std::string_view text) {
  if (trim_spaces_and_tabs(text).empty()) return Err(AcceleratorError::kEmpty);
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    tokens.push_back(trim_spaces_and_tabs(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  const std::string_view key = tokens.back();
  // Checked before the modifiers, so "Foo+Ctrl" reports kNoKey rather than an unknown token.
  // "Ctrl++" splits into "Ctrl", "" and "" and ends here too; the key has to be written
  // "Ctrl+Plus".
  if (key.empty() || modifier_bit(key)) return Err(AcceleratorError::kNoKey);
  Accelerator accelerator;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const auto bit = modifier_bit(tokens[i]);
    if (!bit) return Err(AcceleratorError::kUnknownToken);
    // Repeats merge, as "Ctrl+Control+A" sets one bit. "Alt+CommandOrControl+F" gives 4 | 2 = 6.
    // An empty part, as in "+A", is no modifier and has already failed.
    accelerator.modifiers |= *bit;
  }
  auto name = key_name(key);
  if (!name) return Err(AcceleratorError::kUnknownToken);
  accelerator.key = std::move(*name);
  return accelerator;
}

}  // namespace kestro::text
