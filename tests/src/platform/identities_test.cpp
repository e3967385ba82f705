/*
 * Tests the rules around an account's sign-in identities: which e-mail addresses and provider
 * pages are accepted, who may own a callback, and how the auth service's user record becomes a
 * status. The first three are plain functions fed with literal values. The rest run against a fake
 * platform: the fixture signs a user in and keeps the access token and the user's id, and a status
 * request passes both, so the answer can be tied to the expected account. Planted replies replace
 * the next matching request to produce odd records and failures.
 */
#include "src/platform/identities.h"

#include <gtest/gtest.h>

#include <string>

#include "src/account/errors.h"
#include "tests/src/account/platform_fixture.h"

namespace kestro::platform::testing {
namespace {

using test_support::Reply;

TEST(ValidEmail, FollowsTheFewLocalRules) {
  // 308 letters plus the 12 characters of @example.com make 320, the longest length accepted here;
  // one more character is refused.
  const std::string at320 = std::string(308, 'a') + "@example.com";
  struct Case {
    std::string text;
    bool valid;
  };
  // White space is refused beyond ASCII too: U+2003 is an em space and U+0085 a next-line control.
  // The domain needs no dot, so a@b passes.
  const Case cases[] = {
      {"a@b", true},          {"ada@localhost", true}, {at320, true},       {at320 + "m", false},
      {"ada @example.com", false}, {"ada\t@example.com", false}, {"ada\u2003@x", false}, {"ada\u0085@x", false},
      {"ada.example.com", false}, {"@example.com", false}, {"ada@", false},  {"a@b@c", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_email(c.text), c.valid) << c.text;
}

TEST(ProviderUrl, OnlyTheProvidersOwnHttpsSignInAddress) {
  struct Case {
    const char* url;
    const char* provider;
    std::string expected;  // "ok" or the error
  };
  // The host must be the named provider's own, so a longer host that begins with it fails, as does
  // another provider's page. A foreign port, user info or a fragment is refused even on the right
  // host, and an unknown provider has its own error.
  const Case cases[] = {
      {"https://accounts.google.com/o/oauth2/v2/auth?client_id=x", "google", "ok"},
      {"https://appleid.apple.com/auth/authorize?x=1", "apple", "ok"},
      {"https://login.microsoftonline.com/common/oauth2/v2.0/authorize", "azure", "ok"},
      {"http://accounts.google.com/o/oauth2/v2/auth", "google", std::string(kInvalidAuthResponse)},
      {"https://accounts.google.com.evil.example/auth", "google", std::string(kInvalidAuthResponse)},
      {"https://appleid.apple.com/auth", "google", std::string(kInvalidAuthResponse)},
      {"https://accounts.google.com:8443/auth", "google", std::string(kInvalidAuthResponse)},
      {"https://me@accounts.google.com/auth", "google", std::string(kInvalidAuthResponse)},
      {"https://accounts.google.com/auth#x", "google", std::string(kInvalidAuthResponse)},
      {"not a url", "google", std::string(kInvalidAuthResponse)},
      {"https://github.com/login/oauth/authorize", "github", std::string(kInvalidAuthProvider)},
  };
  for (const Case& c : cases) {
    auto checked = provider_url(c.url, c.provider);
    EXPECT_EQ(checked.ok() ? std::string("ok") : checked.error(), c.expected) << c.url;
  }
}

TEST(CallbackOwner, MustBeTheExpectedAccountWhenThereIsOne) {
  const auto owner = *codec::Uuid::parse("0b6c41a6-7a7d-4f39-9d11-2a0f5bb1c0de");
  // With no expected owner even an unreadable id passes. With one, the case of the letters makes
  // no difference, and an unreadable id counts as a changed account.
  EXPECT_TRUE(validate_callback_owner(std::nullopt, "not a uuid").ok());
  EXPECT_TRUE(validate_callback_owner(owner, "0B6C41A6-7A7D-4F39-9D11-2A0F5BB1C0DE").ok());
  EXPECT_EQ(validate_callback_owner(owner, "f1e2d3c4-b5a6-4978-8a9b-0c1d2e3f4a5b").error(), kAccountChanged);
  EXPECT_EQ(validate_callback_owner(owner, "not a uuid").error(), kAccountChanged);
}

class Identities : public PlatformFixture {
 protected:
  // The order matters: the access token belongs to the session that sign_in sets up.
  void SetUp() override {
    user = platform.add_user("ada@example.com");
    sign_in(user);
    token = *run(access_token(store, config));
    owner = *codec::Uuid::parse(user.id);
  }
  Result<IdentityStatus> identity_status() { return run(status(store->client(), config, token, owner)); }

  test_support::FakeAccountPlatform::User user;
  std::string token;
  codec::Uuid owner;
};

TEST_F(Identities, StatusListsTheProvidersOnceInOrderAndAPendingAddress) {
  auto plain = identity_status();
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(json::to_compact(*plain), R"({"email":"ada@example.com","pending_email":null,"providers":[]})");
  const auto sent = platform.requests_to("/auth/v1/user").back();
  EXPECT_EQ(sent.header("authorization").value_or(""), "Bearer " + token);
  EXPECT_EQ(sent.header("apikey").value_or(""), platform.publishable_key());

  // Repeated providers collapse and the list is sorted: google, apple, google becomes apple,
  // google. An empty new_email means that no change is pending, hence null.
  platform.fail_next("GET", "/auth/v1/user",
                     Reply::json(200, R"({"id":")" + user.id + R"(","email":"ada@example.com","new_email":"",)"
                                      R"("identities":[{"provider":"google","id":"1"},{"provider":"apple"},)"
                                      R"({"provider":"google"}]})"));
  EXPECT_EQ(json::to_compact(*identity_status()),
            R"({"email":"ada@example.com","pending_email":null,"providers":["apple","google"]})");
  platform.fail_next("GET", "/auth/v1/user",
                     Reply::json(200, R"({"id":")" + user.id + R"(","new_email":"new@example.com"})"));
  EXPECT_EQ(json::to_compact(*identity_status()),
            R"({"email":null,"pending_email":"new@example.com","providers":[]})");
}

TEST_F(Identities, FailuresOfTheUserRequestGiveTheirCodes) {
  struct Case {
    const char* what;
    Reply reply;
    std::string_view error;
  };
  // The identity without a provider comes with the same foreign id as the "another account" case,
  // yet it reports a bad response: a malformed record is refused as such before its owner matters.
  const Case cases[] = {
      {"401 is not a renewal", Reply::json(401, R"({"error":{"code":"AUTH_REQUIRED"}})"), kAuthFailed},
      {"rate limited", Reply::json(429, "{}"), kRateLimited},
      {"unavailable", Reply::json(502, "{}"), kAuthUnavailable},
      {"no id", Reply::json(200, R"({"email":"ada@example.com"})"), kInvalidAuthResponse},
      {"identity without provider", Reply::json(200, R"({"id":"0b6c41a6-7a7d-4f39-9d11-2a0f5bb1c0de","identities":[{}]})"),
       kInvalidAuthResponse},
      {"another account", Reply::json(200, R"({"id":"0b6c41a6-7a7d-4f39-9d11-2a0f5bb1c0de"})"), kAccountChanged},
      {"not JSON", Reply::json(200, "<html>"), kInvalidPlatformResponse},
  };
  for (const Case& c : cases) {
    platform.fail_next("GET", "/auth/v1/user", c.reply);
    auto failed = identity_status();
    ASSERT_FALSE(failed.ok()) << c.what;
    EXPECT_EQ(failed.error(), c.error) << c.what;
  }
}

TEST_F(Identities, AnOwnerTransportBelongsToTheNamedAccount) {
  auto mine = run(owner_transport(store, owner));
  ASSERT_TRUE(mine.ok()) << mine.error();
  // The store is the same as above; only the id differs from the signed-in user's, and that is
  // enough to be refused a transport.
  auto other = run(owner_transport(store, *codec::Uuid::parse("f1e2d3c4-b5a6-4978-8a9b-0c1d2e3f4a5b")));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), kAccountChanged);
}

}  // namespace
}  // namespace kestro::platform::testing
