#include "base/codec/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro::codec {
namespace {

// Key 00 01 .. 0f as its two little-endian halves.
constexpr std::uint64_t kK0 = 0x0706050403020100ull;
constexpr std::uint64_t kK1 = 0x0F0E0D0C0B0A0908ull;

// Entry i: SipHash-1-3 of the i bytes 00 01 .. (i-1) under that key.
constexpr std::uint64_t kVectors[64] = {
#include "tests/base/codec/siphash13_vectors.inc"
};

std::string counting_bytes(std::size_t n) {
  std::string bytes;
  for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>(i);
  return bytes;
}

TEST(SipHash13, MatchesTheReferenceVectorTable) {
  for (std::size_t n = 0; n < 64; ++n) {
    EXPECT_EQ(siphash13(counting_bytes(n), kK0, kK1), kVectors[n]) << "length " << n;
  }
}

TEST(SipHash13, StreamingEqualsOneShotForEverySplit) {
  const std::string message = counting_bytes(40);
  for (std::size_t a = 0; a <= message.size(); ++a) {
    for (std::size_t b = a; b <= message.size(); b += 3) {
      SipHasher13 hasher(kK0, kK1);
      hasher.write(std::string_view(message).substr(0, a));
      hasher.write(std::string_view(message).substr(a, b - a));
      hasher.write(std::string_view(message).substr(b));
      ASSERT_EQ(hasher.finish(), kVectors[40]) << a << "/" << b;
    }
  }
  // finish() does not end the stream.
  SipHasher13 hasher(kK0, kK1);
  hasher.write(counting_bytes(10));
  EXPECT_EQ(hasher.finish(), kVectors[10]);
  hasher.write(std::string_view("\x0A\x0B", 2));
  EXPECT_EQ(hasher.finish(), kVectors[12]);
}

TEST(SipHash13, ZeroKeyContextHashOfTheDefaultContext) {
  // The default project context hashes to 0797C83D9795F0CB: mode 0, empty instructions, language
  // "auto", response length 1, no documents, empty job description.
  const std::string bytes(
      "\x00\x00\x00\x00\x00\x00\x00\x00\xFF" "auto\xFF\x01\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\xFF",
      31);
  EXPECT_EQ(siphash13(bytes), 0x0797C83D9795F0CBull);

  SipHasher13 hasher;
  hasher.write_u64_le(0);
  hasher.write("\xFF");
  hasher.write("auto\xFF");
  hasher.write_u64_le(1);
  hasher.write_u64_le(0);
  hasher.write("\xFF");
  EXPECT_EQ(hasher.finish(), 0x0797C83D9795F0CBull);
}

}  // namespace
}  // namespace kestro::codec
