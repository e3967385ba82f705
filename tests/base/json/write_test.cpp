#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace kestro::json {
namespace {

// One case of tests/base/json/writer_oracle.txt, made by tools/json-oracle/generate.py from
// Python's json module.
struct OracleCase {
  std::string kind;
  std::string input;
  std::string compact;
  std::string pretty;
};

std::vector<OracleCase> load_oracle() {
  std::ifstream file(std::string(KESTRO_SOURCE_DIR) + "/tests/base/json/writer_oracle.txt");
  std::vector<OracleCase> cases;
  std::string line;
  std::vector<std::string> body;
  auto finish = [&] {
    if (cases.empty()) return;
    cases.back().compact = body.at(0);
    for (std::size_t i = 1; i < body.size(); ++i) {
      if (i > 1) cases.back().pretty += '\n';
      cases.back().pretty += body[i];
    }
    body.clear();
  };
  while (std::getline(file, line)) {
    if (line.starts_with("#")) continue;
    if (line.starts_with("@ ")) {
      finish();
      const auto space = line.find(' ', 2);
      cases.push_back({line.substr(2, space - 2), line.substr(space + 1), {}, {}});
    } else {
      body.push_back(line);
    }
  }
  finish();
  return cases;
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  if (hex == "-") return bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

Value oracle_input(const OracleCase& c) {
  if (c.kind == "uint") return Value(static_cast<std::uint64_t>(std::stoull(c.input)));
  if (c.kind == "int") return Value(static_cast<std::int64_t>(std::stoll(c.input)));
  if (c.kind == "float") return Value(std::bit_cast<double>(std::stoull(c.input, nullptr, 16)));
  if (c.kind == "string") return Value(from_hex(c.input));
  auto parsed = parse(c.input);
  EXPECT_TRUE(parsed.ok()) << c.input;
  return parsed.ok() ? *parsed : Value();
}

TEST(JsonWrite, MatchesTheOracleTable) {
  const auto cases = load_oracle();
  ASSERT_GT(cases.size(), 80u);
  for (const auto& c : cases) {
    const Value value = oracle_input(c);
    EXPECT_EQ(write_compact(value), c.compact) << c.kind << " " << c.input;
    EXPECT_EQ(write_pretty(value), c.pretty) << c.kind << " " << c.input;
  }
}

TEST(JsonWrite, NonFiniteFloatsBecomeNull) {
  Value value = Value::array();
  value.push_back(std::numeric_limits<double>::quiet_NaN());
  value.push_back(std::numeric_limits<double>::infinity());
  value.push_back(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(write_compact(value), "[null,null,null]");
}

TEST(JsonWrite, IllFormedUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string text;
    std::string written;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"a\xFF" "b", "\"a" + r + "b\""},
      {"\xC0\xAF", "\"" + r + r + "\""},            // overlong: two lone bytes
      {"\xE2\x82", "\"" + r + "\""},                // cut three-byte sequence: one piece
      {"\xE2\x82" "A", "\"" + r + "A\""},
      {"\xED\xA0\x80", "\"" + r + r + r + "\""},    // encoded surrogate
      {"\xF4\x90\x80\x80", "\"" + r + r + r + r + "\""},  // beyond U+10FFFF
      {"ok \xF0\x9F\x98\x80", "\"ok \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    const std::string written = write_compact(Value(c.text));
    EXPECT_EQ(written, c.written);
    EXPECT_TRUE(parse(written).ok()) << written;
  }
}

TEST(JsonWrite, FloatsReadBackBitForBit) {
  std::mt19937_64 random(20240611);
  int checked = 0;
  while (checked < 20000) {
    const double d = std::bit_cast<double>(random());
    if (!std::isfinite(d)) continue;
    ++checked;
    const std::string text = write_compact(Value(d));
    auto back = parse(text);
    ASSERT_TRUE(back.ok()) << text;
    ASSERT_TRUE(back->is_number_float()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()), std::bit_cast<std::uint64_t>(d))
        << text;
  }
}

}  // namespace
}  // namespace kestro::json
