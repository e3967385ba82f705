/*
 * Checks the decoding of text in many encodings to UTF-8. A label is first resolved to an
 * encoding, which the decoder then applies to the bytes; a byte order mark at the start can
 * override that choice, and one entry point does the lookup and the decoding together. Lenient
 * decoding puts U+FFFD where the input is faulty, whereas the strict UTF-16 decoder returns an
 * error that gives the position.
 */
#include "base/text/encoding.h"

#include <gtest/gtest.h>

namespace kestro::text {
namespace {

using namespace std::string_view_literals;

// U+FFFD, the replacement character, in UTF-8.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Several labels lead to one encoding, so name() gives the encoding's own name and not the label
// asked for: "Latin1" and "us-ascii" both give windows-1252. White space is dropped around a label
// but not within it, which is why "latin 1" is unknown.
TEST(EncodingLabels, MatchTheStandardsLabelsCaseAndSpaceInsensitively) {
  struct Case {
    const char* label;
    const char* encoding;  // nullptr: unknown
  };
  const Case cases[] = {
      {"utf-8", "UTF-8"},
      {" \tUTF8\n", "UTF-8"},
      {"windows-1251", "windows-1251"},
      {"CP1251", "windows-1251"},
      {"koi8-r", "KOI8-R"},
      {"iso-8859-1", "windows-1252"},
      {"Latin1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"iso-8859-9", "windows-1254"},
      {"shift_jis", "Shift_JIS"},
      {"SJIS", "Shift_JIS"},
      {"gb2312", "GBK"},
      {"gb18030", "gb18030"},
      {"ks_c_5601-1987", "EUC-KR"},
      {"big5-hkscs", "Big5"},
      {"utf-16", "UTF-16LE"},
      {"utf-16be", "UTF-16BE"},
      {"iso-2022-kr", "replacement"},
      {"x-user-defined", "x-user-defined"},
      {"iso-8859-16", "ISO-8859-16"},
      {"", nullptr},
      {"utf-7", nullptr},
      {"latin 1", nullptr},
      {"windows-1251x", nullptr},
      {"\xC2\xA0utf-8", nullptr},  // only ASCII white space is ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto encoding = Encoding::for_label(c.label);
    if (c.encoding == nullptr) {
      EXPECT_FALSE(encoding.has_value());
    } else {
      ASSERT_TRUE(encoding.has_value());
      EXPECT_EQ(encoding->name(), c.encoding);
    }
  }
}

TEST(EncodingDecode, EveryEncodingDecodesAsciiText) {
  // Each name is also a label for itself and must come back with the same spelling and case.
  // UTF-16 cannot be in this list, because it would read the ASCII bytes in pairs, and neither can
  // "replacement", which does not keep the text.
  const char* names[] = {"UTF-8", "IBM866", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5",
                         "ISO-8859-6", "ISO-8859-7", "ISO-8859-8", "ISO-8859-8-I", "ISO-8859-10",
                         "ISO-8859-13", "ISO-8859-14", "ISO-8859-15", "ISO-8859-16", "KOI8-R",
                         "KOI8-U", "macintosh", "windows-874", "windows-1250", "windows-1251",
                         "windows-1252", "windows-1253", "windows-1254", "windows-1255",
                         "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic", "GBK",
                         "gb18030", "Big5", "EUC-JP", "ISO-2022-JP", "Shift_JIS", "EUC-KR",
                         "x-user-defined"};
  for (const char* name : names) {
    const auto encoding = Encoding::for_label(name);
    ASSERT_TRUE(encoding.has_value()) << name;
    EXPECT_EQ(encoding->name(), name);
    EXPECT_EQ(decode("Job <b>title</b>", *encoding), "Job <b>title</b>") << name;
    EXPECT_EQ(decode("", *encoding), "") << name;
  }
}

TEST(EncodingDecode, DecodesLegacyEncodingsAndReplacesWhatTheyCannotMap) {
  struct Case {
    const char* label;
    // A view and not a char pointer, because the UTF-16 rows contain zero bytes. Those rows need
    // the sv suffix: a view made from a plain literal ends at its first zero byte.
    std::string_view bytes;
    std::string_view expected;
  };
  // Two rows traced. In gb18030, 81 30 starts a four-byte code that 41 cannot continue, so only 81
  // is replaced and 30 41 are read again as "0A". In utf-16le, 3D D8 00 DE are the units D83D and
  // DE00, a surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8.
  const Case cases[] = {
      // Привет
      {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"ibm866", "\x8F\xE0\xA8\xA2\xA5\xE2", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      // windows-1252: 0x80 is the euro sign, the unassigned 0x81 is the C1 control U+0081.
      {"iso-8859-1", "caf\xE9 \x80\x81", "caf\xC3\xA9 \xE2\x82\xAC\xC2\x81"},
      {"windows-1251", "\x98", "\xC2\x98"},
      {"iso-8859-16", "\xAA\xBA", "\xC8\x98\xC8\x99"},  // Ș ș
      {"iso-8859-3", "\xA5", kFffd},                    // unassigned
      {"shift_jis", "\x82\xA0\x93\xFA", "\xE3\x81\x82\xE6\x97\xA5"},  // あ日
      {"shift_jis", "\x80\xA0", "\xC2\x80\xEF\xBF\xBD"},
      {"shift_jis", "\x82", kFffd},                     // truncated lead byte
      // An unmapped two-byte code keeps its ASCII second byte; a byte that cannot be a second
      // byte is never taken.
      {"shift_jis", "\x82" "Ab", "\xEF\xBF\xBD" "Ab"},
      {"shift_jis", "\x82<", "\xEF\xBF\xBD<"},
      {"euc-kr", "\xC7" "A", "\xEF\xBF\xBD" "A"},
      {"gb18030", "\x81\x30" "A", "\xEF\xBF\xBD" "0A"},
      {"gbk", "\xC4\xE3\xBA\xC3\x80", "\xE4\xBD\xA0\xE5\xA5\xBD\xE2\x82\xAC"},  // 你好€
      {"gb18030", "\x81\x30\x81\x30", "\xC2\x80"},
      {"euc-kr", "\xC7\xD1", "\xED\x95\x9C"},           // 한
      {"big5", "\xA4\x40", "\xE4\xB8\x80"},             // 一
      {"euc-jp", "\xA4\xA2", "\xE3\x81\x82"},           // あ
      {"iso-2022-jp", "\x1B$B$\"\x1B(B!", "\xE3\x81\x82!"},
      {"x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
      {"replacement", "anything", kFffd},
      {"utf-8", "ok\xE2\x82", "ok\xEF\xBF\xBD"},
      {"utf-16le", "A\x00\x3D\xD8\x00\xDE"sv, "A\xF0\x9F\x98\x80"sv},
      {"utf-16be", "\xD8\x3D\x00" "A"sv, "\xEF\xBF\xBD" "A"sv},   // lone lead, next unit kept
      {"utf-16le", "\x00\xDC" "A\x00"sv, "\xEF\xBF\xBD" "A"sv},   // lone trail
      {"utf-16le", "A\x00" "B"sv, "A\xEF\xBF\xBD"sv},             // odd byte
      {"utf-16le", "\x3D\xD8" "B", "\xEF\xBF\xBD"},           // lead surrogate and odd byte: one error
  };
  for (const Case& c : cases) {
    // The bytes are escaped for the trace, and the copy into a string keeps embedded zeros.
    SCOPED_TRACE(std::string(c.label) + " " + testing::PrintToString(std::string(c.bytes)));
    const auto encoding = Encoding::for_label(c.label);
    ASSERT_TRUE(encoding.has_value());
    EXPECT_EQ(decode(c.bytes, *encoding), c.expected);
  }
}

// The encoding passed in is only a fallback. FF FE selects little-endian and FE FF big-endian
// UTF-16, and without a mark the bytes are read as windows-1252, where E9 is é.
TEST(EncodingBom, AByteOrderMarkOverridesTheEncodingAndIsRemoved) {
  const Encoding latin = *Encoding::for_label("windows-1252");
  EXPECT_EQ(decode_with_bom("\xEF\xBB\xBF" "caf\xC3\xA9", latin), "caf\xC3\xA9");
  EXPECT_EQ(decode_with_bom("\xFF\xFE" "A\x00"sv, latin), "A"sv);
  EXPECT_EQ(decode_with_bom("\xFE\xFF\x00" "A"sv, latin), "A"sv);
  EXPECT_EQ(decode_with_bom("caf\xE9", latin), "caf\xC3\xA9");
  EXPECT_EQ(decode_with_bom("\xFF", latin), "\xC3\xBF");  // too short for a mark
  // Only one mark is removed; decode() itself never looks for one.
  EXPECT_EQ(decode_with_bom("\xEF\xBB\xBF\xEF\xBB\xBF", latin), "\xEF\xBB\xBF");
  // Without the removal step the mark stays in the output as an ordinary U+FEFF.
  EXPECT_EQ(decode("\xEF\xBB\xBF" "a", Encoding::utf8()), "\xEF\xBB\xBF" "a");

  const auto bom = sniff_bom("\xFE\xFF\x00"sv);
  ASSERT_TRUE(bom.has_value());
  EXPECT_EQ(bom->encoding, Encoding::utf16be());
  // The length covers the mark alone, here two bytes, and not the zero byte after it.
  EXPECT_EQ(bom->length, 2u);
  // The UTF-8 mark has three bytes, so its first two are not enough.
  EXPECT_FALSE(sniff_bom("\xEF\xBB").has_value());
}

TEST(EncodingBom, DecodeLabelledRefusesAnUnknownLabel) {
  EXPECT_EQ(decode_labelled("\xCF", "cp1251").value(), "\xD0\x9F");
  // The mark beats the label: read as windows-1251, D0 9F would be two characters instead of one.
  EXPECT_EQ(decode_labelled("\xEF\xBB\xBF\xD0\x9F", "cp1251").value(), "\xD0\x9F");
  auto unknown = decode_labelled("abc", "klingon");
  ASSERT_FALSE(unknown.ok());
  // The refused label is repeated in the message, so a caller can see what was asked for.
  EXPECT_EQ(unknown.error(), "unknown encoding label: klingon");
}

TEST(EncodingUtf16Strict, RefusesMalformedInput) {
  EXPECT_EQ(decode_utf16_strict("A\x00\x3D\xD8\x00\xDE"sv, false).value(), "A\xF0\x9F\x98\x80"sv);
  // The second argument selects the byte order: true reads 00 41 as big-endian "A", false reads
  // little-endian.
  EXPECT_EQ(decode_utf16_strict("\x00" "A"sv, true).value(), "A"sv);
  EXPECT_EQ(decode_utf16_strict("", false).value(), "");

  auto odd = decode_utf16_strict("A\x00" "B"sv, false);
  ASSERT_FALSE(odd.ok());
  // This position counts bytes: one whole unit takes bytes 0 and 1, and the odd byte is at 2. The
  // surrogate error below counts code units instead, so D83D, which also begins at byte 2, is
  // reported at unit 1.
  EXPECT_EQ(odd.error(), "truncated utf-16 code unit at byte index 2");
  auto lone = decode_utf16_strict("A\x00\x3D\xD8" "B\x00"sv, false);
  ASSERT_FALSE(lone.ok());
  EXPECT_EQ(lone.error(), "unpaired surrogate in utf-16 at code unit 1");
}

}  // namespace
}  // namespace kestro::text
