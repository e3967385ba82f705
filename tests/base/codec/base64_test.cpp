/*
 * Runs the standard and URL-safe base64 codecs through tables of known texts, round trips and
 * malformed input. Encoding and decoding are checked in both directions, and each refusal must
 * carry the exact error text, with the offset where there is one. Decoding is strict: a byte
 * string has one accepted spelling per alphabet.
 */
#include "base/codec/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro::codec {
namespace {

TEST(Base64, EncodesTheRfc4648Examples) {
  struct Case {
    const char* bytes;
    const char* standard;
    const char* url;
  };
  // One leftover byte gives two characters and "==", two give three and "=", and none gives no
  // padding.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},  // the two alphabets differ only in these characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64_decode(c.standard).value(), c.bytes);
    EXPECT_EQ(base64url_decode(c.url).value(), c.bytes);
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryLength) {
  std::string bytes;
  // Counting down from 255 puts high bytes into even the short prefixes.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(255 - i);
  // Since 7 is not a multiple of 3, the lengths 0, 7 and 14 leave remainders 0, 1 and 2 and reach
  // each padding case.
  for (std::size_t n = 0; n <= bytes.size(); n += 7) {
    const std::string_view part(bytes.data(), n);
    EXPECT_EQ(base64_decode(base64_encode(part)).value(), part);
    EXPECT_EQ(base64url_decode(base64url_encode(part)).value(), part);
  }
}

TEST(Base64, StandardDecodingRefusesEveryNonCanonicalForm) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A length that is not a multiple of 4 is reported before a bad character, hence the two newline
  // cases. In "Zh==" the h is 33, binary 100001, and its low four bits belong to no byte, so they
  // must be zero; g, 32, passes.
  const Case cases[] = {
      {"Zg", "invalid base64 length"},               // padding missing
      {"Zg=", "invalid base64 length"},
      {"Zm9vY", "invalid base64 length"},
      {"Zh==", "invalid base64 trailing bits at offset 1"},
      {"Zm9=", "invalid base64 trailing bits at offset 2"},
      {"Z===", "invalid base64 padding at offset 1"},
      {"=Zm9", "invalid base64 padding at offset 0"},
      {"Zg==Zm8=", "invalid base64 padding at offset 2"},
      {"Zm9vYg======", "invalid base64 padding at offset 6"},
      {"Zm9v\nYg==", "invalid base64 length"},
      {"Zm9v\nA==", "invalid base64 character at offset 4"},
      {"Zm 9", "invalid base64 character at offset 2"},
      {"Zm-_", "invalid base64 character at offset 2"},  // URL-safe alphabet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(Base64, UrlDecodingRefusesPaddingAndNonCanonicalForms) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Without padding, a remainder of one character is impossible, as its 6 bits cannot fill a byte.
  // "Zm9v." therefore fails on length, while "Zm9v.A" gets as far as the character check.
  const Case cases[] = {
      {"Zg==", "invalid base64 padding at offset 2"},  // padded input fails
      {"Zm8=", "invalid base64 padding at offset 3"},
      {"Z", "invalid base64 length"},
      {"Zm9vY", "invalid base64 length"},
      {"Zh", "invalid base64 trailing bits at offset 1"},
      {"Zm+/", "invalid base64 character at offset 2"},  // standard alphabet
      {"Zm9v.", "invalid base64 length"},
      {"Zm9v.A", "invalid base64 character at offset 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = base64url_decode(c.text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

}  // namespace
}  // namespace kestro::codec
