/*
 * Covers UUID parsing, printing, generation, ordering and hashing. Accepted spellings must all
 * lead to one value that prints in lower case, and refused ones must give an exact error.
 * Generated ids are checked for their fixed bits and sent back through the parser, and the last
 * test checks that equal values compare and hash alike however they were written.
 */
#include "base/codec/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace kestro::codec {
namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ParsesEveryTextFormToTheSameValue) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    auto id = Uuid::parse(form);
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(id->to_string(), kCanonical);
    EXPECT_EQ(id->to_simple_string(), "67e5504410b1426f9247bb680e5fe0c8");
    EXPECT_EQ(id->bytes()[0], 0x67);
    EXPECT_EQ(id->bytes()[15], 0xc8);
  }
}

TEST(Uuid, RefusesEverythingElse) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The accepted lengths are 32 plain, 36 hyphenated, 38 in braces and 45 with the URN prefix; any
  // other is refused before the characters are looked at. Offsets count from the start of the
  // whole text, so the closing brace is at 1 + 36 = 37. Braces and the prefix need the hyphenated
  // form, hence the refused lengths 34 and 41.
  const Case cases[] = {
      {"", "invalid UUID length: 0"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid UUID length: 37"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid UUID length: 35"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid UUID character at offset 35"},
      {"67e5504410b1426f9247bb680e5fe0cz", "invalid UUID character at offset 31"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8-", "invalid UUID group layout"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid UUID group layout"},
      {"67e55044+10b1-426f-9247-bb680e5fe0c8", "invalid UUID character at offset 8"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8---", "invalid UUID length: 39"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8)", "invalid UUID character at offset 37"},
      {"[67e55044-10b1-426f-9247-bb680e5fe0c8]", "invalid UUID character at offset 0"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid UUID length: 34"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid UUID length: 41"},
      {"urn:uid::67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid UUID group layout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = Uuid::parse(c.text);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error(), c.error);
  }
}

TEST(Uuid, V4SetsVersionAndVariantAndDiffersEachTime) {
  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    const Uuid id = Uuid::v4();
    EXPECT_EQ(id.version(), 4);
    // The variant is the top two bits of byte 8, which must be binary 10.
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
    const std::string text = id.to_string();
    EXPECT_EQ(text.size(), 36u);
    // Eight digits, a hyphen, four digits and a hyphen fill positions 0 to 13, so the version
    // digit is at 14.
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text).value(), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, NilOrderingAndHashing) {
  EXPECT_TRUE(Uuid::nil().is_nil());
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(Uuid::parse("00000000000000000000000000000000").value(), Uuid::nil());

  // The values end in 00 ff and 01 00, so a comparison that started from the last byte would put a
  // above b.
  const Uuid a = Uuid::parse("00000000-0000-0000-0000-0000000000ff").value();
  const Uuid b = Uuid::parse("00000000-0000-0000-0000-000000000100").value();
  const Uuid c = Uuid::parse("ff000000-0000-0000-0000-000000000000").value();
  EXPECT_FALSE(a.is_nil());
  EXPECT_LT(Uuid::nil(), a);
  EXPECT_LT(a, b);  // ordered as 128-bit big-endian numbers
  EXPECT_LT(b, c);
  EXPECT_NE(a, b);

  // The fourth entry is a again in braces and capitals, so four insertions leave three elements.
  std::unordered_set<Uuid> set{a, b, c, Uuid::parse("{00000000-0000-0000-0000-0000000000FF}").value()};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(a));
}

}  // namespace
}  // namespace kestro::codec
