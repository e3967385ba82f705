// UUIDs (RFC 9562): parsing of the usual text forms, the lower-case hyphenated form for writing,
// and random version 4 UUIDs.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/core/result.h"

namespace kestro::codec {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Accepts, with hexadecimal digits in either case:
  //   hyphenated  67e55044-10b1-426f-9247-bb680e5fe0c8
  //   simple      67e5504410b1426f9247bb680e5fe0c8
  //   braced      {67e55044-10b1-426f-9247-bb680e5fe0c8}
  //   URN         urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8
  // Nothing else (no surrounding white space). Errors name the fault:
  // "invalid UUID length: N", "invalid UUID character at offset N", "invalid UUID group layout".
  static Result<Uuid> parse(std::string_view text);

  // A random version 4 UUID from the kernel's random source. The process stops if that source
  // fails: an identifier that is not random is never handed out.
  static Uuid v4();

  static constexpr Uuid nil() { return Uuid(); }
  bool is_nil() const;

  // The version field (4 for v4()).
  int version() const { return bytes_[6] >> 4; }

  const Bytes& bytes() const { return bytes_; }

  // Lower-case hyphenated, 36 characters: the form every record and file name uses.
  std::string to_string() const;
  // Lower-case, 32 characters without hyphens.
  std::string to_simple_string() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace kestro::codec

template <>
struct std::hash<kestro::codec::Uuid> {
  std::size_t operator()(const kestro::codec::Uuid& id) const noexcept;
};
