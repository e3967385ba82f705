/*
 * Escapes and unescapes bytes for URLs and form bodies, and repairs malformed UTF-8. Both encoders
 * go through append_percent_encoded, which asks in_encode_set about each byte, so the sets are
 * defined in one place. Both decoders find escapes with escape_at and differ in what they do with
 * a "%" that starts none. form_decode chains the pieces: "+" to space, lenient decoding, then
 * utf8_lossy on the resulting bytes.
 */
#include "base/url/encoding.h"

#include "base/url/detail.h"
#include "base/text/ascii.h"

namespace kestro::url {
namespace detail {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr auto hex_value = text::hex_digit_value;

}  // namespace

// From kFormUrlencoded down to kPath, each case tests the bytes its set adds and then falls
// through to the next smaller set, so the order of the labels matters. For example "/" under
// kFormUrlencoded passes two tests unmatched and is caught at kUserinfo.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kSpecialQuery:
      if (c == '\'') return true;
      [[fallthrough]];
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kFormUrlencoded:
      if (c == '!' || c == '\'' || c == '(' || c == ')' || c == '~') return true;
      [[fallthrough]];
    case EncodeSet::kComponent:
      if (c == '$' || c == '%' || c == '&' || c == '+' || c == ',') return true;
      [[fallthrough]];
    case EncodeSet::kUserinfo:
      if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
          c == ']' || c == '^' || c == '|') {
        return true;
      }
      [[fallthrough]];
    case EncodeSet::kPath:
      if (c == '?' || c == '`' || c == '{' || c == '}') return true;
      return in_encode_set(c, EncodeSet::kQuery);
  }
  return true;
}

void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  for (char ch : bytes) {
    // The high nibble must come from an unsigned value; a negative char would give a negative
    // index into kHexDigits.
    auto c = static_cast<unsigned char>(ch);
    if (in_encode_set(c, set)) {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      out += in[i++];
      continue;
    }
    int needed = 0;
    // These bounds are narrowed for the first continuation byte only, where overlong forms,
    // surrogates and too-large values show; the loop below widens them again. E0 80 80 fails at
    // its second byte, since E0 needs A0 or more there.
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
    } else {
      // A stray continuation byte, C0, C1 or anything above F4 cannot start a sequence, so it is
      // replaced alone.
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    int seen = 0;
    while (seen < needed && j < in.size()) {
      auto c = static_cast<unsigned char>(in[j]);
      if (c < lower || c > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++seen;
    }
    if (seen == needed) {
      out.append(in.substr(i, j - i));
    } else {
      // The offending byte, if any, starts the next sequence.
      out += kReplacement;
    }
    // j is at least i + 1, so the loop advances even after an error. E2 82 41 gives one U+FFFD and
    // then "A".
    i = j;
  }
  return out;
}

}  // namespace detail

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  detail::append_percent_encoded(out, bytes, set);
  return out;
}

namespace {

// The byte of the escape "%XX" that starts at `at`, or nothing when there is none.
std::optional<char> escape_at(std::string_view text, size_t at) {
  // Both digits must lie inside the text: in "%4" the test is 0 + 2 >= 2, so there is no escape.
  if (text[at] != '%' || at + 2 >= text.size()) return std::nullopt;
  const int high = detail::hex_value(text[at + 1]);
  const int low = detail::hex_value(text[at + 2]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<char>(high * 16 + low);
}

}  // namespace

std::string percent_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (const std::optional<char> byte = escape_at(text, i)) {
      out += *byte;
      // With the loop's own increment this skips the whole escape, and the decoded byte is not
      // scanned again: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const std::optional<char> byte = escape_at(text, i);
    if (!byte) return std::nullopt;
    out += *byte;
    i += 2;
  }
  return out;
}

FormPairs form_decode(std::string_view text) {
  FormPairs pairs;
  auto decode = [](std::string_view part) {
    // "+" is replaced before the escapes are decoded, so that an escaped plus, "%2B", survives as
    // a real "+".
    std::string spaced(part);
    for (char& c : spaced) {
      if (c == '+') c = ' ';
    }
    return detail::utf8_lossy(percent_decode_lenient(spaced));
  };
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    // A piece without "=" is all name: "a" gives the pair ("a", "").
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  auto append = [&out](std::string_view text) {
    for (char c : text) {
      if (c == ' ') {
        out += '+';
      } else {
        // A literal "+" is in the set and becomes "%2B", so form_decode can tell it from a space.
        detail::append_percent_encoded(out, std::string_view(&c, 1), EncodeSet::kFormUrlencoded);
      }
    }
  };
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '&';
    append(pairs[i].first);
    out += '=';
    append(pairs[i].second);
  }
  return out;
}

}  // namespace kestro::url
