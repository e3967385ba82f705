/*
 * Turns the host text of a URL into its one canonical spelling, or an error. Text in brackets goes
 * to the IPv6 parser, and the host of a non-special URL is only checked and escaped. Other hosts
 * are percent-decoded, repaired as UTF-8 and converted to ASCII by domain_to_ascii; if the last
 * label of that result is a number, the whole must parse as IPv4. Because addresses are parsed to
 * numbers and written afresh, different spellings of one address give the same text.
 */
#include "base/url/host.h"

#include <unicode/uidna.h>

#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/url/detail.h"
#include "base/url/url.h"
#include "base/text/ascii.h"

namespace kestro::url::detail {
namespace {

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

using text::ascii_lower;
constexpr auto hex_digit = text::hex_digit_value;

// ---- IDNA ------------------------------------------------------------------------------------

// UTS #46 processing as browsers apply it: nontransitional, with the Bidi and ContextJ checks,
// without the STD3 rules, the hyphen checks or DNS length limits (the last two are reported by
// ICU as errors that are ignored below).
const UIDNA* uts46() {
  // The language runs this initialiser once, even with several threads. A failure to open ICU is
  // remembered as null, and domain_to_ascii then refuses each domain that needs ICU.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

constexpr uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                        UIDNA_ERROR_HYPHEN_3_4;

bool has_punycode_label(std::string_view domain) {
  size_t start = 0;
  // The "<=" lets a domain with a trailing dot reach start == size, where find and substr are
  // still valid and yield an empty label.
  while (start <= domain.size()) {
    size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? domain.npos : dot - start);
    // A label starting with "xn--" is plain ASCII but still has to go through ICU, which checks
    // that its punycode is valid.
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
        label[2] == '-' && label[3] == '-') {
      return true;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

// The domain in ASCII (punycode) form, or nothing when IDNA processing fails. `domain` is valid
// UTF-8.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string result;
  if (ascii && !has_punycode_label(domain)) {
    // For plain ASCII without punycode labels, UTS #46 amounts to lower-casing.
    result.reserve(domain.size());
    for (char c : domain) result += ascii_lower(c);
  } else {
    const UIDNA* idna = uts46();
    // ICU takes lengths as int32_t; this bound keeps both the input length and the first buffer
    // size below within that range.
    if (idna == nullptr || domain.size() > INT32_MAX / 4) return std::nullopt;
    result.resize(domain.size() * 2 + 16);
    // The first size is an estimate. On overflow ICU reports the length it needs, and the second
    // attempt uses exactly that; a second overflow counts as a failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      UErrorCode status = U_ZERO_ERROR;
      int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                              result.data(), static_cast<int32_t>(result.size()),
                                              &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.resize(static_cast<size_t>(length));
        continue;
      }
      if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
      result.resize(static_cast<size_t>(length));
      break;
    }
  }
  // IDNA can drop code points altogether: a domain that is just a soft hyphen maps to nothing.
  if (result.empty()) return std::nullopt;
  for (char c : result) {
    // The check runs on the mapped text, because percent-decoding and IDNA mapping can both
    // produce forbidden characters. "a%2Fb" arrives here as "a/b" and is refused.
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

// ---- IPv4 ------------------------------------------------------------------------------------

// One part of an IPv4 address: decimal, octal with a leading "0", or hex after "0x". Values
// above 2^32 are capped there; they are out of range either way.
std::optional<uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // The size checks keep a lone "0" decimal, while "0x" with no digits after it is left empty and
  // counts as 0. "010" is 8, and "08" is refused because 8 is not an octal digit.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit = hex_digit(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    // Capping at each step keeps long inputs from wrapping around 64 bits. The capped value still
    // fails parse_ipv4, whose largest limit is 2^32 and is itself excluded.
    if (value > (uint64_t{1} << 32)) value = uint64_t{1} << 32;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Whether the last label of a domain is a number, which makes the whole domain an IPv4 address.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is allowed, so "1.2.3.4." is judged by its "4".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    // All-digit labels count even when they are not valid numbers. "a.09" is therefore sent to
    // parse_ipv4 and refused there instead of passing as a domain.
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Err{kInvalidIpv4};
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return Err{kInvalidIpv4};
    numbers.push_back(*number);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Err{kInvalidIpv4};
  }
  // The last number fills all the bytes the earlier ones leave. "127.1" has two numbers, so the
  // last must be below 2^24, and the address is 127 * 2^24 + 1, that is 127.0.0.1. There are one
  // to four numbers here, which keeps the shift between 8 and 32.
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Err{kInvalidIpv4};
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// ---- IPv6 ------------------------------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view input) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  // The index of the piece that follows "::", once one has been seen. The "::" itself takes up one
  // zero piece, hence the pre-increments below.
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return Err{kInvalidIpv6};
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return Err{kInvalidIpv6};
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros in each gap undecided.
      if (compress) return Err{kInvalidIpv6};
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_digit(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return Err{kInvalidIpv6};
      // The digits were read as hex; step back to read them again as the first decimal number.
      p -= length;
      if (piece > 6) return Err{kInvalidIpv6};
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return Err{kInvalidIpv6};
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return Err{kInvalidIpv6};
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A further digit after a leading zero is refused: "0" is fine, "01" is not.
            return Err{kInvalidIpv6};
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return Err{kInvalidIpv6};
          ++p;
        }
        // Two numbers share one 16-bit piece: 1 and 2 give 1 * 0x100 + 2 = 0x0102. The piece index
        // moves on after the second and fourth.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return Err{kInvalidIpv6};
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is an error. In "1::" the next character is another
      // colon, which the top of the loop takes as the compression.
      if (at(p) == -1) return Err{kInvalidIpv6};
    } else if (at(p) != -1) {
      return Err{kInvalidIpv6};
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces written after "::" to the end, last one first, leaving zeros in the gap.
    // For "::1", piece is 2 and compress is 1, so one swap exchanges address[7] with address[1].
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return Err{kInvalidIpv6};
  }

  // Serialise, compressing the first longest run of two or more zero pieces.
  std::optional<size_t> run_start;
  // Starting at 1 means a single zero piece is not compressed, and the strict comparison below
  // keeps the first of two equally long runs.
  size_t run_length = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (run_start && i == *run_start) {
      // After an earlier piece one colon is already written, so a single one completes the "::";
      // at the start both are needed.
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (v >> shift) & 0xF;
      // Leading zeros are left out, but the last digit is written regardless, so a zero piece
      // prints as "0".
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

}  // namespace

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return Err{kInvalidIpv6};
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    // "%" is not refused here and kC0Control does not escape it, so existing escapes in an opaque
    // host stay as written.
    for (char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return Err{kInvalidHost};
    }
    return percent_encode(input, EncodeSet::kC0Control);
  }
  if (input.empty()) return Err{kInvalidHost};
  // Repairing after decoding matters: the escapes may spell malformed UTF-8, and domain_to_ascii
  // requires valid input.
  std::string domain = utf8_lossy(percent_decode_lenient(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return Err{kInvalidHost};
  // Tested on the mapped text, so that digits written as escapes or in full-width form are also
  // recognised as an address.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return std::move(*ascii);
}

}  // namespace kestro::url::detail
