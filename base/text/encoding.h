// Character encodings of the web (the WHATWG Encoding Standard's names and labels), decoded to
// UTF-8. Legacy single- and multi-byte encodings go through ICU's converters; UTF-8, UTF-16,
// ISO-8859-16, x-user-defined and the replacement encoding are decoded here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.h"

namespace kestro::text {

class Encoding {
 public:
  // The encoding a label names: ASCII white space around the label is ignored and letters match
  // in any case ("  Latin1 " is windows-1252, "sjis" is Shift_JIS). Nothing for an unknown label.
  static std::optional<Encoding> for_label(std::string_view label);

  static Encoding utf8();
  static Encoding utf16le();
  static Encoding utf16be();

  // The standard's name: "UTF-8", "windows-1251", "Shift_JIS", "GBK", "replacement", ...
  std::string_view name() const;

  bool operator==(const Encoding&) const = default;

 private:
  explicit Encoding(int index) : index_(index) {}
  friend std::string decode(std::string_view, Encoding);
  int index_;
};

// `bytes` decoded with `encoding` into UTF-8; malformed or unmapped input becomes U+FFFD. A
// byte-order mark is not looked at: it decodes like any other bytes.
std::string decode(std::string_view bytes, Encoding encoding);

struct ByteOrderMark {
  Encoding encoding;
  std::size_t length;
};

// The byte-order mark at the start of `bytes`: EF BB BF (UTF-8), FF FE (UTF-16LE) or
// FE FF (UTF-16BE).
std::optional<ByteOrderMark> sniff_bom(std::string_view bytes);

// Decodes `bytes` with the encoding of its byte-order mark, which is removed, or with `fallback`
// when it has none.
std::string decode_with_bom(std::string_view bytes, Encoding fallback);

// decode_with_bom with the encoding `label` names; an unknown label fails with
// "unknown encoding label: " and the label.
Result<std::string> decode_labelled(std::string_view bytes, std::string_view label);

// UTF-16 without replacement: an odd number of bytes fails with "truncated utf-16 code unit at
// byte index I", an unpaired surrogate with "unpaired surrogate in utf-16 at code unit I".
Result<std::string> decode_utf16_strict(std::string_view bytes, bool big_endian);

}  // namespace kestro::text
