/*
 * Converts bytes in the Encoding Standard's legacy and Unicode encodings to UTF-8. A label is
 * resolved by Encoding::for_label to an index into kEncodings, and decode uses the entry there to
 * pick a decoder: a small loop for the simple encodings, ICU for the rest. decode_with_bom lets a
 * byte order mark override the given encoding, and decode_labelled puts the label lookup in front
 * of it. These paths are lossy, putting U+FFFD where input is malformed; decode_utf16_strict
 * stands apart and returns an error instead. The tables are constant, and each ICU call opens its
 * own converter.
 */
#include "base/text/encoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <array>
#include <memory>

#include "base/text/ascii.h"
#include "base/text/utf8.h"

namespace kestro::text {
namespace {

// Selects the branch of decode. The UTF-16 byte orders share one loop, and kIcu is the only value
// for which icu_name is read, so an entry using it needs a converter name while the others leave
// it null. A new value needs its own case in decode.
enum class Decoder {
  kUtf8,
  kUtf16Le,
  kUtf16Be,
  kIcu,
  kIso8859_16,
  kUserDefined,
  kReplacement,
};

// Quirks where the standard's decoder differs from ICU's tables for a lone byte ICU does not map.
enum class LoneByte {
  // A 0x80 that ICU reports becomes U+FFFD like any other bad byte.
  kNone,
  kEuroAt80,     // GBK and gb18030: 0x80 is U+20AC
  kControlAt80,  // Shift_JIS: 0x80 is U+0080
};

// One row per encoding. Rows may share a converter and still be distinct encodings: GBK and
// gb18030 both decode through ICU's "gb18030", and ISO-8859-8 and ISO-8859-8-I differ only in
// name. The rows must outlive any converter, since substitute receives a pointer to one as its
// context; constant static storage sees to that.
struct EncodingInfo {
  const char* name;
  Decoder decoder;
  const char* icu_name;  // for Decoder::kIcu: ICU's canonical converter name
  LoneByte lone_byte;
  // A two-byte code whose second byte is ASCII but which maps to nothing is an error followed by
  // that ASCII character: the standard's multi-byte decoders never swallow an ASCII byte, while
  // ICU drops it with the stray lead byte before it (a letter after a lone lead byte would vanish).
  bool keeps_ascii_trail;
};

// The standard's encodings; the index into this table is an Encoding's identity.
constexpr std::array<EncodingInfo, 40> kEncodings = {{
    {"UTF-8", Decoder::kUtf8, nullptr, LoneByte::kNone, false},
    {"IBM866", Decoder::kIcu, "ibm-866_P100-1995", LoneByte::kNone, false},
    {"ISO-8859-2", Decoder::kIcu, "ibm-912_P100-1995", LoneByte::kNone, false},
    {"ISO-8859-3", Decoder::kIcu, "ibm-913_P100-2000", LoneByte::kNone, false},
    {"ISO-8859-4", Decoder::kIcu, "ibm-914_P100-1995", LoneByte::kNone, false},
    {"ISO-8859-5", Decoder::kIcu, "ibm-915_P100-1995", LoneByte::kNone, false},
    {"ISO-8859-6", Decoder::kIcu, "ibm-1089_P100-1995", LoneByte::kNone, false},
    {"ISO-8859-7", Decoder::kIcu, "ibm-9005_X110-2007", LoneByte::kNone, false},
    {"ISO-8859-8", Decoder::kIcu, "ibm-5012_P100-1999", LoneByte::kNone, false},
    {"ISO-8859-8-I", Decoder::kIcu, "ibm-5012_P100-1999", LoneByte::kNone, false},
    {"ISO-8859-10", Decoder::kIcu, "iso-8859_10-1998", LoneByte::kNone, false},
    {"ISO-8859-13", Decoder::kIcu, "ibm-921_P100-1995", LoneByte::kNone, false},
    {"ISO-8859-14", Decoder::kIcu, "iso-8859_14-1998", LoneByte::kNone, false},
    {"ISO-8859-15", Decoder::kIcu, "ibm-923_P100-1998", LoneByte::kNone, false},
    {"ISO-8859-16", Decoder::kIso8859_16, nullptr, LoneByte::kNone, false},
    {"KOI8-R", Decoder::kIcu, "ibm-878_P100-1996", LoneByte::kNone, false},
    {"KOI8-U", Decoder::kIcu, "ibm-1168_P100-2002", LoneByte::kNone, false},
    {"macintosh", Decoder::kIcu, "macos-0_2-10.2", LoneByte::kNone, false},
    {"windows-874", Decoder::kIcu, "windows-874-2000", LoneByte::kNone, false},
    {"windows-1250", Decoder::kIcu, "ibm-5346_P100-1998", LoneByte::kNone, false},
    {"windows-1251", Decoder::kIcu, "ibm-5347_P100-1998", LoneByte::kNone, false},
    {"windows-1252", Decoder::kIcu, "ibm-5348_P100-1997", LoneByte::kNone, false},
    {"windows-1253", Decoder::kIcu, "ibm-5349_P100-1998", LoneByte::kNone, false},
    {"windows-1254", Decoder::kIcu, "ibm-5350_P100-1998", LoneByte::kNone, false},
    {"windows-1255", Decoder::kIcu, "ibm-9447_P100-2002", LoneByte::kNone, false},
    {"windows-1256", Decoder::kIcu, "ibm-9448_X100-2005", LoneByte::kNone, false},
    {"windows-1257", Decoder::kIcu, "ibm-9449_P100-2002", LoneByte::kNone, false},
    {"windows-1258", Decoder::kIcu, "ibm-5354_P100-1998", LoneByte::kNone, false},
    {"x-mac-cyrillic", Decoder::kIcu, "macos-7_3-10.2", LoneByte::kNone, false},
    {"GBK", Decoder::kIcu, "gb18030", LoneByte::kEuroAt80, true},
    {"gb18030", Decoder::kIcu, "gb18030", LoneByte::kEuroAt80, true},
    {"Big5", Decoder::kIcu, "ibm-1375_P100-2008", LoneByte::kNone, true},
    {"EUC-JP", Decoder::kIcu, "euc-jp-2007", LoneByte::kNone, true},
    {"ISO-2022-JP", Decoder::kIcu, "ISO_2022,locale=ja,version=0", LoneByte::kNone, false},
    {"Shift_JIS", Decoder::kIcu, "ibm-943_P15A-2003", LoneByte::kControlAt80, true},
    {"EUC-KR", Decoder::kIcu, "windows-949-2000", LoneByte::kNone, true},
    {"replacement", Decoder::kReplacement, nullptr, LoneByte::kNone, false},
    {"UTF-16BE", Decoder::kUtf16Be, nullptr, LoneByte::kNone, false},
    {"UTF-16LE", Decoder::kUtf16Le, nullptr, LoneByte::kNone, false},
    {"x-user-defined", Decoder::kUserDefined, nullptr, LoneByte::kNone, false},
}};

// Finds a row by its exact name, case included. The result goes straight into an Encoding, whose
// index is later used without a range check, so each name in kLabels and in the utf8, utf16le and
// utf16be factories must be spelled as in kEncodings; -1 is no usable encoding.
int index_of(std::string_view name) {
  for (std::size_t i = 0; i < kEncodings.size(); ++i) {
    if (name == kEncodings[i].name) return static_cast<int>(i);
  }
  return -1;
}

// Maps one label to the name of a row in kEncodings. Several labels lead to an encoding other than
// the one they spell: "iso-8859-1" and "ascii" mean windows-1252, and "utf-16" means UTF-16LE.
struct Label {
  const char* label;
  const char* encoding;
};

// Every label of the Encoding Standard, lower case.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"}, {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"}, {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"}, {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"}, {"l1", "windows-1252"}, {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"}, {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"},
    {"gb_2312", "GBK"}, {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"},
    {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"}, {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"},
    {"iso-ir-149", "EUC-KR"}, {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"}, {"ksc_5601", "EUC-KR"},
    {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"}, {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// The standard's ASCII whitespace, which leaves out the vertical tab that isspace would accept.
bool is_ascii_whitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}



void append_utf16_unit_pairs(std::string& out, std::string_view bytes, bool big_endian) {
  // The standard's UTF-16 decoder: an unpaired surrogate is one error and the code unit after a
  // lone lead surrogate is decoded afresh; a dangling byte or lead surrogate at the end is one
  // error.
  char32_t lead = 0;
  // Rounds down, so an odd last byte stays out of the loop and is dealt with after it.
  const std::size_t pairs = bytes.size() / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto b0 = static_cast<unsigned char>(bytes[2 * i]);
    const auto b1 = static_cast<unsigned char>(bytes[2 * i + 1]);
    const char32_t unit = big_endian ? (char32_t{b0} << 8 | b1) : (char32_t{b1} << 8 | b0);
    // Zero can stand for "no lead pending" because a real lead is at least 0xD800.
    if (lead != 0) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Joins the pair's two 10-bit halves. For 0xD83D and 0xDE00: 0x3D << 10 is 0xF400, plus
        // 0x10000 is 0x1F400, plus 0x200 is U+1F600.
        append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        lead = 0;
        continue;
      }
      // Only the lead is given up here; the current unit falls through to the tests below. So
      // 0xD800 0x0041 yields U+FFFD and "A", and a second lead after the first becomes the pending
      // one.
      append_utf8(out, kReplacementCharacter);
      lead = 0;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, kReplacementCharacter);
    } else {
      append_utf8(out, unit);
    }
  }
  // One test for both leftovers, so a pending lead followed by a single stray byte yields one
  // U+FFFD, not two.
  if (lead != 0 || bytes.size() % 2 != 0) append_utf8(out, kReplacementCharacter);
}

