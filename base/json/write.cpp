// The compact and pretty text writers.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/detail.h"
#include "base/json/value.h"

namespace kestro::json {
namespace detail {

// Shortest round-trip digits come from std::to_chars; the layout is ours: plain decimals while
// the decimal point lies within 16 digits of the first significant digit (and for numbers down
// to 0.00001), exponent form otherwise. Whole numbers keep ".0" so they read back as floats.
//   1.0  0.1  1000000000000000.0  1e16  0.00001  1e-6  1.5e-7  1.7976931348623157e308
void append_float(std::string& out, double value) {
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  // text: [-]d[.ddd]e(+|-)xx
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits d1 d2 ... stand for 0.d1d2... * 10^point
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
}

}  // namespace detail

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 with `bad` set to the length
// of the ill-formed prefix that one replacement character stands for.
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= s.size()) {
      bad = i;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < low || b > high) {
      bad = i;
      return 0;
    }
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Text reaches the writer as UTF-8; ill-formed bytes would make a document that no reader
      // accepts, so each ill-formed piece becomes U+FFFD.
      std::size_t bad = 0;
      const std::size_t length = utf8_sequence(s.substr(i), bad);
      if (length == 0) {
        out += kReplacement;
        i += bad;
      } else {
        out.append(s, i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, end);
}

void newline(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void write_value(std::string& out, const Value& value, bool pretty, int level) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case Value::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isfinite(d)) {
        detail::append_float(out, d);
      } else {
        out += "null";
      }
      return;
    }
    case Value::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case Value::value_t::binary: {
      // Not produced by the reader; written as the array of its bytes.
      out += '[';
      bool first = true;
      for (auto byte : value.get_binary()) {
        if (!first) out += ',';
        first = false;
        append_integer(out, static_cast<unsigned>(byte));
      }
      out += ']';
      return;
    }
    case Value::value_t::array: {
      const auto& elements = value.get_ref<const Value::array_t&>();
      out += '[';
      bool first = true;
      for (const auto& element : elements) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(out, level + 1);
        write_value(out, element, pretty, level + 1);
      }
      if (pretty && !elements.empty()) newline(out, level);
      out += ']';
      return;
    }
    case Value::value_t::object: {
      const auto& members = value.get_ref<const Value::object_t&>();
      out += '{';
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(out, level + 1);
        append_string(out, key);
        out += pretty ? ": " : ":";
        write_value(out, member, pretty, level + 1);
      }
      if (pretty && !members.empty()) newline(out, level);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string write_compact(const Value& value) {
  std::string out;
  write_value(out, value, false, 0);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  write_value(out, value, true, 0);
  return out;
}

}  // namespace kestro::json
