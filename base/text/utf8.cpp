/*
 * Converts between UTF-8 and UTF-16, validates, measures and cuts text. Nearly everything rests on
 * decode_utf8_at, which reports one step at a position; callers add the step's length to move on,
 * and since that length is at least 1 their loops end even on malformed input. The opposite
 * direction runs through convert_utf16, whose callback decides whether an unpaired surrogate is
 * replaced or stops the conversion. No state is kept between calls.
 */
#include "base/text/utf8.h"

namespace kestro::text {
namespace {

// Well-formed UTF-8 (Unicode Table 3-7): after the lead byte, the first continuation byte has a
// range that depends on the lead; the others are always 80..BF.
struct LeadInfo {
  std::size_t length;        // 0: not a lead byte
  unsigned char second_lo;
  unsigned char second_hi;
};

// The tests run in ascending order, and the special leads E0, ED, F0 and F4 must come before or
// between the wider ranges that would otherwise swallow them.
LeadInfo lead_info(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  // Covers stray continuation bytes 80..BF as well as C0 and C1, which could only start overlong
  // forms of ASCII.
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  // A second byte below A0 would encode a value under U+0800, which belongs in two bytes.
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  // A second byte above 9F would produce a surrogate, U+D800 to U+DFFF.
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  // A second byte below 90 would encode a value under U+10000, which belongs in three bytes.
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  // A second byte above 8F would pass U+10FFFF, the last code point.
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Step decode_utf8_at(std::string_view bytes, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const unsigned char lead = p[pos];
  const LeadInfo info = lead_info(lead);
  if (info.length == 1) return {lead, 1, true, false};
  if (info.length == 0) return {kReplacementCharacter, 1, false, false};

  // The mask keeps the payload bits of the lead, and each continuation byte adds six more. For E2
  // 82 AC the value goes 0x2, 0x82, 0x20AC.
  char32_t value = lead & (info.length == 2 ? 0x1F : info.length == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < info.length; ++i) {
    // Bytes before i have already passed their checks, so the input is a well-formed prefix that
    // was cut short: E2 82 at the end gives length 2.
    if (pos + i >= n) return {kReplacementCharacter, i, false, true};
    const unsigned char b = p[pos + i];
    const bool ok = i == 1 ? (b >= info.second_lo && b <= info.second_hi) : is_continuation(b);
    // The offending byte is not counted, so the caller decodes it afresh: in E2 82 41 the fault
    // has length 2 and 41 still comes out as "A".
    if (!ok) return {kReplacementCharacter, i, false, false};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, info.length, true, false};
}

Status validate_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII bytes are skipped without a decoder call.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Step step = decode_utf8_at(bytes, pos);
    // This test must come first, because an incomplete step also has valid set to false and would
    // otherwise get the other message.
    if (step.incomplete) {
      return Err("incomplete utf-8 byte sequence from index " + std::to_string(pos));
    }
    if (!step.valid) {
      return Err("invalid utf-8 sequence of " + std::to_string(step.length) +
                 " bytes from index " + std::to_string(pos));
    }
    pos += step.length;
  }
  return {};
}

bool is_valid_utf8(std::string_view bytes) { return validate_utf8(bytes).ok(); }

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: one bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Step step = decode_utf8_at(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    pos += step.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Values from U+E000 to U+10FFFF pass unchanged; the first comparison spares everything below
  // U+D800 the other two.
  if (c >= 0xD800 && (c <= 0xDFFF || c > 0x10FFFF)) c = kReplacementCharacter;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_utf8_at(text, pos).length;
  return count;
}

std::uint64_t utf16_length(std::string_view text) {
  std::uint64_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_at(text, pos);
    units += step.scalar >= 0x10000 ? 2 : 1;
    pos += step.length;
  }
  return units;
}

std::optional<std::size_t> utf16_offset_to_byte(std::string_view text, std::uint64_t units) {
  std::uint64_t at = 0;
  std::size_t pos = 0;
  // Whole characters are stepped over, so at can jump past units. In "a" followed by U+1F600, 3
  // units give byte 5, while 2 units take at from 1 to 3 and give nothing.
  while (at < units) {
    if (pos >= text.size()) return std::nullopt;
    const Utf8Step step = decode_utf8_at(text, pos);
    at += step.scalar >= 0x10000 ? 2 : 1;
    pos += step.length;
  }
  if (at != units) return std::nullopt;  // between the halves of a surrogate pair
  return pos;
}

std::optional<std::uint64_t> byte_offset_to_utf16(std::string_view text, std::size_t byte) {
  if (byte > text.size()) return std::nullopt;
  std::uint64_t units = 0;
  std::size_t pos = 0;
  // A byte position inside a character makes pos overshoot it, which the comparison after the loop
  // detects.
  while (pos < byte) {
    const Utf8Step step = decode_utf8_at(text, pos);
    units += step.scalar >= 0x10000 ? 2 : 1;
    pos += step.length;
  }
  if (pos != byte) return std::nullopt;  // inside a character
  return units;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // The byte count is an upper bound on the units: one to three bytes give one unit, and four give
  // two.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_at(text, pos);
    const char32_t c = step.scalar;
    if (c >= 0x10000) {
      // The 20 bits above 0x10000 are split into two halves of ten: U+1F600 leaves 0xF600, which
      // gives D83D and DE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    pos += step.length;
  }
  return out;
}

namespace {

// Walks UTF-16 code units; calls `bad(index)` for an unpaired surrogate, which returns whether to
// go on (writing U+FFFD) or stop.
template <class OnUnpaired>
bool convert_utf16(std::u16string_view units, std::string& out, OnUnpaired bad) {
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // The bounds check must precede the reads of the next unit; a high surrogate at the very end
    // falls through to the unpaired branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if (!bad(i)) return false;
      append_utf8(out, kReplacementCharacter);
    } else {
      append_utf8(out, u);
    }
  }
  return true;
}

}  // namespace

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  convert_utf16(units, out, [](std::size_t) { return true; });
  return out;
}

Result<std::string> utf16_to_utf8_strict(std::u16string_view units) {
  std::string out;
  std::size_t bad_index = 0;
  // Returning false stops at the first fault, so bad_index holds the earliest one and the partial
  // output is dropped.
  if (!convert_utf16(units, out, [&](std::size_t i) {
        bad_index = i;
        return false;
      })) {
    return Err("unpaired surrogate in utf-16 at code unit " + std::to_string(bad_index));
  }
  return out;
}

std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_scalars && pos < text.size(); ++n) {
    pos += decode_utf8_at(text, pos).length;
  }
  return text.substr(0, pos);
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The early return ensures max_bytes is a valid index. The loop looks at the first byte to be
  // dropped: cutting C3 A9 at 1 finds A9, a continuation byte, and backs up to 0.
  std::size_t cut = max_bytes;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  return text.substr(0, cut);
}

}  // namespace kestro::text
