// UTF-8 and UTF-16 without a library: validation with the decoder's error texts, lossy decoding,
// scalar and UTF-16 lengths, offset conversions between the two encodings, and cutting a text at a
// character boundary.
//
// A "scalar" is a Unicode scalar value (a code point that is not a surrogate). Functions that take
// text expect valid UTF-8; where they meet an invalid sequence anyway they treat it as the decoder
// does: one U+FFFD per maximal invalid subpart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.h"

namespace kestro::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One step of the decoder at a byte position.
struct Utf8Step {
  // The decoded scalar; U+FFFD when `valid` is false.
  char32_t scalar = 0;
  // Bytes consumed: the sequence's length, or the length of the maximal invalid subpart (1 to 3;
  // a truncated sequence at the end of the input is one subpart).
  std::size_t length = 0;
  bool valid = false;
  // The input ended inside an otherwise well-formed prefix of a sequence.
  bool incomplete = false;
};

// Decodes the sequence that starts at `pos` (pos < bytes.size()).
Utf8Step decode_utf8_at(std::string_view bytes, std::size_t pos);

// Checks that `bytes` is UTF-8. Fails on the first fault with the decoder's text:
//   "invalid utf-8 sequence of N bytes from index I"  (N = length of the maximal invalid subpart)
//   "incomplete utf-8 byte sequence from index I"     (the input ends inside a sequence)
Status validate_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 with every maximal invalid subpart replaced by one U+FFFD (the WHATWG decoder's
// rule). Valid input comes back unchanged.
std::string to_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of `scalar` (a surrogate or a value past U+10FFFF appends U+FFFD).
void append_utf8(std::string& out, char32_t scalar);

// Number of Unicode scalar values.
std::size_t scalar_count(std::string_view text);

// Length in UTF-16 code units: a scalar outside the Basic Multilingual Plane counts two.
std::uint64_t utf16_length(std::string_view text);

// The byte offset in `text` of the position `units` UTF-16 code units from its start. Nothing when
// the position lies between the two halves of a surrogate pair or beyond the end of the text.
std::optional<std::size_t> utf16_offset_to_byte(std::string_view text, std::uint64_t units);

// The UTF-16 offset of byte position `byte`. Nothing when the byte position is not at the start of
// a character or lies beyond the end of the text.
std::optional<std::uint64_t> byte_offset_to_utf16(std::string_view text, std::size_t byte);

std::u16string utf8_to_utf16(std::string_view text);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

// UTF-16 to UTF-8, refusing an unpaired surrogate with
// "unpaired surrogate in utf-16 at code unit I".
Result<std::string> utf16_to_utf8_strict(std::u16string_view units);

// The longest prefix of `text` holding at most `max_scalars` scalars.
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace kestro::text
