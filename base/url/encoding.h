// Percent-encoding and the application/x-www-form-urlencoded format, as URLs and HTML forms
// use them. Everything here works on UTF-8 byte strings. Percent-decoding comes in two rules: the
// lenient one of URLs and forms, which passes a malformed escape through, and the strict one,
// which refuses it; form decoding replaces malformed UTF-8 by U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::url {

// The byte sets that percent-encoding escapes. Each set contains the one before it, except
// kSpecialQuery, which adds "'" to kQuery for http, https, ws, wss, ftp and file URLs. Every
// set escapes C0 controls and all bytes above 0x7E.
enum class EncodeSet {
  kC0Control,       // C0 controls, DEL and non-ASCII bytes (opaque paths and hosts)
  kFragment,        // + space " < > `
  kQuery,           // C0 + space " # < >
  kSpecialQuery,    // query + '
  kPath,            // query + ? ` { }
  kUserinfo,        // path + / : ; = @ [ \ ] ^ |
  kComponent,       // userinfo + $ % & + ,
  kFormUrlencoded,  // component + ! ' ( ) ~  (everything but ASCII alphanumerics and * - . _)
};

// Ordered name/value pairs of a form-encoded text, duplicates kept.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Escapes every byte of `bytes` that is in `set` as "%XX" with upper-case hex digits.
std::string percent_encode(std::string_view bytes, EncodeSet set);

// Replaces each "%" followed by two hex digits (either case) with that byte; any other "%" is
// kept as it is. The result is bytes and need not be valid UTF-8.
std::string percent_decode_lenient(std::string_view text);

// Replaces each "%XX" (two hex digits, either case) with that byte; nothing when a "%" is not
// followed by two hex digits. "+" stays as it is. The result is bytes and need not be valid UTF-8.
std::optional<std::string> percent_decode_strict(std::string_view text);

// Parses an application/x-www-form-urlencoded text ("a=1&b=x+y"): splits at "&", skips empty
// pieces, splits each at its first "=", turns "+" into a space, percent-decodes, and decodes
// the bytes as UTF-8 with U+FFFD for malformed sequences.
FormPairs form_decode(std::string_view text);

// Serialises pairs as application/x-www-form-urlencoded: spaces become "+", every byte of
// kFormUrlencoded is percent-encoded, pairs are joined with "&".
std::string form_encode(const FormPairs& pairs);

}  // namespace kestro::url
