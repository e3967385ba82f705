// Base64 (RFC 4648): the standard alphabet with "=" padding, and the URL-safe alphabet without
// padding. Decoding is strict: a text is accepted only in the exact form the encoder writes.
#pragma once

#include <string>
#include <string_view>

#include "base/core/result.h"

namespace kestro::codec {

// Standard alphabet (A-Z a-z 0-9 + /), padded with "=" to a multiple of 4, no line breaks.
std::string base64_encode(std::string_view bytes);

// The reverse of base64_encode. Refused: a length that is not a multiple of 4, a character outside
// the alphabet (white space included), "=" anywhere but as the one or two last characters, and
// non-zero bits left over in the last character.
Result<std::string> base64_decode(std::string_view text);

// URL-safe alphabet (A-Z a-z 0-9 - _), no padding.
std::string base64url_encode(std::string_view bytes);

// The reverse of base64url_encode. Refused: "=" anywhere (padded input), a character outside the
// alphabet, a length of 1 modulo 4, and non-zero bits left over in the last character.
Result<std::string> base64url_decode(std::string_view text);

}  // namespace kestro::codec
