/*
 * Checks UTF-8 validation, repair, counting, conversion to and from UTF-16, and truncation. Each
 * test uses a shared nine-byte string whose characters take one, three and four bytes, so byte,
 * scalar and UTF-16 positions drift apart and a mix-up of units shows. Strict functions report the
 * place of the first fault, lossy ones write U+FFFD, and offset conversions return an empty
 * optional when there is no matching position.
 */
#include "base/text/utf8.h"

#include <gtest/gtest.h>

namespace kestro::text {
namespace {

// "a", "€" (3 bytes), "😀" (4 bytes, two UTF-16 units), "b": bytes 0, 1-3, 4-7, 8.
constexpr std::string_view kMixed = "a\xE2\x82\xAC\xF0\x9F\x98\x80" "b";

TEST(Utf8Validation, ReportsTheFirstFaultWithTheDecoderText) {
  struct Case {
    std::string_view bytes;
    const char* error;  // nullptr: valid
  };
  // "Invalid" means that a byte came which cannot continue the character, and the count covers the
  // bytes that were still good: E2 82 followed by "A" gives 2, while E0 80 gives 1 because 80 may
  // not follow E0. "Incomplete" means that the text ended inside a character that was well formed
  // so far. The index is that of the lead byte in both.
  const Case cases[] = {
      {"", nullptr},
      {"plain ascii", nullptr},
      {kMixed, nullptr},
      {"\xF4\x8F\xBF\xBF", nullptr},  // U+10FFFF
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},  // C0 is never a lead
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // past U+10FFFF
      {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE2\x82" "A", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"x\xF0\x90\x80" "A", "invalid utf-8 sequence of 3 bytes from index 1"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x90\x80", "incomplete utf-8 byte sequence from index 0"},
      // Only the first fault counts.
      {"\xE2\x82\xAC" "x\x80\xC3", "invalid utf-8 sequence of 1 bytes from index 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    Status status = validate_utf8(c.bytes);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << status.error();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), c.error);
    }
    // The yes-or-no form must agree with the status form on every row.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.error == nullptr);
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    std::string_view bytes;
    std::string_view expected;
  };
  // The number of replacements follows the same rule as the byte counts above. F0 90 80 is a good
  // start cut short and becomes one U+FFFD; E0 80 80 fails at its second byte, so each byte is
  // replaced by itself. In the last row F1 80 80, E1 80 and C2 are three such pieces in
  // succession.
  const Case cases[] = {
      {kMixed, kMixed},
      {"\xF0\x90\x80" "A", "\xEF\xBF\xBD" "A"},
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"end\xF0\x90\x80", "end\xEF\xBF\xBD"},
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD" "d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.expected) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(Utf8Lengths, CountScalarsAndUtf16Units) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count(kMixed), 4u);
  // Only the emoji lies outside the BMP and needs a surrogate pair: 1 + 1 + 2 + 1 = 5.
  EXPECT_EQ(utf16_length(kMixed), 5u);
  // An emoji made of two scalars (man + skin tone) counts two; each needs two UTF-16 units.
  EXPECT_EQ(scalar_count("\xF0\x9F\x91\xA8\xF0\x9F\x8F\xBD"), 2u);
  EXPECT_EQ(utf16_length("\xF0\x9F\x91\xA8\xF0\x9F\x8F\xBD"), 4u);
  EXPECT_EQ(scalar_count("\xD0\x96"), 1u);
}

TEST(Utf16Offsets, ConvertOnBoundariesAndRefuseInsideOrBeyond) {
  struct Case {
    std::uint64_t units;
    std::optional<std::size_t> byte;
  };
  // Unit 3 falls between the two surrogates of the emoji and so has no byte offset. Unit 5 is the
  // end of the text and maps to its length, 9; unit 6 lies beyond it.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 4}, {3, std::nullopt}, {4, 8}, {5, 9}, {6, std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(utf16_offset_to_byte(kMixed, c.units), c.byte) << "units " << c.units;
    if (c.byte) {
      EXPECT_EQ(byte_offset_to_utf16(kMixed, *c.byte), c.units);
    }
  }
  // Bytes 2 and 3 are inside the euro sign, 5 and 7 inside the emoji, and 10 is past the end.
  for (std::size_t inside : {2u, 3u, 5u, 7u, 10u}) {
    EXPECT_EQ(byte_offset_to_utf16(kMixed, inside), std::nullopt) << "byte " << inside;
  }
  // In an empty text offset 0 is both start and end, and therefore valid.
  EXPECT_EQ(utf16_offset_to_byte("", 0), 0u);
  EXPECT_EQ(utf16_offset_to_byte("", 1), std::nullopt);
}

TEST(Utf16Conversion, RoundTripsAndHandlesUnpairedSurrogates) {
  const std::u16string units = utf8_to_utf16(kMixed);
  EXPECT_EQ(units, u"a\u20AC\U0001F600b");
  EXPECT_EQ(utf16_to_utf8(units), kMixed);

  // D83D is a lead surrogate followed by "y", and DE00 a trail surrogate with no lead before it.
  // The lossy conversion replaces each one separately, while the strict one stops at the first,
  // unit 1.
  const std::u16string lone = {u'x', char16_t{0xD83D}, u'y', char16_t{0xDE00}};
  EXPECT_EQ(utf16_to_utf8(lone), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
  auto strict = utf16_to_utf8_strict(lone);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error(), "unpaired surrogate in utf-16 at code unit 1");
  EXPECT_EQ(utf16_to_utf8_strict(units).value(), kMixed);
}

TEST(Utf8Truncation, CutsOnCharacterBoundaries) {
  EXPECT_EQ(truncate_scalars(kMixed, 0), "");
  EXPECT_EQ(truncate_scalars(kMixed, 2), "a\xE2\x82\xAC");
  EXPECT_EQ(truncate_scalars(kMixed, 4), kMixed);
  // A limit above the length is no error and returns the whole text.
  EXPECT_EQ(truncate_scalars(kMixed, 100), kMixed);

  struct Case {
    std::size_t max_bytes;
    std::string_view expected;
  };
  // A limit inside a character drops back to where that character starts: 3 would split the euro
  // sign (bytes 1 to 3) and leaves 1 byte, 7 would split the emoji (bytes 4 to 7) and leaves 4.
  // The result may be shorter than the limit but never longer.
  const Case cases[] = {{0, ""}, {1, "a"}, {3, "a"}, {4, "a\xE2\x82\xAC"},
                        {7, "a\xE2\x82\xAC"}, {8, kMixed.substr(0, 8)}, {9, kMixed}, {50, kMixed}};
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_bytes(kMixed, c.max_bytes), c.expected) << "max " << c.max_bytes;
  }
}

}  // namespace
}  // namespace kestro::text