// ICU reports every illegal or unmapped sequence here; each becomes one U+FFFD (ICU's own
// substitution would write U+001A for some code pages).
void substitute(const void* context, UConverterToUnicodeArgs* args, const char* units,
                int32_t length, UConverterCallbackReason reason, UErrorCode* error) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close and clone need nothing
  const auto& info = *static_cast<const EncodingInfo*>(context);
  UChar replacement[2] = {0xFFFD, 0};
  int32_t count = 1;
  // A lone 0x80 arrives here only when the converter has no mapping for it. GBK then gets the euro
  // sign and Shift_JIS U+0080; with kNone the U+FFFD set above stands.
  if (length == 1 && static_cast<unsigned char>(units[0]) == 0x80) {
    if (info.lone_byte == LoneByte::kEuroAt80) replacement[0] = 0x20AC;
    if (info.lone_byte == LoneByte::kControlAt80) replacement[0] = 0x0080;
  } else if (info.keeps_ascii_trail && reason == UCNV_UNASSIGNED && length == 2 &&
             static_cast<unsigned char>(units[1]) < 0x80) {
    // The second byte is written back as itself, so an unmapped pair ending in 0x41 comes out as
    // U+FFFD and "A". The flag is off for ISO-2022-JP, whose two-byte characters consist of 7-bit
    // bytes, so there an ASCII-range second byte is not a character of its own.
    replacement[1] = static_cast<UChar>(units[1]);
    count = 2;
  }
  *error = U_ZERO_ERROR;
  // ICU enters the callback with the failure still set in error. It has to be cleared first, or
  // this write would do nothing and the conversion would stop at the bad bytes. If the output is
  // full, ICU keeps the rest for the next call and reports an overflow, which decode_icu's loop
  // handles.
  ucnv_cbToUWriteUChars(args, replacement, count, 0, error);
}

