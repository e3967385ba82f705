/*
 * Tests text for well-formed UTF-8 by decoding it one code point at a time, and separately repairs
 * ill-formed text through ICU; neither function calls the other.
 */
#include "src/telemetry/utf8.h"

#include <unicode/unistr.h>

#include <cstdint>

namespace kestro::telemetry::detail {

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int length;
    std::uint32_t min;
    std::uint32_t value;
    if ((c & 0xE0) == 0xC0) {
      length = 2, min = 0x80, value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, min = 0x800, value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, value = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // fails without reading past it.
    if (end - p < length) return false;
    for (int i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      value = (value << 6) | (p[i] & 0x3F);
    }
    // C0 80 decodes to 0, below the two-byte minimum 0x80, and ED A0 80 decodes to 0xD800, a
    // surrogate.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    p += length;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUTF8String(out);
  return out;
}

}  // namespace kestro::telemetry::detail
