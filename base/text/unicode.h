// Unicode character properties, trimming and case mapping (ICU, root locale).
//
// White space is the White_Space property; "alphabetic" the Alphabetic property; "numeric" the
// general categories Nd, Nl and No. Texts are UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kestro::text {

bool is_whitespace(char32_t c);
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
// A letter or a number in any script: is_alphabetic or is_numeric.
bool is_alphanumeric(char32_t c);

// `text` without White_Space characters at the start, the end, or both.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);
// Empty once trimmed.
bool is_blank(std::string_view text);

// Full Unicode case mapping, independent of any locale: one character may become several
// ("ß" upper-cases to "SS", "İ" lower-cases to "i" + U+0307), and a capital sigma at the end of a
// word lower-cases to "ς".
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

}  // namespace kestro::text