// Lets unique_ptr close the converter on every way out of decode_icu.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Runs the whole input through an ICU converter into UTF-16, then converts that to UTF-8.
// Malformed input does not fail the call, because substitute replaces it as it is met.
std::string decode_icu(std::string_view bytes, const EncodingInfo& info) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(info.icu_name, &status));
  if (U_FAILURE(status)) {
    // The converter data is part of the ICU library we link; this cannot happen on a complete
    // installation. Decoding then yields what the replacement encoding would.
    return bytes.empty() ? std::string() : "\xEF\xBF\xBD";
  }
  ucnv_setToUCallBack(converter.get(), substitute, &info, nullptr, nullptr, &status);

  std::u16string units;
  std::u16string buffer(4096, u'\0');
  const char* source = bytes.data();
  const char* const source_end = bytes.data() + bytes.size();
  // Each pass fills the fixed buffer from its start while source keeps its place in the input.
  // 10000 ASCII letters, for example, take three passes of 4096, 4096 and 1808 units. The status
  // is reset each time because ICU functions return at once when given a failure code, and the
  // overflow from the last pass is one.
  for (;;) {
    UChar* target = reinterpret_cast<UChar*>(buffer.data());
    UChar* const target_end = target + buffer.size();
    status = U_ZERO_ERROR;
    // Flush is true from the first pass since the whole input is at hand. It tells ICU that
    // nothing follows, so a sequence cut off at the end is reported to substitute instead of being
    // held back for more bytes.
    ucnv_toUnicode(converter.get(), &target, target_end, &source, source_end, nullptr,
                   /*flush=*/true, &status);
    units.append(buffer.data(), static_cast<std::size_t>(target - reinterpret_cast<UChar*>(buffer.data())));
    // Overflow only means that output remains; any other status, success included, ends the
    // conversion.
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
  }
  // Converted once at the end, not per buffer, so a surrogate pair split between two passes is
  // whole again.
  return utf16_to_utf8(units);
}

// Covers bytes 0xA0 to 0xFF, hence 96 entries, indexed by the byte minus 0xA0. Lower bytes equal
// their code points and need no entry.
constexpr char16_t kIso8859_16High[96] = {
#include "base/text/iso8859_16_table.inc"
};

}  // namespace

