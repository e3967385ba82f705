// Helpers shared by the files of this module; not part of its interface.
#pragma once

#include <string>
#include <string_view>

#include "base/url/encoding.h"

namespace kestro::url::detail {

// Whether `byte` is escaped by `set`.
bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `bytes` to `out`, escaping the bytes of `set`.
void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set);

// Decodes `bytes` as UTF-8 and encodes it again, replacing each maximal ill-formed
// subsequence with U+FFFD, so the result is always valid UTF-8.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kestro::url::detail
