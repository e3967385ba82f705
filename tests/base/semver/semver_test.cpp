/*
 * Checks that semantic version texts are parsed, written back and ordered correctly. Texts that
 * must be accepted go through a small helper that unwraps the parse result, after which the tests
 * read the parts, print them or compare two versions. Texts that must be refused go to the parser
 * directly, so that the error can be compared in full.
 */
#include "base/semver/semver.h"

#include <gtest/gtest.h>

namespace kestro::semver {
namespace {

// Takes the value without checking for an error, so it is only for texts that must parse.
Version v(const char* text) { return Version::parse(text).value(); }

TEST(SemverParse, ReadsEveryPartAndWritesItBack) {
  const Version plain = v("0.3.26");
  EXPECT_EQ(plain.major, 0u);
  EXPECT_EQ(plain.minor, 3u);
  EXPECT_EQ(plain.patch, 26u);
  EXPECT_TRUE(plain.pre_release.empty());
  EXPECT_TRUE(plain.build.empty());

  const Version full = v("1.2.3-rc.1-x.0+build.007.sha-1f");
  // Only dots separate identifiers, so the hyphen in 1-x stays inside it. The build identifier 007
  // keeps its zeros, while a pre-release number with a leading zero is refused (1.2.3-01 below).
  EXPECT_EQ(full.pre_release, (std::vector<std::string>{"rc", "1-x", "0"}));
  EXPECT_EQ(full.build, (std::vector<std::string>{"build", "007", "sha-1f"}));

  // The large major is 2^64 - 1, the last that fits; one more is out of range below. 0A may start
  // with a zero because it is not purely digits.
  for (const char* text : {"0.0.0", "1.2.3-alpha", "1.2.3+meta", "1.0.0-0A.is.legal",
                           "18446744073709551615.0.0", "1.0.0-x-y-z.--", "1.0.0+-"}) {
    EXPECT_EQ(v(text).to_string(), text);
  }
}

TEST(SemverParse, RefusesWhatTheGrammarDoesNot) {
  struct Case {
    const char* text;
    const char* fault;
  };
  const Case cases[] = {
      {"", "expected MAJOR.MINOR.PATCH"},
      {"1.2", "expected MAJOR.MINOR.PATCH"},
      {"1.2.3.4", "expected MAJOR.MINOR.PATCH"},
      {"v1.2.3", "non-digit in major version"},
      {" 1.2.3", "non-digit in major version"},
      {"1.2.3 ", "non-digit in patch version"},
      {"01.2.3", "leading zero in major version"},
      {"1.02.3", "leading zero in minor version"},
      {"1.2.03", "leading zero in patch version"},
      {"1..3", "empty minor version"},
      {"18446744073709551616.0.0", "major version out of range"},
      {"1.2.3-", "empty identifier in pre-release"},
      {"1.2.3-a..b", "empty identifier in pre-release"},
      {"1.2.3-01", "leading zero in pre-release identifier"},
      {"1.2.3-a_b", "invalid character in pre-release"},
      {"1.2.3+", "empty identifier in build metadata"},
      {"1.2.3+a+b", "invalid character in build metadata"},
      {"1.2.3+\xC3\xA9", "invalid character in build metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Version::parse(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), std::string("invalid semantic version: ") + c.fault);
  }
}

TEST(SemverPrecedence, FollowsTheOrderOfTheSemverText) {
  // Strictly ascending, with no two entries of equal precedence. Numeric identifiers compare by
  // value (2 before 11) and rank below alphabetic ones; the long run of nines exceeds 64 bits and
  // must still sort as a number.
  const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                         "1.0.1",        "1.1.0",         "2.0.0-0",          "2.0.0-1",
                         "2.0.0-10",     "2.0.0-99999999999999999999999",      "2.0.0-a",
                         "2.0.0",        "10.0.0"};
  const std::size_t n = std::size(chain);
  for (std::size_t i = 0; i < n; ++i) {
    // Comparing each entry with every other, in both directions and with itself, makes the index
    // order the expected answer. A new entry must therefore go in at its exact rank.
    for (std::size_t j = 0; j < n; ++j) {
      EXPECT_EQ(v(chain[i]) <=> v(chain[j]), i <=> j) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(SemverPrecedence, IgnoresBuildMetadata) {
  // Equality follows precedence, so two versions can be equal and still print differently.
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_EQ(v("1.0.0-rc.1+x"), v("1.0.0-rc.1"));
  EXPECT_NE(v("1.0.0-rc.1"), v("1.0.0"));
  EXPECT_LT(v("1.0.0+zzz"), v("1.0.1+aaa"));
}

}  // namespace
}  // namespace kestro::semver
