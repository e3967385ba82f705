/*
 * Turns a shortcut text into modifier bits plus one canonical key name, so that two spellings of
 * the same shortcut compare equal. The parser cuts the text at each "+", trims and upper-cases the
 * part, and tries it first as a modifier and then as a key. The lookup tables hold upper-case
 * names, so a part has to pass through the upper-casing step before either lookup. The first part
 * that fits neither ends the parse without a result.
 */
#include "src/settings/accelerator.h"

#include <cctype>
#include <utility>

namespace kestro::settings {
namespace {

// The cast to unsigned char is needed because toupper is undefined for negative values, which
// bytes outside ASCII have where char is signed. In the default "C" locale those bytes stay as
// they are, so "ä" and "Ä" remain different keys.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Several spellings share one bit, which is what makes "Ctrl+F" and "CommandOrControl+F" equal
// after parsing.
std::optional<std::uint8_t> modifier_bit(std::string_view upper_name) {
  static constexpr std::pair<std::string_view, std::uint8_t> kModifiers[] = {
      {"SHIFT", Accelerator::kShift},
      {"CONTROL", Accelerator::kControl},
      {"CTRL", Accelerator::kControl},
      {"COMMANDORCONTROL", Accelerator::kControl},
      {"COMMANDORCTRL", Accelerator::kControl},
      {"CMDORCTRL", Accelerator::kControl},
      {"CMDORCONTROL", Accelerator::kControl},
      {"ALT", Accelerator::kAlt},
      {"OPTION", Accelerator::kAlt},
      {"COMMAND", Accelerator::kSuper},
      {"CMD", Accelerator::kSuper},
      {"SUPER", Accelerator::kSuper},
      {"META", Accelerator::kSuper},
  };
  for (const auto& [name, bit] : kModifiers) {
    if (name == upper_name) return bit;
  }
  return std::nullopt;
}

// True for the UTF-8 encoding of exactly one character outside ASCII.
bool is_one_non_ascii_character(std::string_view text) {
  if (text.empty()) return false;
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  // The first byte gives the length. 0xC0 and 0xC1 could only begin overlong forms, and bytes
  // above 0xF4 would go past the last Unicode character, so they leave the length at 0. For "ä"
  // (0xC3 0xA4) the length is 2.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  if (length == 0 || text.size() != length) return false;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

// Named keys and their aliases, upper-cased, with the canonical name.
struct NamedKey {
  std::string_view alias;
  std::string_view name;
};
constexpr NamedKey kNamedKeys[] = {
    {"SPACE", "Space"},         {"TAB", "Tab"},
    {"ENTER", "Enter"},         {"RETURN", "Enter"},
    {"ESCAPE", "Escape"},       {"ESC", "Escape"},
    {"BACKSPACE", "Backspace"},
    {"DELETE", "Delete"},       {"DEL", "Delete"},
    {"INSERT", "Insert"},       {"HOME", "Home"},
    {"END", "End"},             {"PAGEUP", "PageUp"},
    {"PAGEDOWN", "PageDown"},   {"UP", "ArrowUp"},
    {"ARROWUP", "ArrowUp"},     {"DOWN", "ArrowDown"},
    {"ARROWDOWN", "ArrowDown"}, {"LEFT", "ArrowLeft"},
    {"ARROWLEFT", "ArrowLeft"}, {"RIGHT", "ArrowRight"},
    {"ARROWRIGHT", "ArrowRight"},
    {"`", "Backquote"},         {"BACKQUOTE", "Backquote"},
    {"-", "Minus"},             {"MINUS", "Minus"},
    {"=", "Equal"},             {"EQUAL", "Equal"},
    {"[", "BracketLeft"},       {"BRACKETLEFT", "BracketLeft"},
    {"]", "BracketRight"},      {"BRACKETRIGHT", "BracketRight"},
    {"\\", "Backslash"},        {"BACKSLASH", "Backslash"},
    {";", "Semicolon"},         {"SEMICOLON", "Semicolon"},
    {"'", "Quote"},             {"QUOTE", "Quote"},
    {",", "Comma"},             {"COMMA", "Comma"},
    {".", "Period"},            {"PERIOD", "Period"},
    {"/", "Slash"},             {"SLASH", "Slash"},
    {"PLUS", "Plus"},
};

std::optional<std::string> key_name(std::string_view upper_name) {
  // Only this view loses a prefix; the table and the single-character tests below use the full
  // text. "KEYA" thus becomes "A", while "KEY;" is refused instead of passing as a semicolon.
  std::string_view name = upper_name;
  // Letters and digits, also in their "KeyA" and "Digit1" spellings.
  if (name.size() == 4 && name.substr(0, 3) == "KEY") name.remove_prefix(3);
  if (name.size() == 6 && name.substr(0, 5) == "DIGIT") name.remove_prefix(5);
  if (name.size() == 1 && (std::isupper(static_cast<unsigned char>(name[0])) ||
                           std::isdigit(static_cast<unsigned char>(name[0])))) {
    return std::string(name);
  }
  // A lone "F" has already been returned as a letter. At most two digits follow here, so the
  // number cannot overflow: "F5" and "F05" both give "F5", while "F0" and "F25" are refused.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
    int number = 0;
    for (char c : name.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      number = number * 10 + (c - '0');
    }
    if (number >= 1 && number <= 24) return "F" + std::to_string(number);
    return std::nullopt;
  }
  // Keypad digits keep their own names, so "Numpad1" and "1" are different keys.
  if (name.size() == 7 && name.substr(0, 6) == "NUMPAD" &&
      std::isdigit(static_cast<unsigned char>(name[6]))) {
    return "Numpad" + std::string(1, name[6]);
  }
  for (const auto& key : kNamedKeys) {
    if (key.alias == upper_name) return std::string(key.name);
  }
  // Any other key written as the one printable character it types ("!", "ä").
  if (upper_name.size() == 1 && std::isgraph(static_cast<unsigned char>(upper_name[0]))) {
    return std::string(upper_name);
  }
  if (is_one_non_ascii_character(upper_name)) return std::string(upper_name);
  return std::nullopt;
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator accelerator;
  bool has_key = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view raw =
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    const std::string_view part = trim(raw);
    if (part.empty()) return std::nullopt;
    const std::string name = upper(part);
    if (auto bit = modifier_bit(name)) {
      // A key must come last.
      if (has_key) return std::nullopt;
      // Combining with OR makes a repeated modifier harmless. "Alt+CommandOrControl+F" gives 4 | 2
      // = 6 with the key "F".
      accelerator.modifiers |= *bit;
    } else if (auto key = key_name(name)) {
      if (has_key) return std::nullopt;
      accelerator.key = std::move(*key);
      has_key = true;
    } else {
      return std::nullopt;
    }
    if (plus == std::string_view::npos) break;
    // After a trailing "+" this equals the text's size, which substr accepts; the next round then
    // sees an empty part and refuses the text.
    start = plus + 1;
  }
  if (!has_key) return std::nullopt;
  return accelerator;
}

}  // namespace kestro::settings
