/*
 * Writes each byte as two digits, high half first: 0x0A becomes "0a".
 */
#include "base/codec/hex.h"

namespace kestro::codec {

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Unsigned, so the shift yields 0 to 15.
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace kestro::codec
