#include "base/text/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <string>

namespace kestro::text {
namespace {

TEST(UnicodeProperties, FollowTheUnicodeDefinitions) {
  struct Case {
    char32_t c;
    bool whitespace, alphabetic, numeric;
  };
  const Case cases[] = {
      {U' ', true, false, false},
      {U'\t', true, false, false},
      {0x0085, true, false, false},   // next line
      {0x00A0, true, false, false},   // no-break space
      {0x1680, true, false, false},
      {0x2028, true, false, false},
      {0x3000, true, false, false},   // ideographic space
      {0x200B, false, false, false},  // zero width space is not White_Space
      {0xFEFF, false, false, false},
      {U'a', false, true, false},
      {0x0416, false, true, false},   // Ж
      {0x4E2D, false, true, false},   // 中
      {0x0345, false, true, false},   // combining ypogegrammeni: Alphabetic, not a letter
      {U'_', false, false, false},
      {U'7', false, false, true},
      {0x0663, false, false, true},   // Arabic-Indic digit three (Nd)
      {0x216B, false, true, true},    // Roman numeral twelve (Nl, also Alphabetic)
      {0x00BD, false, false, true},   // vulgar fraction one half (No)
      {0x00B2, false, false, true},   // superscript two (No)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(is_whitespace(c.c), c.whitespace);
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic);
    EXPECT_EQ(is_numeric(c.c), c.numeric);
    EXPECT_EQ(is_alphanumeric(c.c), c.alphabetic || c.numeric);
  }
}

TEST(UnicodeTrim, RemovesWhiteSpaceAtTheChosenEnds) {
  const std::string text = "\xE3\x80\x80 \tmid dle\xC2\xA0\n\xC2\x85";
  EXPECT_EQ(trim(text), "mid dle");
  EXPECT_EQ(trim_start(text), "mid dle\xC2\xA0\n\xC2\x85");
  EXPECT_EQ(trim_end(text), "\xE3\x80\x80 \tmid dle");
  // A zero width space is not white space and stays.
  EXPECT_EQ(trim("\xE2\x80\x8B x"), "\xE2\x80\x8B x");
  EXPECT_EQ(trim(" \xE2\x80\xA8 "), "");
  EXPECT_EQ(trim_end("\xD0\x96"), "\xD0\x96");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \xC2\xA0\r\n"));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(UnicodeCase, AppliesFullCaseMappingOfTheRootLocale) {
  struct Case {
    const char* input;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {"Hello", "hello", "HELLO"},
      {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},             // ß upper-cases to SS
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul", "\xC4\xB0STANBUL"},      // İ -> i + U+0307
      {"ISTANBUL", "istanbul", "ISTANBUL"},                            // I -> i, not dotless ı
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", nullptr},  // ΟΔΟΣ -> οδος
      {"\xCE\xA3\xCE\x91\xCE\xA3 \xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82 \xCF\x83", nullptr},  // ΣΑΣ Σ
      {"\xEF\xAC\x81", "\xEF\xAC\x81", "FI"},                          // ﬁ ligature
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
       "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2"},           // Привет
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},    // Deseret, outside the BMP
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(to_lower(c.input), c.lower);
    if (c.upper) {
      EXPECT_EQ(to_upper(c.input), c.upper);
    }
  }
}

TEST(UnicodeCase, IgnoresTheProcessDefaultLocale) {
  const std::string saved = uloc_getDefault();
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  const std::string lower = to_lower("I");
  const std::string upper = to_upper("i");
  status = U_ZERO_ERROR;
  uloc_setDefault(saved.c_str(), &status);
  EXPECT_EQ(lower, "i");
  EXPECT_EQ(upper, "I");
}

}  // namespace
}  // namespace kestro::text
