#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "tests/support/build_paths.h"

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
  std::ifstream file(std::string(test_support::source_dir()) + "/tests/base/json/writer_oracle.txt");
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

// Keeps every piece it is handed, refusing (with "FULL") the first one that would take its total
// past `cap`; counts the pieces it is offered after that.
struct CollectingSink : Sink {
  explicit CollectingSink(std::size_t cap = SIZE_MAX) : cap(cap) {}

  Status write(std::string_view piece) override {
    if (refused) {
      ++offered_after_refusal;
      return Err("FULL");
    }
    offered += piece.size();
    if (piece.size() > cap - text.size()) {
      refused = true;
      return Err("FULL");
    }
    pieces.push_back(piece.size());
    text.append(piece);
    return {};
  }

  std::size_t cap;
  std::string text;
  std::vector<std::size_t> pieces;
  std::size_t offered = 0;
  bool refused = false;
  int offered_after_refusal = 0;
};

// `elements` nulls inside `depth` nested arrays: a small value whose pretty text, nearly all
// indentation, is about elements * 2 * depth bytes long.
Value deeply_indented(std::size_t depth, std::size_t elements) {
  Value value = Value::array();
  value.get_ref<Value::array_t&>().resize(elements);
  for (std::size_t i = 0; i < depth; ++i) {
    Value outer = Value::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

// Documents whose text crosses many piece boundaries: small bits, escapes and multi-byte
// characters astride them, and string runs shorter than, as long as and longer than a piece.
// Their expected text comes from the value type's own serialiser, which agrees with ours on
// everything but floats (none here).
TEST(JsonWrite, StreamsTheSameTextInPiecesOfAtLeastThePieceSize) {
#ifdef __SANITIZE_THREAD__
  // Megabytes of text written on one thread: ThreadSanitizer has nothing to check and slows it
  // tenfold. The AddressSanitizer runner runs it.
  GTEST_SKIP() << "single-threaded";
#endif
  std::vector<Value> documents;
  Value records = Value::array();
  for (int i = 0; i < 20000; ++i) {
    records.push_back(Value{{"k\"ey", "v\xC3\xA4lue\n\x01"},
                            {"n", -i},
                            {"u", 18446744073709551615u},
                            {"b", i % 2 == 0},
                            {"z", nullptr},
                            {"e", Value::array()},
                            {"o", Value::object()}});
  }
  documents.push_back(records);
  std::string long_text;
  for (int i = 0; long_text.size() < 3 * kSinkPieceSize; ++i) {
    long_text += std::string(static_cast<std::size_t>(i * 997 % 70000), 'a');
    long_text += i % 2 == 0 ? "\"\t\xE2\x82\xAC" : "\\\xF0\x9F\x98\x80";
  }
  documents.push_back(Value{{"long", long_text},
                            {"piece", std::string(kSinkPieceSize, 'p')},
                            {"short", std::string(kSinkPieceSize - 1, 's')},
                            {"keys", Value{{std::string(kSinkPieceSize + 5, 'k'), 1}}}});
  documents.push_back(deeply_indented(200, 2000));
  documents.push_back(Value(std::string(5 * kSinkPieceSize + 3, 'x')));
  documents.push_back(Value(1));  // smaller than a piece: one piece

  for (std::size_t d = 0; d < documents.size(); ++d) {
    for (const bool pretty : {false, true}) {
      const Value& value = documents[d];
      const std::string expected = pretty ? value.dump(2) : value.dump();
      CollectingSink sink;
      const Status status = pretty ? write_pretty_to(value, sink) : write_compact_to(value, sink);
      ASSERT_TRUE(status.ok()) << status.error();
      EXPECT_TRUE(sink.text == expected) << "document " << d << " pretty " << pretty;
      EXPECT_TRUE((pretty ? write_pretty(value) : write_compact(value)) == expected)
          << "document " << d << " pretty " << pretty;
      ASSERT_FALSE(sink.pieces.empty());
      for (std::size_t i = 0; i + 1 < sink.pieces.size(); ++i) {
        EXPECT_GE(sink.pieces[i], kSinkPieceSize) << "document " << d << " piece " << i;
      }
    }
  }
}

TEST(JsonWrite, ARefusedPieceEndsTheWritingWithTheSinksError) {
  // About 400 MB of pretty text (2.5 MB compact) from a value of a few megabytes.
  const Value indented = deeply_indented(1000, 200'000);
  const Value one_string(std::string(40 * kSinkPieceSize, 'x'));
  const Value small{{"a", 1}};
  struct Case {
    const char* name;
    const Value& value;
    bool pretty;
    std::size_t cap;
  };
  const Case cases[] = {
      {"pretty, far over", indented, true, 1'000'000},
      {"compact, over", indented, false, 300'000},
      {"first piece refused", indented, true, 0},
      {"last piece refused", small, false, 6},
      {"one long run refused", one_string, false, 10 * kSinkPieceSize},
  };
  for (const Case& c : cases) {
    CollectingSink sink(c.cap);
    const Status status = c.pretty ? write_pretty_to(c.value, sink) : write_compact_to(c.value, sink);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error(), "FULL") << c.name;
    EXPECT_EQ(sink.offered_after_refusal, 0) << c.name;
    // Nothing was produced beyond the refused piece, which is never much longer than a piece
    // unless a single long string run filled it.
    if (&c.value == &indented) {
      EXPECT_LE(sink.offered, c.cap + 2 * kSinkPieceSize) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestro::json
