/*
 * Classifies, trims and case-maps text with ICU's data. The trimming functions walk the bytes with
 * decode_utf8_at and return views into the caller's text, so they copy nothing and must not
 * outlive it. Case mapping converts to UTF-16, lets ICU map the whole string, and returns a new
 * UTF-8 string.
 */
#include "base/text/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "base/text/utf8.h"

namespace kestro::text {
namespace {

// The root locale: no language-specific tailoring (Turkish, Lithuanian, ...), whatever the
// process's default locale is.
constexpr const char* kRootLocale = "";

using CaseFunction = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view text, CaseFunction fn) {
  if (text.empty()) return {};
  const std::u16string source = utf8_to_utf16(text);
  // Mapping can lengthen the text, so the first buffer has room to spare: 10 units get 10 + 5 + 8
  // = 23.
  std::u16string dest(source.size() + source.size() / 2 + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = fn(reinterpret_cast<UChar*>(dest.data()), static_cast<int32_t>(dest.size()),
                              reinterpret_cast<const UChar*>(source.data()),
                              static_cast<int32_t>(source.size()), kRootLocale, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second attempt fits exactly; the
      // missing terminator is then only a warning, which U_FAILURE lets pass.
      dest.assign(static_cast<std::size_t>(length), u'\0');
      continue;
    }
    if (U_FAILURE(status)) break;  // cannot happen for well-formed input; keep the text as it is
    dest.resize(static_cast<std::size_t>(length));
    return utf16_to_utf8(dest);
  }
  return std::string(text);
}

}  // namespace

bool is_whitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

bool is_numeric(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8_at(text, pos);
    if (!step.valid || !is_whitespace(step.scalar)) break;
    pos += step.length;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    // A sequence has at most four bytes, which bounds the walk: for a final E3 80 80 (U+3000)
    // start moves back twice, to E3.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Utf8Step step = decode_utf8_at(text, start);
    // The decoded character must end exactly at end. In 20 80 the step back finds the space, but
    // its length of 1 leaves 80 over, so both bytes stay.
    if (!step.valid || start + step.length != end || !is_whitespace(step.scalar)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

std::string to_lower(std::string_view text) { return map_case(text, u_strToLower); }

std::string to_upper(std::string_view text) { return map_case(text, u_strToUpper); }

}  // namespace kestro::text
