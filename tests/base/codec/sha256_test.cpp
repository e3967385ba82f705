/*
 * Compares SHA-256 results with published digests, in hex and as raw bytes.
 */
#include "base/codec/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro::codec {
namespace {

TEST(Sha256, MatchesTheNistExamples) {
  struct Case {
    // A std::string carries its length, so the input that begins with a zero byte is not cut off
    // there.
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Bytes that are not text hash like any other (value from Python's hashlib).
      {std::string("\x00\xFF", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const Case& c : cases) {
    // Shortened so that a failure does not print a million characters.
    SCOPED_TRACE(c.input.substr(0, 20));
    const std::string hex = sha256_hex(c.input);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex, c.hex);
  }
}

TEST(Sha256, RawDigestIsTheBytesOfTheHexForm) {
  const Sha256Digest digest = sha256("abc");
  // The hex form for "abc" begins ba78 and ends ad, so byte order is checked at both ends.
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[1], 0x78);
  EXPECT_EQ(digest[31], 0xad);
}

}  // namespace
}  // namespace kestro::codec
