/*
 * Pins down what parse() accepts, which number kind it picks and the exact text of its errors.
 * Most tests hand it a short literal and compare either the value, written back with
 * write_compact, or the message with its line and column. The remaining ones build long texts to
 * reach the nesting limit and objects of a hundred members, and use ParseOptions to change the
 * depth limit or the handling of repeated keys.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace kestro::json {
namespace {

// A depth of 3 gives "[[[]]]", so the bracket that opens level n stands at column n.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonParse, NumbersKeepTheirKind) {
  struct Case {
    std::string_view text;
    Value::value_t kind;
  };
  // Integers stay integers as long as 64 bits hold them: 18446744073709551615 is the largest
  // unsigned value, and one more turns into a double. The same happens one below
  // -9223372036854775808. A fraction or an exponent makes a double even of a whole number such as
  // 5.0 or 1e3.
  const Case cases[] = {
      {"5", Value::value_t::number_unsigned},
      {"-5", Value::value_t::number_integer},
      {"5.0", Value::value_t::number_float},
      {"1e3", Value::value_t::number_float},
      {"18446744073709551615", Value::value_t::number_unsigned},
      {"18446744073709551616", Value::value_t::number_float},
      {"-9223372036854775808", Value::value_t::number_integer},
      {"-9223372036854775809", Value::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto value = parse(c.text);
    ASSERT_TRUE(value.ok()) << c.text << ": " << value.error();
    EXPECT_EQ(value->type(), c.kind) << c.text;
  }
}

TEST(JsonParse, KeepsMemberOrderAndAllowsSurroundingWhiteSpace) {
  auto value = parse(" \t\r\n{\"b\":1,\"a\":[true,null,\"\\u00e9\\ud83d\\ude00\"]} \n");
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(write_compact(*value), "{\"b\":1,\"a\":[true,null,\"\xC3\xA9\xF0\x9F\x98\x80\"]}");
}

TEST(JsonParse, RefusesWithProblemAndPosition) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;
  };
  // Columns start at 1 and count bytes. A repeated key is reported at its opening quote: in
  // {"a":1,"a":2} the second key starts at column 8. A text that ends too early is reported one
  // past its last byte, so "[1" gives column 3. A cut UTF-8 sequence is reported at the byte that
  // should have continued it.
  const Case cases[] = {
      {"duplicate key", R"({"a":1,"a":2})", "duplicate key at line 1 column 8"},
      {"duplicate key spelled with an escape", R"({"x":{"k":1,"\u006b":2}})",
       "duplicate key at line 1 column 13"},
      {"duplicate key on a later line", "{\n  \"a\": 1,\n  \"b\": {},\n  \"a\": 2\n}",
       "duplicate key at line 4 column 3"},
      {"duplicate key after escaped quotes", R"({"q\"\\":1,"q\"\\":2})",
       "duplicate key at line 1 column 12"},
      {"text after an object", R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {"second value", "1 2", "trailing characters at line 1 column 3"},
      {"second document", "[]\n[]", "trailing characters at line 2 column 1"},
      {"nesting one level too deep", nested_arrays(129),
       "recursion limit exceeded at line 1 column 129"},
      {"invalid UTF-8 byte", "\"a\xFF\"", "invalid UTF-8 at line 1 column 3"},
      {"overlong encoding", "\"\xC0\xAF\"", "invalid UTF-8 at line 1 column 2"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "invalid UTF-8 at line 1 column 3"},
      {"truncated sequence", "\"\xE2\x82\"", "invalid UTF-8 at line 1 column 4"},
      {"lone surrogate escape", R"("\ud800")", "lone surrogate in hex escape at line 1 column 8"},
      {"bad escape", R"("\x")", "invalid escape at line 1 column 3"},
      {"raw line break in a string", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"empty text", "", "EOF while parsing a value at line 1 column 1"},
      {"only white space", "  \n ", "EOF while parsing a value at line 2 column 2"},
      {"unterminated string", R"(["abc)", "EOF while parsing a string at line 1 column 6"},
      {"unterminated list", "[1", "EOF while parsing a list at line 1 column 3"},
      {"list ends after a comma", "[1,", "EOF while parsing a value at line 1 column 4"},
      {"unterminated object", R"({"a")", "EOF while parsing an object at line 1 column 5"},
      {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
      {"missing comma in a list", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing comma in an object", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 10"},
      {"trailing comma", "[1,]", "expected value at line 1 column 4"},
      {"bad literal", "nul x", "expected value at line 1 column 4"},
      {"cut literal", "tru", "EOF while parsing a value at line 1 column 4"},
      {"bad number", "-x", "invalid number at line 1 column 2"},
      {"number too large", "1e999", "number out of range at line 1 column 5"},
      {"byte order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"cut byte order mark", "\xEF\xBB", "expected value at line 1 column 3"},
      {"comment", "/* c */ 1", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto value = parse(c.text);
    ASSERT_FALSE(value.ok()) << c.name;
    EXPECT_EQ(value.error(), c.error) << c.name;
  }
}

