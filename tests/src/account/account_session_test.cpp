/*
 * Exercises how access tokens are obtained, renewed and lost, against a fake account platform, a
 * clock moved by hand and a store whose writes can be made to fail. The first two tests call the
 * parsers of refresh rejections and token claims directly. The others add a user, sign in and ask
 * for a token, then compare the result with the stored records, the number of refresh requests
 * and, in some, the reports. Where timing matters, a request hook holds the refresh in flight
 * until a second caller, a sign-in or a sign-out has got far enough.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "base/codec/base64.h"
#include "src/account/errors.h"
#include "src/account/platform_store.h"
#include "src/account/tokens.h"
#include "tests/src/account/platform_fixture.h"

namespace kestro::platform::testing {
namespace {

using test_support::Reply;
using namespace std::chrono_literals;

// A string error_code decides alone: bad_jwt is not final even beside the older invalid_grant
// wording. Without one, or with a number such as 7 in its place, the older form counts, and it
// needs both invalid_grant and a description naming an invalid refresh token, in upper or lower
// case. A body that cannot be parsed is not final, so a garbled reply does not end a session.
TEST(RefreshRejection, OnlyTheFinalCodesAndTheOlderInvalidGrantFormAreFinal) {
  struct Case {
    const char* body;
    bool final;
  };
  const Case cases[] = {
      {R"({"error_code":"refresh_token_already_used"})", true},
      {R"({"error_code":"refresh_token_not_found"})", true},
      {R"({"error_code":"session_expired"})", true},
      {R"({"error_code":"session_not_found"})", true},
      {R"({"error_code":"user_not_found"})", true},
      {R"({"error_code":"user_banned"})", true},
      {R"({"error_code":"bad_jwt","error":"invalid_grant","error_description":"Invalid Refresh Token"})", false},
      {R"({"error":"invalid_grant","error_description":"Invalid Refresh Token: Already Used"})", true},
      {R"({"error":"invalid_grant","error_description":"iNVALID rEFRESH tOKEN"})", true},
      {R"({"error":"invalid_grant","error_description":"Refresh token expired"})", false},
      {R"({"error":"invalid_grant"})", false},
      {R"({"error_code":7,"error":"invalid_grant","error_description":"invalid refresh token"})", true},
      {"not json", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(refresh_rejection_is_final(c.body), c.final) << c.body;
}

// Covers token_claim, which gives string claims only, and same_account, which compares the
// accounts two tokens name.
TEST(TokenClaims, AreReadFromTheUnpaddedPayload) {
  const std::string a = test_support::FakeAccountPlatform::make_token("user-a", "session-1", 1);
  const std::string a2 = test_support::FakeAccountPlatform::make_token("user-a", "session-2", 2);
  const std::string b = test_support::FakeAccountPlatform::make_token("user-b", "session-3", 3);
  EXPECT_EQ(token_claim(a, "sub").value_or("<none>"), "user-a");
  EXPECT_EQ(token_claim(a, "session_id").value_or("<none>"), "session-1");
  EXPECT_FALSE(token_claim(a, "exp").has_value()) << "not a string";
  // A padded payload is not base64url as tokens carry it: no claims at all.
  const std::string padded = "h." + codec::base64_encode(R"({"sub":"user-a"})") + ".s";
  // The payload is 16 bytes, one more than a multiple of three, so its base64 ends in padding.
  // This guards the next check: with a payload of 15 bytes there would be no padding to refuse.
  ASSERT_NE(padded.find('='), std::string::npos);
  EXPECT_FALSE(token_claim(padded, "sub").has_value());
  EXPECT_FALSE(token_claim("no-dots", "sub").has_value());

  // The two tokens differ in their session but share the `sub`, and that is enough to be the same
  // account.
  EXPECT_TRUE(same_account(a, a2).ok());
  EXPECT_TRUE(same_account(padded, "opaque").ok()) << "neither names an account";
  ASSERT_FALSE(same_account(a, b).ok());
  EXPECT_EQ(same_account(a, b).error(), kAccountChanged);
  // One token names an account and the other names none. That counts as a change, unlike the case
  // above where neither does.
  EXPECT_EQ(same_account(a, padded).error(), kAccountChanged);
}

class AccountSession : public PlatformFixture {
 protected:
  // Runs access_token to its end, giving the token or an error code. Each call passes the same
  // store, so a token reused between calls comes from there.
  Result<std::string> token() { return run(access_token(store, config)); }
};

TEST_F(AccountSession, ATokenIsReusedWithMoreThanAMinuteLeftAndRenewedWithAMinute) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  auto first = token();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(token_claim(*first, "sub").value_or("<none>"), user.id);
  // Signing in leaves no access token to reuse, so the first request already costs one refresh.
  // The counts in the tests below start from this.
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_NE(stored(kRefreshTokenRecord), std::nullopt);

  // The token lives 3600 s, so after 3539 s it has 61 s left. One more second leaves exactly 60 s,
  // and that boundary already belongs to renewal.
  clock.advance(3600s - 61s);
  EXPECT_EQ(token().value_or("<failed>"), *first);
  EXPECT_EQ(refreshes(), 1u) << "61 s left: reused";
  clock.advance(1s);
  auto renewed = token();
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(refreshes(), 2u) << "60 s left: renewed";
  // The rotated refresh token replaced the used one.
  const auto sent = platform.requests_to("/auth/v1/token");
  EXPECT_NE(json::parse(sent[0].body)->at("refresh_token"), json::parse(sent[1].body)->at("refresh_token"));
}

TEST_F(AccountSession, ConcurrentCallersWithAnExpiredTokenShareOneRenewal) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  // The refresh is held until the second caller is queued behind the first.
  platform.set_request_hook([this](const test_support::RecordedRequest& request) {
    if (request.path == "/auth/v1/token") {
      // Without this wait the first renewal could finish before the second caller arrives. The
      // second would then simply reuse the new token, and the count of one refresh would prove
      // nothing about sharing.
      EXPECT_TRUE(eventually([this] { return store->renewal_waiters() >= 1; }));
    }
  });
  // Both are started before either is joined; running them one after the other would never put two
  // callers in the queue.
  auto one = async::spawn_joinable(runtime, access_token(store, config));
  auto two = async::spawn_joinable(runtime, access_token(store, config));
  auto a = run(one.join());
  auto b = run(two.join());
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(AccountSession, AFinalRejectionSignsOutLocally) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  platform.fail_next("POST", "/auth/v1/token",
                     Reply::json(400, R"({"code":400,"error_code":"refresh_token_already_used","msg":"x"})"));
  auto rejected = token();
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error(), kAuthRequired);
  // A final rejection removes the owner of the local history along with the refresh token, so no
  // half of the account stays behind.
  EXPECT_FALSE(stored(kRefreshTokenRecord).has_value());
  EXPECT_FALSE(stored(kLocalHistoryOwnerRecord).has_value());
  const auto events = reports->events_for("auth");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, kRefreshTokenRejected);
  EXPECT_EQ(events[0].level, telemetry::Level::error);

  auto again = token();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kAuthRequired);
  // The one refresh counted is the rejected one. With its record gone, the second call fails
  // before it reaches the platform.
  EXPECT_EQ(refreshes(), 1u) << "no further network call";
}

TEST_F(AccountSession, OtherRejectionsKeepTheSessionAndGiveTheirCodes) {
  auto user = platform.add_user("ada@example.com");
  const std::string refresh = sign_in(user);
  struct Case {
    const char* what;
    Reply reply;
    std::string_view error;
  };
  // The code is a final one, but 70 * 1024 = 71680 bytes of padding follow it. In a body this
  // large it does not sign the user out.
  std::string long_final = R"({"error_code":"refresh_token_not_found","pad":")" + std::string(70 * 1024, 'x') + "\"}";
  Reply stalled = Reply::json(200, "{}");
  // Failed statuses map to their own codes, while a 200 whose content does not hold up gives
  // kInvalidAuthResponse. In the last row the user id is a proper UUID, so only the lifetime is at
  // fault: 18446744073709551615 is the largest unsigned 64-bit number and cannot be added to the
  // current time.
  const Case cases[] = {
      {"another error_code", Reply::json(400, R"({"error_code":"bad_json","error":"invalid_grant",)"
                                               R"("error_description":"Invalid Refresh Token"})"),
       kAuthUnavailable},
      {"final code in an oversized body", Reply::json(401, long_final), kAuthUnavailable},
      {"not found", Reply::json(404, "{}"), kAuthFailed},
      {"rate limited", Reply::json(429, "{}"), kRateLimited},
      {"unavailable", Reply::json(503, "{}"), kAuthUnavailable},
      {"not a token reply", Reply::json(200, R"({"access_token":"a","refresh_token":"r","user":{"id":"x"}})"),
       kInvalidAuthResponse},
      {"user id not a UUID",
       Reply::json(200, R"({"access_token":"a","refresh_token":"r","expires_in":10,"user":{"id":"x"}})"),
       kInvalidAuthResponse},
      {"expiry beyond the clock",
       Reply::json(200, R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551615,)"
                        R"("user":{"id":"0b6c41a6-7a7d-4f39-9d11-2a0f5bb1c0de"}})"),
       kInvalidAuthResponse},
  };
  // Each round relies on the one before having left the session alone, so the same refresh token
  // and owner are expected after every failure.
  for (const Case& c : cases) {
    platform.fail_next("POST", "/auth/v1/token", c.reply);
    auto failed = token();
    ASSERT_FALSE(failed.ok()) << c.what;
    EXPECT_EQ(failed.error(), c.error) << c.what;
    EXPECT_EQ(stored(kRefreshTokenRecord).value_or("<none>"), refresh) << c.what;
    EXPECT_EQ(stored(kLocalHistoryOwnerRecord).value_or("<none>"), user.id) << c.what;
  }
  EXPECT_TRUE(reports->events_for("auth").empty());
  // With no failure queued any more, the refresh token kept through all the cases still works.
  EXPECT_TRUE(token().ok()) << "the session is still there";
}

TEST_F(AccountSession, EmailMissingIsAcceptedAndTheMissingLifetimeIsNot) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  const std::string token_a = test_support::FakeAccountPlatform::make_token(user.id, "s", 0);
  // The user object in this reply has an id and no email. The id is the signed-in user's, so the
  // reply belongs to the same account.
  platform.fail_next("POST", "/auth/v1/token",
                     Reply::json(200, R"({"access_token":")" + token_a + R"(","refresh_token":"r2","expires_in":100,)"
                                      R"("user":{"id":")" + user.id + R"("}})"));
  EXPECT_EQ(token().value_or("<failed>"), token_a);
  EXPECT_EQ(stored(kRefreshTokenRecord).value_or("<none>"), "r2");
}

TEST_F(AccountSession, ARefreshTokenTheStoreRefusedIsKeptAndWrittenAgainAfterAMinute) {
  auto user = platform.add_user("ada@example.com");
  const std::string old_refresh = sign_in(user);
  ASSERT_TRUE(token().ok());
  clock.advance(3600s);
  // Only the write of the refresh token fails. The renewal must still hand out its access token,
  // and the failure shows up as a report instead of an error to the caller.
  faults->failing_writes.insert(std::string(kRefreshTokenRecord));
  auto renewed = token();
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  ASSERT_EQ(reports->events_for("auth").size(), 1u);
  EXPECT_EQ(reports->events_for("auth")[0].message, kRefreshTokenNotSaved);
  const auto stale = stored(kRefreshTokenRecord);

  // The store takes writes again from here, so at 59 s only the minute's wait can be holding the
  // second attempt back.
  faults->failing_writes.clear();
  clock.advance(59s);
  EXPECT_EQ(token().value_or("<failed>"), *renewed);
  EXPECT_EQ(stored(kRefreshTokenRecord), stale) << "not written again within the minute";
  clock.advance(1s);
  EXPECT_EQ(token().value_or("<failed>"), *renewed);
  EXPECT_NE(stored(kRefreshTokenRecord), stale) << "written again after a minute";
  EXPECT_EQ(reports->events_for("auth").size(), 1u) << "reported once";
  // These are the first token and the renewal after 3600 s. Writing the record again uses the
  // refresh token already held and costs no request.
  EXPECT_EQ(refreshes(), 2u);
}

TEST_F(AccountSession, APendingSignOutRefusesEveryTokenRequest) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  ASSERT_TRUE(token().ok());
  store->set_sign_out_pending();
  // The token just obtained has its whole lifetime left, yet it is refused, and without a new
  // refresh.
  auto refused = token();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kAuthRequired);
  EXPECT_EQ(refreshes(), 1u);
  auto owner = run(local_history_owner(store));
  // A pending sign-out is not an error for the owner lookup: it succeeds and names nobody.
  ASSERT_TRUE(owner.ok());
  EXPECT_FALSE(owner->has_value());
}

// A sign-in while a renewal of the account before is in flight: the renewal's result must neither
// replace the new account's records nor its session; its caller gets the new session's token.
TEST_F(AccountSession, ARenewalThatEndsAfterASignInKeepsTheNewAccount) {
  auto ada = platform.add_user("ada@example.com");
  sign_in(ada);
  // The hook blocks while the test carries on, so the two run on different threads and the flag
  // has to be atomic.
  std::atomic<bool> replaced{false};
  platform.set_request_hook([&](const test_support::RecordedRequest& request) {
    if (request.path == "/auth/v1/token") {
      EXPECT_TRUE(eventually([&] { return replaced.load(); }));
    }
  });
  auto renewal = async::spawn_joinable(runtime, access_token(store, config));
  // Waiting for the request makes sure the renewal has left with Ada's refresh token. Otherwise it
  // might start only after Bob's sign-in, and there would be no race to test.
  ASSERT_TRUE(eventually([&] { return refreshes() == 1; }));
  // What a sign-in flow does with its grant.
  auto bob = platform.add_user("bob@example.com");
  const std::string bob_refresh = platform.issue_refresh_token(bob);
  TokenResponse grant{platform.issue_access_token(bob), bob_refresh, 3600, AccountUser{bob.id, bob.email}};
  auto signed_in = run(persist_session(store, store->credentials(config), grant));
  ASSERT_TRUE(signed_in.ok()) << signed_in.error();
  // Set only once Bob's session is stored, so the reply for Ada arrives at a store that already
  // belongs to him.
  replaced = true;

  auto result = run(renewal.join());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, grant.access_token);
  EXPECT_EQ(stored(kRefreshTokenRecord).value_or("<none>"), bob_refresh);
  EXPECT_EQ(stored(kLocalHistoryOwnerRecord).value_or("<none>"), bob.id);
  // The hook refers to the local `replaced`, so it is taken off before that goes out of scope.
  platform.set_request_hook(nullptr);
}

// A sign-out while a renewal is in flight: the renewal's result must not bring the account back.
TEST_F(AccountSession, ARenewalThatEndsAfterASignOutStoresNothing) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  std::atomic<bool> signed_out{false};
  platform.set_request_hook([&](const test_support::RecordedRequest& request) {
    if (request.path == "/auth/v1/token") {
      EXPECT_TRUE(eventually([&] { return signed_out.load(); }));
    }
  });
  auto renewal = async::spawn_joinable(runtime, access_token(store, config));
  // The sign-out must begin after the request is out; a renewal started later would be refused at
  // once and never bring back a result to discard.
  ASSERT_TRUE(eventually([&] { return refreshes() == 1; }));
  // What sign-out does first: the marker, the generation, the records.
  ASSERT_TRUE(on_sequence([&] { return store->signed_out_on_sequence().set(); }).ok());
  store->session_generation()->fetch_add(1);
  ASSERT_TRUE(clear_auth_credentials(credentials()).ok());
  // Releases the held reply only after all three steps, so the renewal ends against a store that
  // is already signed out.
  signed_out = true;

  auto result = run(renewal.join());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kAuthRequired);
  EXPECT_FALSE(stored(kRefreshTokenRecord).has_value());
  EXPECT_FALSE(stored(kLocalHistoryOwnerRecord).has_value());
  EXPECT_TRUE(store->sign_out_pending()) << "the sign-out is still under way";
  // The store's session is checked as well as its records, since a late result could bring back
  // either. It is read on the store's sequence.
  EXPECT_FALSE(*on_sequence([&] { return store->session_on_sequence().has_value(); }));
}

}  // namespace
}  // namespace kestro::platform::testing
