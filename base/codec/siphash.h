// SipHash-1-3 (one compression round, three finalisation rounds), 64-bit output, keyed with two
// 64-bit halves of a 128-bit key (k0 from key bytes 0-7, k1 from bytes 8-15, little-endian). Used
// for stable content hashes; the default key is zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestro::codec {

// A streaming hasher: the result depends only on the concatenation of everything written, not on
// how it was split into writes.
class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(std::string_view bytes);
  // The value as 8 little-endian bytes.
  void write_u64_le(std::uint64_t value);

  // The hash of everything written so far; the hasher can go on being written to.
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;       // bytes not yet compressed, little-endian
  std::size_t tail_length_ = 0;  // 0..7
  std::uint64_t length_ = 0;     // total bytes written
};

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace kestro::codec
