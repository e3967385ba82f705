// Error texts of the record readers, and finding a refused value's place in the text it came
// from. Only failed reads come here.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/detail.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/text/ascii.h"

namespace kestro::json::detail {

// Names a refused value for an error text. Numbers and booleans are shown with their value, while
// strings, arrays and objects are named by kind only, so the text of a string value never reaches
// a message.
std::string unexpected(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "null";
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    // Unsigned values are read at their own width: 18446744073709551615 fetched as a signed 64-bit
    // integer would print as -1.
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float: {
      std::string text = "floating point `";
      append_float(text, value.get<double>());
      return text + "`";
    }
    case Value::value_t::string:
      return "string";
    case Value::value_t::binary:
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
  }
  return "value";
}

// Records the wording built by json::invalid_type through fail. The json:: qualifier is needed, as
// the bare name would find this member function instead. invalid_value below works the same way.
bool Reader::invalid_type(const Value& value, std::string_view expected) {
  return fail(json::invalid_type(value, expected));
}

bool Reader::invalid_value(const Value& value, std::string_view expected) {
  return fail(json::invalid_value(value, expected));
}

namespace {

// Backquotes the names and joins them by count: `a`, then `a` or `b`, then one of `a`, `b`, `c`.
// Both callers handle an empty list first, since it would leave a bare "one of " here.
std::string one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += quoted(names[i]);
  }
  return text;
}

}  // namespace

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string text = "unknown field `" + std::string(key) + "`, ";
  if (expected.empty()) return text + "there are no fields";
  return text + "expected " + one_of(expected);
}

// Unlike unknown_field, this takes no offending name and so cannot quote it: the name may be a
// string value from the input.
std::string unknown_variant(std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown variant, there are no variants";
  return "unknown variant, expected " + one_of(expected);
}

// Gives "struct S with 1 element", but "2 elements" and "0 elements". Callers pass the result to
// invalid_length as the expected part.
std::string with_elements(std::string_view what, std::size_t count) {
  return std::string(what) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// A display name is used verbatim. Without one, the JSON name gets a capital first letter, so
// enumeration SessionsMutation with selectSession gives "struct variant
// SessionsMutation::SelectSession".
std::string struct_variant(std::string_view enumeration, std::string_view json_name,
                           std::string_view display) {
  std::string name(display.empty() ? json_name : display);
  // Only ASCII a to z is shifted, by 32, so 's' (115) becomes 'S' (83); names starting with
  // anything else stay as they are.
  if (display.empty() && !name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] -= 'a' - 'A';
  return "struct variant " + std::string(enumeration) + "::" + name;
}

namespace {

// Steps are stored innermost first, because each enclosing reader adds its own while the failure
// returns outwards. Messages and locate both need them from the root down.
std::vector<PathStep> forward_path(const ReadError& error) {
  return {error.reversed_path.rbegin(), error.reversed_path.rend()};
}

// Joins steps as in sessions[2].name: an index attaches directly, and a key gets a dot unless it
// opens the path.
std::string path_text(const std::vector<PathStep>& path) {
  std::string text;
  for (const auto& step : path) {
    if (step.is_index) {
      text += "[" + std::to_string(step.index) + "]";
    } else {
      if (!text.empty()) text += '.';
      text += step.key;
    }
  }
  return text;
}

std::string prefixed(const ReadError& error, const std::vector<PathStep>& path) {
  if (path.empty()) return error.message;
  return path_text(path) + ": " + error.message;
}

// Walks text that the strict reader has accepted, to find where a value or key begins. Any
// surprise ends the walk without a position rather than reading out of bounds.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  // Consumes `c` with the whitespace on both sides, so after success the scanner stands on the
  // next token. On failure only leading whitespace has been consumed.
  bool eat(char c) {
    skip_space();
    if (!at(c)) return false;
    ++pos_;
    skip_space();
    return true;
  }
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool skip_string() {
    if (!at('"')) return false;
    for (++pos_; pos_ < text_.size(); ++pos_) {
      if (text_[pos_] == '\\') {
        ++pos_;
      } else if (text_[pos_] == '"') {
        ++pos_;
        return true;
      }
    }
    return false;
  }

  // Leaves the scanner just behind the value. Brackets are counted without matching their kinds,
  // which is enough because the strict reader has already accepted the text.
  bool skip_value() {
    skip_space();
    if (pos_ >= text_.size()) return false;
    if (at('"')) return skip_string();
    if (at('{') || at('[')) {
      std::size_t depth = 0;
      while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '"') {
          // Strings are skipped whole, so brackets inside them do not change the depth.
          if (!skip_string()) return false;
          continue;
        }
        ++pos_;
        if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) return true;
        }
      }
      return false;
    }
    // A number or literal has no closing mark of its own; it runs up to a comma, a closing
    // bracket, whitespace or the end of the text.
    while (pos_ < text_.size() && std::string_view(",]} \t\n\r").find(text_[pos_]) == std::string_view::npos) {
      ++pos_;
    }
    return true;
  }

  // Reads the key at the current position, unescaped.
  std::optional<std::string> read_key() {
    const std::size_t start = pos_;
    if (!skip_string()) return std::nullopt;
    // Drops both quotes: for "ab" starting at 5, skip_string stops at 9, leaving 9 - 5 - 2 = 2
    // bytes from position 6.
    std::string_view raw = text_.substr(start + 1, pos_ - start - 2);
    if (raw.find('\\') == std::string_view::npos) return std::string(raw);
    return unescape(raw);
  }

 private:
  // Encodes one code point in one to four bytes, the lead byte carrying the high bits and each
  // later byte six more. For example, 0xE9 becomes C3 A9.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Path keys come from parsed values and are already decoded, so a key spelled with escapes must
  // be decoded before enter_member can compare it.
  static std::optional<std::string> unescape(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        out += raw[i];
        continue;
      }
      if (++i >= raw.size()) return std::nullopt;
      switch (raw[i]) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = text::hex4_value(raw, i + 1);
          if (!cp) return std::nullopt;
          // Moves to the last hex digit; the loop's increment then goes on to the next character.
          i += 4;
          if (*cp >= 0xD800 && *cp <= 0xDBFF && i + 6 < raw.size() && raw[i + 1] == '\\' &&
              raw[i + 2] == 'u') {
            auto low = text::hex4_value(raw, i + 3);
            if (!low) return std::nullopt;
            cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
          append_utf8(out, *cp);
          break;
        }
        // A quote, backslash or slash stands for itself after the backslash.
        default: out += raw[i];
      }
    }
    return out;
  }

  std::string_view text_;
  // Can pass the end by one if the text stops right after a backslash, so bounds are tested with <
  // or >= rather than equality.
  std::size_t pos_ = 0;
};

