/*
 * Turns UUID text into 16 bytes and back, and makes random UUIDs. Parsing picks the form by length
 * alone, strips a brace pair or URN prefix, and hands the rest to read_digits, which checks layout
 * and digits in one pass. Both string forms start from the same hex text, so input in upper case
 * comes back in lower case.
 */
#include "base/codec/uuid.h"

#include <cstdio>
#include <cstdlib>

#include "base/codec/hex.h"
#include "base/codec/random.h"
#include "base/text/ascii.h"

namespace kestro::codec {
namespace {

constexpr auto hex_value = text::hex_digit_value;

// Reads 32 hexadecimal digits; hyphens are allowed exactly at the 8-4-4-4-12 group boundaries when
// `hyphenated`. `offset` is the position of `text` in the caller's input, for error texts.
Result<Uuid> read_digits(std::string_view text, bool hyphenated, std::size_t offset) {
  Uuid::Bytes bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') {
        if (hex_value(c) >= 0 || c == '-') return Err("invalid UUID group layout");
        return Err("invalid UUID character at offset " + std::to_string(offset + i));
      }
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) {
      if (c == '-') return Err("invalid UUID group layout");
      return Err("invalid UUID character at offset " + std::to_string(offset + i));
    }
    // The first digit of a pair fills the high half of its byte and the second the low half: "67"
    // gives 0x60, then 0x67. digit is counted apart from i because hyphens use up positions; parse
    // passes text with exactly 32 digit positions, so the index stays below 16.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (v << (digit % 2 == 0 ? 4 : 0)));
    ++digit;
  }
  return Uuid(bytes);
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return read_digits(text, false, 0);
    case 36:
      return read_digits(text, true, 0);
    case 38:
      if (text.front() != '{') return Err("invalid UUID character at offset 0");
      if (text.back() != '}') return Err("invalid UUID character at offset 37");
      // The offset of 1 counts the removed brace, so error positions refer to the caller's text.
      return read_digits(text.substr(1, 36), true, 1);
    case 45:
      if (!text::ascii_istarts_with(text, "urn:uuid:")) return Err("invalid UUID group layout");
      return read_digits(text.substr(9), true, 9);
    default:
      return Err("invalid UUID length: " + std::to_string(text.size()));
  }
}

Uuid Uuid::v4() {
  Bytes bytes{};
  if (Status s = fill_random(bytes.data(), bytes.size()); !s.ok()) {
    std::fprintf(stderr, "kestro: the kernel random source failed: %s\n", s.error().c_str());
    std::abort();
  }
  // Only the fixed bits are replaced, leaving 122 random ones: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC variant
  return Uuid(bytes);
}

bool Uuid::is_nil() const { return *this == Uuid(); }

std::string Uuid::to_simple_string() const {
  return to_hex(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
}

std::string Uuid::to_string() const {
  const std::string hex = to_simple_string();
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-').append(hex, 12, 4);
  out.append(1, '-').append(hex, 16, 4).append(1, '-').append(hex, 20, 12);
  return out;
}

}  // namespace kestro::codec

std::size_t std::hash<kestro::codec::Uuid>::operator()(const kestro::codec::Uuid& id) const noexcept {
  std::uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) {
    hi = (hi << 8) | id.bytes()[i];
    lo = (lo << 8) | id.bytes()[i + 8];
  }
  // Multiplying one half keeps UUIDs with two equal halves from all hashing to zero, as a plain
  // XOR would.
  return static_cast<std::size_t>(hi ^ (lo * 0x9E3779B97F4A7C15ull));
}