// Trims a view of the label, then compares it with each entry ignoring ASCII case, so " Latin1 "
// finds windows-1252. An empty or blank label matches nothing and gives no encoding.
std::optional<Encoding> Encoding::for_label(std::string_view label) {
  while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
  for (const Label& entry : kLabels) {
    if (ascii_iequals(label, entry.label)) return Encoding(index_of(entry.encoding));
  }
  return std::nullopt;
}

Encoding Encoding::utf8() { return Encoding(index_of("UTF-8")); }
Encoding Encoding::utf16le() { return Encoding(index_of("UTF-16LE")); }
Encoding Encoding::utf16be() { return Encoding(index_of("UTF-16BE")); }

std::string_view Encoding::name() const { return kEncodings[static_cast<std::size_t>(index_)].name; }

// Decodes with exactly the encoding given and does not look for a byte order mark: in the UTF-16
// branches a leading one comes out as U+FEFF. Callers that want it honoured and removed use
// decode_with_bom.
std::string decode(std::string_view bytes, Encoding encoding) {
  const EncodingInfo& info = kEncodings[static_cast<std::size_t>(encoding.index_)];
  switch (info.decoder) {
    case Decoder::kUtf8:
      return to_utf8_lossy(bytes);
    case Decoder::kUtf16Le:
    case Decoder::kUtf16Be: {
      std::string out;
      // A first guess at the size, not a limit: the string grows where UTF-8 needs more bytes than
      // the source.
      out.reserve(bytes.size());
      append_utf16_unit_pairs(out, bytes, info.decoder == Decoder::kUtf16Be);
      return out;
    }
    case Decoder::kIso8859_16: {
      std::string out;
      out.reserve(bytes.size());
      for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        append_utf8(out, b < 0xA0 ? char32_t{b} : char32_t{kIso8859_16High[b - 0xA0]});
      }
      return out;
    }
    case Decoder::kUserDefined: {
      std::string out;
      out.reserve(bytes.size());
      for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Moves the upper half into the private use area, 0x80 to U+F780 and 0xFF to U+F7FF. The
        // low eight bits of the result equal the original byte, so the bytes can be recovered from
        // the text.
        append_utf8(out, b < 0x80 ? char32_t{b} : 0xF780 + (b - 0x80));
      }
      return out;
    }
    case Decoder::kReplacement:
      // The content is never looked at: any non-empty input, however long, becomes a single
      // U+FFFD.
      return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    case Decoder::kIcu:
      return decode_icu(bytes, info);
  }
  // Each Decoder value returns above; this serves only to end the function with a value.
  return {};
}

// Reports the encoding a leading mark stands for and how many bytes to skip. Input shorter than a
// mark matches none. Only these three are known, so FF FE 00 00 counts as UTF-16LE followed by
// U+0000.
std::optional<ByteOrderMark> sniff_bom(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return ByteOrderMark{Encoding::utf8(), 3};
  if (bytes.starts_with("\xFF\xFE")) return ByteOrderMark{Encoding::utf16le(), 2};
  if (bytes.starts_with("\xFE\xFF")) return ByteOrderMark{Encoding::utf16be(), 2};
  return std::nullopt;
}

std::string decode_with_bom(std::string_view bytes, Encoding fallback) {
  // The mark beats the fallback, even a fallback taken from an explicit label, and is cut off so
  // that it does not show up in the text.
  if (auto bom = sniff_bom(bytes)) return decode(bytes.substr(bom->length), bom->encoding);
  return decode(bytes, fallback);
}

Result<std::string> decode_labelled(std::string_view bytes, std::string_view label) {
  auto encoding = Encoding::for_label(label);
  // An unknown label fails even when the bytes begin with a mark, as the lookup comes first. The
  // message quotes the label as passed in, untrimmed.
  if (!encoding) return Err("unknown encoding label: " + std::string(label));
  return decode_with_bom(bytes, *encoding);
}

// The counterpart of decode for callers that must not lose data. Only the length is checked here;
// the assembled units then go to utf16_to_utf8_strict, whose result is returned as it is. A byte
// order mark is neither used nor removed, so the caller has to know the byte order.
Result<std::string> decode_utf16_strict(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 2 != 0) {
    // The index is that of the odd last byte: 4 for an input of 5 bytes.
    return Err("truncated utf-16 code unit at byte index " + std::to_string(bytes.size() - 1));
  }
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(bytes[2 * i]);
    const auto b1 = static_cast<unsigned char>(bytes[2 * i + 1]);
    // The shifted bytes are promoted to int, hence the cast; the value is at most 0xFFFF and loses
    // nothing.
    units[i] = static_cast<char16_t>(big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0));
  }
  return utf16_to_utf8_strict(units);
}

}  // namespace kestro::text
