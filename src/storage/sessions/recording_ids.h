// The recording ids of one capture of a stored session: the Listen sessions (transcript files)
// recorded while the capture was taken. Stored sessions keep one entry per capture under
// `captureSessionRecordingIds` to find the capture's transcripts again.
//
// JSON form: a single id is one lower-case hyphenated UUID string, several ids an array of such
// strings. Reading is untagged: a UUID string first, then an array of UUID strings; anything else
// is refused with "data did not match any variant of untagged enum RecordingIds".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"

namespace kestro::voice {

struct RecordingIds : std::variant<codec::Uuid, std::vector<codec::Uuid>> {
  using variant::variant;

  static constexpr auto describe() { return json::untagged<RecordingIds>("RecordingIds"); }
};

namespace detail {

inline std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// The hyphenated form (8-4-4-4-12 hexadecimal digits, either case), the only form ids are
// written in. Kept inline so that the session records need no compiled code of base/codec.
inline std::optional<codec::Uuid> parse_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  codec::Uuid::Bytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const auto digit = hex_digit(text[i]);
    if (!digit) return std::nullopt;
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (*digit << (nibble % 2 == 0 ? 4 : 0)));
    ++nibble;
  }
  return codec::Uuid(bytes);
}

inline std::string hyphenated_uuid(const codec::Uuid& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < id.bytes().size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[id.bytes()[i] >> 4]);
    text.push_back(kDigits[id.bytes()[i] & 0x0f]);
  }
  return text;
}

}  // namespace detail
}  // namespace kestro::voice

// A UUID in JSON is its lower-case hyphenated text.
template <>
struct kestro::json::Codec<kestro::codec::Uuid> {
  static Result<codec::Uuid> read(const Value& value) {
    if (!value.is_string()) return Err(invalid_type(value, "a UUID string"));
    auto id = voice::detail::parse_hyphenated_uuid(value.get_ref<const std::string&>());
    if (!id) return Err(invalid_value(value, "a UUID string"));
    return *id;
  }
  static Value write(const codec::Uuid& id) { return voice::detail::hyphenated_uuid(id); }
};
