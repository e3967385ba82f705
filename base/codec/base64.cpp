/*
 * Converts bytes to base64 text and back. The two public pairs differ only in alphabet and
 * padding: encode takes both as arguments, while the decoders deal with "=" themselves and pass
 * the bare characters to decode_unpadded with the matching reverse table. Errors give the offset
 * of the offending character where there is one.
 */
#include "base/codec/base64.h"

#include <array>
#include <cstdint>

namespace kestro::codec {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each of the 256 byte values to its 6-bit value, or to -1 outside the alphabet. The unsigned
// index keeps bytes from 0x80 up from becoming negative.
constexpr std::array<std::int8_t, 256> reverse_table(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kStandardReverse = reverse_table(kStandard);
constexpr auto kUrlReverse = reverse_table(kUrl);

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Four characters per started group of three: 4 bytes reserve (4 + 2) / 3 * 4 = 8. Without
  // padding this is an upper bound.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46, giving "TWFu".
    const std::uint32_t n = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills the first character and two bits of the second; the other four stay zero, so
  // "M" gives "TQ==".
  if (rest == 1) {
    const std::uint32_t n = p[i] << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (p[i] << 16) | (p[i + 1] << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes `text`, which holds no padding.
Result<std::string> decode_unpadded(std::string_view text, const std::array<std::int8_t, 256>& table) {
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Err("invalid base64 length");
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return Err("invalid base64 character at offset " + std::to_string(i));
    // At most 12 bits are pending here; older ones shift out of the unsigned accumulator
    // harmlessly.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The encoder leaves the bits below the last whole byte at zero; any other value would give a
  // second text for the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "TR==" ends up here: R is 17, whose low four bits are 0001, whereas the encoder writes
    // "TQ==".
    return Err("invalid base64 trailing bits at offset " + std::to_string(text.size() - 1));
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return Err("invalid base64 length");
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // At most two "=" are removed, so "A===" leaves "A=" and is refused at offset 1.
  const std::string_view body = text.substr(0, text.size() - padding);
  if (const auto at = body.find('='); at != std::string_view::npos) {
    return Err("invalid base64 padding at offset " + std::to_string(at));
  }
  return decode_unpadded(body, kStandardReverse);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

Result<std::string> base64url_decode(std::string_view text) {
  // Checked first so that padded input gets its own message rather than the one for an invalid
  // character.
  if (const auto at = text.find('='); at != std::string_view::npos) {
    return Err("invalid base64 padding at offset " + std::to_string(at));
  }
  return decode_unpadded(text, kUrlReverse);
}

}  // namespace kestro::codec
