/*
 * Checks that equal() ignores the order of object members but not of array elements, and compares
 * numbers by exact value whatever kind holds them. One test runs pairs of texts through read() and
 * compares them both ways round; the others build values directly, for signed against unsigned
 * integers and for objects of fifty members.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace kestro::json {
namespace {

// A text that fails to parse is recorded as a failure and replaced by a default Value, so the loop
// still reaches the remaining cases.
Value read(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : Value();
}

TEST(JsonEqual, ComparesDocuments) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"x":{"a":[1,{"c":3,"d":4}],"b":null}})", R"({"x":{"b":null,"a":[1,{"d":4,"c":3}]}})", true},
      {"[1,2]", "[2,1]", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false},
      {R"({"a":1,"b":2})", R"({"b":1,"a":2})", false},
      {"5", "5.0", true},
      {"-5", "-5.0", true},
      {"5", "-5", false},
      {"0", "-0.0", true},
      {"0.1", "0.1", true},
      {"0.1", "0.10000000000000002", false},
      {"9007199254740993", "9007199254740992.0", false},
      {"9007199254740992", "9007199254740992.0", true},
      {"18446744073709551615", "18446744073709551616", false},
      {"-9223372036854775808", "-9223372036854775808.0", true},
      {"1", "\"1\"", false},
      {"null", "false", false},
      {"{}", "[]", false},
      {"[]", "[]", true},
      {R"("é")", R"("\u00e9")", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equal(read(c.a), read(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(equal(read(c.b), read(c.a)), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(JsonEqual, SignedAndUnsignedIntegersCompareByValue) {
  EXPECT_TRUE(equal(Value(std::int64_t{5}), Value(std::uint64_t{5})));
  // Converted to unsigned, -1 becomes 18446744073709551615, so comparing through a plain cast
  // would wrongly call these two equal.
  EXPECT_FALSE(equal(Value(std::int64_t{-1}), Value(std::uint64_t{18446744073709551615u})));
}

TEST(JsonEqual, LargeObjectsInAnotherOrder) {
  Value a = Value::object();
  Value b = Value::object();
  for (int i = 0; i < 50; ++i) {
    a["k" + std::to_string(i)] = i;
    b["k" + std::to_string(49 - i)] = 49 - i;
  }
  EXPECT_TRUE(equal(a, b));
  // Both objects held 7 here, so one changed member among fifty must be enough.
  b["k7"] = 8;
  EXPECT_FALSE(equal(a, b));
}

}  // namespace
}  // namespace kestro::json
