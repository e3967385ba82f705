// Percent-encoding and decoding. Form encoding is checked against the reference table in
// url_test.cpp; these are the byte-level rules that table does not reach.
#include "base/url/encoding.h"

#include <gtest/gtest.h>

namespace kestro::url {
namespace {

// The lenient rule passes a malformed escape through; the strict rule refuses the whole text.
TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
  struct Case {
    std::string_view input;
    std::string_view lenient;
    std::optional<std::string_view> strict;
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"%41%62%2f", "Ab/", "Ab/"},
      {"%e2%82%AC", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"%FF%00x", std::string_view("\xFF\0x", 3), std::string_view("\xFF\0x", 3)},
      {"100%", "100%", std::nullopt},
      {"%4", "%4", std::nullopt},
      {"x%4", "x%4", std::nullopt},
      {"%zz%4g", "%zz%4g", std::nullopt},
      {"%4g", "%4g", std::nullopt},
      {"%%41", "%A", std::nullopt},
      {"%2541", "%41", "%41"},
      {"a+b", "a+b", "a+b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(percent_decode_lenient(c.input), c.lenient);
    const std::optional<std::string> strict = percent_decode_strict(c.input);
    const std::optional<std::string> expected =
        c.strict ? std::optional<std::string>(*c.strict) : std::nullopt;
    EXPECT_EQ(strict, expected);
  }
}

TEST(PercentEncode, EachSetEscapesItsBytes) {
  const std::string ascii = " !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~";
  struct Case {
    EncodeSet set;
    std::string_view output;
  };
  const Case cases[] = {
      {EncodeSet::kC0Control, " !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"},
      {EncodeSet::kFragment, "%20!%22#$%&'()*+,-./09:;%3C=%3E?@AZ[\\]^_%60az{|}~"},
      {EncodeSet::kQuery, "%20!%22%23$%&'()*+,-./09:;%3C=%3E?@AZ[\\]^_`az{|}~"},
      {EncodeSet::kSpecialQuery, "%20!%22%23$%&%27()*+,-./09:;%3C=%3E?@AZ[\\]^_`az{|}~"},
      {EncodeSet::kPath, "%20!%22%23$%&'()*+,-./09:;%3C=%3E%3F@AZ[\\]^_%60az%7B|%7D~"},
      {EncodeSet::kUserinfo,
       "%20!%22%23$%&'()*+,-.%2F09%3A%3B%3C%3D%3E%3F%40AZ%5B%5C%5D%5E_%60az%7B%7C%7D~"},
      {EncodeSet::kComponent,
       "%20!%22%23%24%25%26'()*%2B%2C-.%2F09%3A%3B%3C%3D%3E%3F%40AZ%5B%5C%5D%5E_%60az%7B%7C%7D~"},
      {EncodeSet::kFormUrlencoded,
       "%20%21%22%23%24%25%26%27%28%29*%2B%2C-.%2F09%3A%3B%3C%3D%3E%3F%40AZ%5B%5C%5D%5E_%60az%7B%"
       "7C%7D%7E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.set));
    EXPECT_EQ(percent_encode(ascii, c.set), c.output);
    // Controls, DEL and every non-ASCII byte are escaped by every set.
    EXPECT_EQ(percent_encode(std::string_view("\0\x1F\x7F\xC3\xA9\xFF", 6), c.set),
              "%00%1F%7F%C3%A9%FF");
  }
}

TEST(FormDecode, RawInvalidUtf8BecomesReplacementCharacters) {
  FormPairs expected = {{"\xEF\xBF\xBD", "\xEF\xBF\xBD" "a"}};
  EXPECT_EQ(form_decode("\xFF=\xE2\x82" "a"), expected);
}

TEST(FormEncode, KeepsBytesThatAreNotUtf8Recoverable) {
  // Bytes are escaped as they are; decoding reads them back as UTF-8.
  EXPECT_EQ(form_encode({{"k", "\xFF"}}), "k=%FF");
}

}  // namespace
}  // namespace kestro::url