// Moves the scanner to the member `key` of the object it stands on; with `key_position` set, it
// stops at the key instead of at the value.
bool enter_member(Scanner& s, std::string_view key, bool key_position = false) {
  s.skip_space();
  if (!s.eat('{')) return false;
  while (!s.at('}')) {
    const std::size_t start = s.pos();
    auto name = s.read_key();
    if (!name) return false;
    if (*name == key) {
      if (key_position) {
        s.seek(start);
        return true;
      }
      return s.eat(':');
    }
    // A last member that does not match has no comma behind it, so the failed eat also ends an
    // unsuccessful search.
    if (!s.eat(':') || !s.skip_value() || !s.eat(',')) return false;
  }
  return false;
}

// Skips `index` elements and their commas, then stands on the wanted one. An empty array fails
// even for index 0, because the scanner is then at the closing bracket.
bool enter_element(Scanner& s, std::size_t index) {
  s.skip_space();
  if (!s.eat('[')) return false;
  for (std::size_t i = 0; i < index; ++i) {
    if (!s.skip_value() || !s.eat(',')) return false;
  }
  s.skip_space();
  return !s.at(']');
}

// Finds the byte offset to report. An offset already recorded, as for a repeated key, wins;
// otherwise the path is walked again from the root through the raw text. Parsed values carry no
// positions, so this cost falls on failed reads alone.
std::optional<std::size_t> locate(std::string_view text, const ReadError& error,
                                  const std::vector<PathStep>& path) {
  if (error.offset != std::string::npos) return error.offset;
  Scanner s(text);
  s.skip_space();
  for (const auto& step : path) {
    const bool ok = step.is_index ? enter_element(s, step.index) : enter_member(s, step.key);
    if (!ok) return std::nullopt;
  }
  s.skip_space();
  // With a key anchor the path leads to the enclosing object, and error.key names the member whose
  // key, not value, is to be pointed at.
  if (error.anchor == Anchor::key) {
    if (!enter_member(s, error.key, /*key_position=*/true)) return std::nullopt;
  }
  return s.pos();
}

}  // namespace

std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

std::string error_text(const ReadError& error) { return prefixed(error, forward_path(error)); }

std::string error_text(const ReadError& error, std::string_view text) {
  const auto path = forward_path(error);
  std::string message = prefixed(error, path);
  // If the walk fails, the message is still returned, just without a position.
  if (auto offset = locate(text, error, path)) message += position_text(text, *offset);
  return message;
}

// Needs at least one recorded key. from_text calls it once the read has succeeded, for a repeat
// that no record reported.
std::string duplicate_key_text(const DuplicateKeys& duplicates, std::string_view text) {
  return "duplicate key" + position_text(text, duplicates.first().offset);
}

}  // namespace kestro::json::detail

namespace kestro::json {

std::string invalid_type(const Value& value, std::string_view expected) {
  return "invalid type: " + detail::unexpected(value) + ", expected " + std::string(expected);
}

// For a value of the right kind but outside the range: 300 read as u8 gives "invalid value:
// integer `300`, expected u8". A wrong kind goes to invalid_type.
std::string invalid_value(const Value& value, std::string_view expected) {
  return "invalid value: " + detail::unexpected(value) + ", expected " + std::string(expected);
}

}  // namespace kestro::json
