// The compact and pretty text writers, as one string or streamed to a sink.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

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

// Where the walk puts its text. Without a sink it keeps all of it (write_compact, write_pretty).
// With one it hands the text over in pieces of at least kSinkPieceSize bytes (only the last may
// be shorter); once the sink has refused a piece every call answers false and the walk unwinds
// without producing anything more.
class Output {
 public:
  explicit Output(Sink* sink) : sink_(sink) {
    if (sink_ != nullptr) text_.reserve(kSinkPieceSize + 64);
  }

  bool put(char c) {
    text_ += c;
    return settle();
  }
  bool put(std::string_view bytes) {
    if (sink_ != nullptr && text_.size() + bytes.size() >= kSinkPieceSize) {
      // Fill the gathered piece up and hand it over; a long rest goes to the sink as it is.
      // (Between calls less than a piece is gathered: settle() sees to that.)
      if (!text_.empty()) {
        const std::size_t fill = kSinkPieceSize - text_.size();
        text_.append(bytes.substr(0, fill));
        bytes.remove_prefix(fill);
        if (!flush()) return false;
      }
      if (bytes.size() >= kSinkPieceSize) return hand_over(bytes);
    }
    text_.append(bytes);
    return settle();
  }
  bool put(std::size_t count, char c) {
    text_.append(count, c);
    return settle();
  }

  // For writers that append to a string themselves; call settle() afterwards.
  std::string& text() { return text_; }

  // Hands the gathered text over once a piece is full.
  bool settle() { return sink_ == nullptr || text_.size() < kSinkPieceSize || flush(); }

  bool flush() {
    if (text_.empty()) return true;
    const bool accepted = hand_over(text_);
    text_.clear();
    return accepted;
  }

  std::string take_text() { return std::move(text_); }
  Status take_status() { return std::move(status_); }

 private:
  bool hand_over(std::string_view piece) {
    Status status = sink_->write(piece);
    if (status.ok()) return true;
    status_ = std::move(status);
    return false;
  }

  Sink* sink_;
  std::string text_;
  Status status_;
};

// Bytes written as they are inside a string: printable ASCII other than '"' and '\\'.
bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

bool write_string(Output& out, std::string_view s) {
  if (!out.put('"')) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    // The longest run that is written unchanged: plain bytes and well-formed UTF-8 sequences.
    const std::size_t run_start = i;
    std::size_t bad = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (plain(c)) {
        ++i;
      } else if (c >= 0x80) {
        const std::size_t length = utf8_sequence(s.substr(i), bad);
        if (length == 0) break;
        i += length;
      } else {
        break;
      }
    }
    if (i > run_start && !out.put(s.substr(run_start, i - run_start))) return false;
    if (i == s.size()) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Text reaches the writer as UTF-8; ill-formed bytes would make a document that no reader
      // accepts, so each ill-formed piece becomes U+FFFD.
      if (!out.put(kReplacement)) return false;
      i += bad;
      continue;
    }
    bool ok;
    switch (c) {
      case '"': ok = out.put("\\\""); break;
      case '\\': ok = out.put("\\\\"); break;
      case '\b': ok = out.put("\\b"); break;
      case '\f': ok = out.put("\\f"); break;
      case '\n': ok = out.put("\\n"); break;
      case '\r': ok = out.put("\\r"); break;
      case '\t': ok = out.put("\\t"); break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        ok = out.put(std::string_view(escape, sizeof escape));
      }
    }
    if (!ok) return false;
    ++i;
  }
  return out.put('"');
}

template <class Integer>
bool write_integer(Output& out, Integer value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  return out.put(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

bool newline(Output& out, int level) {
  return out.put('\n') && out.put(static_cast<std::size_t>(level) * 2, ' ');
}

bool write_value(Output& out, const Value& value, bool pretty, int level) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return out.put("null");
    case Value::value_t::boolean:
      return out.put(value.get<bool>() ? "true" : "false");
    case Value::value_t::number_integer:
      return write_integer(out, value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return write_integer(out, value.get<std::uint64_t>());
    case Value::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return out.put("null");
      detail::append_float(out.text(), d);
      return out.settle();
    }
    case Value::value_t::string:
      return write_string(out, value.get_ref<const std::string&>());
    case Value::value_t::binary: {
      // Not produced by the reader; written as the array of its bytes.
      if (!out.put('[')) return false;
      bool first = true;
      for (auto byte : value.get_binary()) {
        if (!first && !out.put(',')) return false;
        first = false;
        if (!write_integer(out, static_cast<unsigned>(byte))) return false;
      }
      return out.put(']');
    }
    case Value::value_t::array: {
      const auto& elements = value.get_ref<const Value::array_t&>();
      if (!out.put('[')) return false;
      bool first = true;
      for (const auto& element : elements) {
        if (!first && !out.put(',')) return false;
        first = false;
        if (pretty && !newline(out, level + 1)) return false;
        if (!write_value(out, element, pretty, level + 1)) return false;
      }
      if (pretty && !elements.empty() && !newline(out, level)) return false;
      return out.put(']');
    }
    case Value::value_t::object: {
      const auto& members = value.get_ref<const Value::object_t&>();
      if (!out.put('{')) return false;
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first && !out.put(',')) return false;
        first = false;
        if (pretty && !newline(out, level + 1)) return false;
        if (!write_string(out, key)) return false;
        if (!out.put(pretty ? std::string_view(": ") : std::string_view(":"))) return false;
        if (!write_value(out, member, pretty, level + 1)) return false;
      }
      if (pretty && !members.empty() && !newline(out, level)) return false;
      return out.put('}');
    }
  }
  return true;
}

std::string write_text(const Value& value, bool pretty) {
  Output out(nullptr);
  write_value(out, value, pretty, 0);  // keeping the text never fails
  return out.take_text();
}

Status write_to(const Value& value, bool pretty, Sink& sink) {
  Output out(&sink);
  if (write_value(out, value, pretty, 0)) out.flush();
  return out.take_status();
}

}  // namespace

std::string write_compact(const Value& value) { return write_text(value, false); }

std::string write_pretty(const Value& value) { return write_text(value, true); }

Status write_compact_to(const Value& value, Sink& sink) { return write_to(value, false, sink); }

Status write_pretty_to(const Value& value, Sink& sink) { return write_to(value, true, sink); }

}  // namespace kestro::json