TEST(JsonParse, ErrorsNeverQuoteTheText) {
  // The word sits in a repeated key, in broken and unterminated strings, in bare text and beyond
  // the point of failure, so a message that copied the input around the error would show it.
  const std::string cases[] = {
      R"({"SECRET":1,"SECRET":2})", "\"SECRET\xFF\"", R"(["SECRET" 1])", R"("SECRET)",
      R"({"a":"SECRET"} "SECRET")", "SECRET", R"([1,SECRET])", "{\"SECRET\nx\":1}",
      "[1e99999999, \"SECRET\"]",
  };
  for (const auto& text : cases) {
    auto value = parse(text);
    ASSERT_FALSE(value.ok()) << text;
    EXPECT_EQ(value.error().find("SECRET"), std::string::npos) << value.error();
  }
}

TEST(JsonParse, DepthLimitCountsOpenContainers) {
  EXPECT_TRUE(parse(nested_arrays(128)).ok());
  EXPECT_TRUE(parse(R"({"a":{"b":[1]}})", ParseOptions{.max_depth = 3}).ok());
  // The object, the object in "a" and the first list use up the three levels; the second "[" at
  // column 12 is the fourth container and is refused.
  auto deep = parse(R"({"a":{"b":[[1]]}})", ParseOptions{.max_depth = 3});
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 12");
}

TEST(JsonParse, FindsRepeatedKeysInLargeObjects) {
  std::string text = "{";
  // The text ends in a comma after k99, so each use below can append one more member and the
  // closing brace.
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto unique = parse(text + "\"last\":0}");
  ASSERT_TRUE(unique.ok()) << unique.error();
  EXPECT_EQ(unique->size(), 101u);
  EXPECT_EQ(unique->begin().key(), "k0");

  auto repeated = parse(text + "\"k50\":0}");
  ASSERT_FALSE(repeated.ok());
  // The appended key begins right after the existing text, and columns count from 1, hence size
  // plus one.
  EXPECT_EQ(repeated.error(), "duplicate key" + std::string(" at line 1 column ") +
                                  std::to_string(text.size() + 1));
}

TEST(JsonParse, CanKeepTheLastValueOfARepeatedKey) {
  const ParseOptions keep_last{.repeated_keys = RepeatedKeys::kKeepLast};
  // The member stays where it first appeared; nested objects and large objects behave the same.
  auto value = parse(R"({"a":1,"b":{"x":[1],"x":{"y":2}},"a":3})", keep_last);
  ASSERT_TRUE(value.ok()) << value.error();
  // The later value replaces the earlier one outright: "x" ends as {"y":2}, with nothing left of
  // [1], and "a" holds 3 but still comes before "b".
  EXPECT_EQ(write_compact(*value), R"({"a":3,"b":{"x":{"y":2}}})");

  std::string large = "{";
  for (int i = 0; i < 100; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto repeated = parse(large + "\"k50\":\"last\"}", keep_last);
  ASSERT_TRUE(repeated.ok()) << repeated.error();
  // k50 is already among the hundred members, so the extra one replaces its value and adds nothing
  // to the size.
  EXPECT_EQ(repeated->size(), 100u);
  EXPECT_EQ((*repeated)["k50"], "last");
}

}  // namespace
}  // namespace kestro::json
