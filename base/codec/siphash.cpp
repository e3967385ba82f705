/*
 * Hashes a byte stream incrementally with a key. write gathers bytes into an 8-byte little-endian
 * word and has compress mix each full word into the four state values. finish pads and finalises a
 * copy of that state, which is why writing can go on afterwards.
 */
#include "base/codec/siphash.h"

#include <bit>

namespace kestro::codec {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }
};

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void SipHasher13::compress(std::uint64_t m) {
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= m;
  s.round();
  s.v0 ^= m;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher13::write(std::string_view bytes) {
  length_ += bytes.size();
  for (char c : bytes) {
    // Each byte lands above the earlier ones, so a word may be filled across several writes
    // without changing the result.
    tail_ |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * tail_length_);
    if (++tail_length_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_length_ = 0;
    }
  }
}

void SipHasher13::write_u64_le(std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  write(std::string_view(bytes, sizeof bytes));
}

std::uint64_t SipHasher13::finish() const {
  State s{v0_, v1_, v2_, v3_};
  // The top byte is the total length modulo 256; the 0 to 7 pending bytes never reach it. After
  // writing "abc", last is 0x0300000000636261.
  const std::uint64_t last = ((length_ & 0xFF) << 56) | tail_;
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  SipHasher13 hasher(k0, k1);
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace kestro::codec
