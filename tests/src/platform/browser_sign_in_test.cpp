/*
 * Pins the PKCE values and the provider names that browser sign-in relies on, through one fixed
 * example, a run of random pairs, and lists of accepted and refused names.
 */
#include "src/platform/browser_sign_in.h"

#include <gtest/gtest.h>

#include <set>

namespace kestro::platform {
namespace {

TEST(Pkce, MatchesTheExampleOfRfc7636) {
  // RFC 7636 Appendix B: the verifier's 32 octets and the S256 challenge they give.
  const std::array<std::uint8_t, 32> octets = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                               125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                               191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  const PkcePair pair = pkce_pair_from(octets);
  EXPECT_EQ(pair.verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(pair.challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshPairsAreRandomAndOfTheRightForm) {
  std::set<std::string> verifiers;
  for (int i = 0; i < 8; ++i) {
    auto pair = pkce_pair();
    ASSERT_TRUE(pair.ok()) << pair.error();
    // 32 octets are 256 bits; at six bits a character, base64url needs 43 characters once padding
    // is dropped. The challenge encodes a SHA-256 digest, also 32 octets, so it has the same
    // length.
    EXPECT_EQ(pair->verifier.size(), 43u);
    EXPECT_EQ(pair->challenge.size(), 43u);
    EXPECT_EQ(pair->verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    verifiers.insert(pair->verifier);
  }
  EXPECT_EQ(verifiers.size(), 8u);
}

TEST(OAuthProviders, AreExactlyTheThreeLowerCaseNames) {
  for (const char* accepted : {"apple", "azure", "google"}) EXPECT_TRUE(is_oauth_provider(accepted)) << accepted;
  // Matching is exact: a capital or a trailing space is enough to refuse a name.
  for (const char* refused : {"Google", "github", "", "google ", "microsoft"}) {
    EXPECT_FALSE(is_oauth_provider(refused)) << refused;
  }
}

}  // namespace
}  // namespace kestro::platform
