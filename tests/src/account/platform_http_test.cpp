/*
 * Runs authenticated platform requests against the fake server and checks their headers, the
 * mapping of failed replies to codes, the size cap, token renewal, time-outs and the limits on
 * paths. Signing in only writes a refresh token to the credential store, so the first transport a
 * test makes has to trade it for an access token; that is the first refresh in the counts below.
 * Replies are prepared on the fake, either for one request or as a lasting route, before the
 * coroutine is run to its end. Request counts add up over a whole test.
 */
#include "src/account/platform_http.h"

#include <gtest/gtest.h>

#include <string>

#include "src/account/errors.h"
#include "src/deployment/deployment.h"
#include "src/names/version.h"
#include "tests/src/account/platform_fixture.h"

namespace kestro::platform::testing {
namespace {

using test_support::FakeAccountPlatform;
using test_support::Part;
using test_support::RecordedRequest;
using test_support::Reply;
using namespace std::chrono_literals;

class Transport : public PlatformFixture {
 protected:
  void SetUp() override {
    user = platform.add_user("ada@example.com");
    sign_in(user);
  }
  // The first call in a test uses the stored refresh token; later calls take the access token from
  // the store's session, so they add no refresh while that session lasts.
  PlatformTransport made() {
    auto result = run(transport(store));
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
    return std::move(result).value();
  }
  // Makes a new transport for each call, so the request starts with the session's current token,
  // not with one held since earlier. The path is relative to the platform's API base.
  Result<json::Value> get(const std::string& path) {
    return run(json_request(made(), "GET", path, std::nullopt));
  }
  std::size_t me_requests() const { return platform.requests_to("/functions/v1/platform/v1/me").size(); }

  FakeAccountPlatform::User user;
};

TEST_F(Transport, EveryRequestCarriesTheSixHeadersInOrder) {
  auto reply = run(json_request(made(), "POST", "me/installation", json::Value{{"b", 1}, {"a", 2}}));
  ASSERT_TRUE(reply.ok()) << reply.error();
  const auto requests = platform.requests_to("/functions/v1/platform/v1/me/installation");
  ASSERT_EQ(requests.size(), 1u);
  // Leaves out the headers that the HTTP client adds by itself and keeps the order of the rest, so
  // one comparison finds a missing, repeated or misplaced header.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [name, value] : requests[0].headers) {
    if (name.starts_with("X-Kestro") || name == "apikey" || name == "x-region" || name == "Authorization") {
      ours.emplace_back(name, value);
    }
  }
  const std::string token = made().access_token;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"X-Kestro-API-Version", "1"},
      {"X-Kestro-App-Version", std::string(names::kVersion)},
      {"X-Kestro-Platform", "macos"},
      {"apikey", platform.publishable_key()},
      {"x-region", "us-east-1"},
      {"Authorization", "Bearer " + token}};
  EXPECT_EQ(ours, expected);
  // Keys go out in the order they were inserted, b before a, not sorted.
  EXPECT_EQ(requests[0].body, R"({"b":1,"a":2})");
  EXPECT_EQ(requests[0].header("content-type").value_or(""), "application/json");
}

TEST_F(Transport, FailedRepliesMapToCodes) {
  struct Case {
    const char* what;
    Reply reply;
    std::string expected;
  };
  const std::string code64(64, 'A');
  const std::string code65(65, 'A');
  Reply redirect = Reply::text(302, "");
  redirect.headers.emplace_back("Location", "https://elsewhere.example/");
  // A usable code in the body wins whatever the failing status, even for a 302, and is put in
  // upper case. A code may have 64 characters; one of 65 is dropped as if absent. Without a code
  // the status decides: 500 gives PLATFORM_UNAVAILABLE, while 302, 400, 401 and 403 give
  // PLATFORM_ERROR. A 200 with an empty or broken body is a failure of its own.
  const Case cases[] = {
      {"platform code", Reply::json(503, R"({"error":{"code":"SERVICE_UNAVAILABLE"}})"), "SERVICE_UNAVAILABLE"},
      {"lower-case code", Reply::json(429, R"({"error":{"code":"rate_limited"}})"), "RATE_LIMITED"},
      {"64 characters", Reply::json(400, R"({"error":{"code":")" + code64 + R"("}})"), code64},
      {"65 characters", Reply::json(400, R"({"error":{"code":")" + code65 + R"("}})"), "PLATFORM_ERROR"},
      {"code not a text", Reply::json(500, R"({"error":{"code":5}})"), "PLATFORM_UNAVAILABLE"},
      {"empty 401", Reply::json(401, ""), "PLATFORM_ERROR"},
      {"403", Reply::json(403, "{}"), "PLATFORM_ERROR"},
      {"redirect not followed", redirect, "PLATFORM_ERROR"},
      {"redirect with a code", Reply::json(302, R"({"error":{"code":"MOVED"}})"), "MOVED"},
      {"empty success", Reply::json(200, ""), "INVALID_PLATFORM_RESPONSE"},
      {"success, not JSON", Reply::json(200, "{"), "INVALID_PLATFORM_RESPONSE"},
  };
  for (const Case& c : cases) {
    platform.fail_next("GET", "/functions/v1/platform/v1/me", c.reply);
    auto reply = get("me");
    ASSERT_FALSE(reply.ok()) << c.what;
    EXPECT_EQ(reply.error(), c.expected) << c.what;
  }
  // Eleven rows make eleven transports, but only the first needed a refresh. The empty 401 adds
  // none, because it carries no AUTH_REQUIRED code.
  EXPECT_EQ(refreshes(), 1u) << "only AUTH_REQUIRED renews";
}

TEST_F(Transport, RepliesAreCappedAtSixteenMebibytes) {
  // The quotes count too: kPlatformBodyCap - 2 letters and two quotes are exactly kPlatformBodyCap
  // bytes, the largest body accepted.
  const std::string exact = "\"" + std::string(kPlatformBodyCap - 2, 'x') + "\"";
  platform.fail_next("GET", "/functions/v1/platform/v1/me", Reply::json(200, exact));
  auto whole = get("me");
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->get_ref<const std::string&>().size(), kPlatformBodyCap - 2);

  // A trailing space is valid JSON, so being one byte over the cap is the only reason to refuse
  // this body.
  platform.fail_next("GET", "/functions/v1/platform/v1/me", Reply::json(200, exact + " "));
  auto declared = get("me");
  ASSERT_FALSE(declared.ok());
  EXPECT_EQ(declared.error(), kPlatformResponseTooLarge);

  // A chunked reply declares no length, so the excess shows only while reading, when the second
  // part brings the one byte too many.
  Reply chunked;
  chunked.status = 200;
  chunked.chunked = true;
  chunked.parts = {Part{0ms, exact}, Part{0ms, " "}};
  platform.fail_next("GET", "/functions/v1/platform/v1/me", chunked);
  auto undeclared = get("me");
  ASSERT_FALSE(undeclared.ok());
  EXPECT_EQ(undeclared.error(), kPlatformResponseTooLarge);

  // The cap comes before the mapping of statuses: this 500 would otherwise give
  // PLATFORM_UNAVAILABLE.
  Reply error = Reply::json(500, exact + " ");
  platform.fail_next("GET", "/functions/v1/platform/v1/me", error);
  auto error_body = get("me");
  ASSERT_FALSE(error_body.ok());
  EXPECT_EQ(error_body.error(), kPlatformResponseTooLarge);
}

TEST_F(Transport, ARejectedTokenIsRenewedOnceAndTheRequestRepeatedOnce) {
  // Made before the tokens expire and kept, so that the request below goes out with a token the
  // fake rejects.
  PlatformTransport transport = made();
  platform.expire_access_tokens();
  auto reply = run(json_request(transport, "GET", "me", std::nullopt));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ((*reply)["profile"]["user_id"], user.id);
  // The rejected request and its repeat make two; the refresh behind made() and the renewal make
  // two as well.
  EXPECT_EQ(me_requests(), 2u);
  EXPECT_EQ(refreshes(), 2u);
  const auto sent = platform.requests_to("/functions/v1/platform/v1/me");
  EXPECT_NE(sent[0].header("authorization"), sent[1].header("authorization"));

  // Rejected again after the renewal: that is the answer, with no third attempt.
  platform.on_platform("GET", "me", [](const RecordedRequest&, const FakeAccountPlatform::User&) {
    return Reply::json(401, R"({"error":{"code":"AUTH_REQUIRED"}})");
  });
  auto refused = run(json_request(made(), "GET", "me", std::nullopt));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kAuthRequired);
  // Two requests from the first half, then one attempt and one repeat.
  EXPECT_EQ(me_requests(), 4u);
}

TEST_F(Transport, ARenewedTokenOfAnotherAccountIsNotUsed) {
  PlatformTransport transport = made();
  // Another account has signed in meanwhile.
  auto other = platform.add_user("bob@example.com");
  // The session may be touched only on the store's sequence. It exists because made() ran first;
  // signing in alone would leave nothing to dereference. Changing it in place leaves the session
  // generation as it was, so only the account differs from the one the transport was made for.
  ASSERT_TRUE(on_sequence([&] {
                std::optional<Session>& session = store->session_on_sequence();
                session->access_token = platform.issue_access_token(other);
                session->user = AccountUser{other.id, other.email};
              }).ok());
  platform.fail_next("GET", "/functions/v1/platform/v1/me", Reply::json(401, R"({"error":{"code":"AUTH_REQUIRED"}})"));
  auto reply = run(json_request(transport, "GET", "me", std::nullopt));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), kAccountChanged);
  // The request is not repeated, since a repeat would run under the other account's token.
  EXPECT_EQ(me_requests(), 1u);

  PlatformTransport stale = transport;
  auto renewed = run(renew(&stale));
  ASSERT_FALSE(renewed.ok());
  EXPECT_EQ(renewed.error(), kAccountChanged);
  // A raised generation marks the transport's session as ended. This is checked ahead of the
  // account: the session still belongs to the other user, yet the error is now kAuthRequired and
  // no longer kAccountChanged.
  store->session_generation()->fetch_add(1);
  auto after_sign_out = run(renew(&stale));
  ASSERT_FALSE(after_sign_out.ok());
  EXPECT_EQ(after_sign_out.error(), kAuthRequired);
}

TEST_F(Transport, AReplyThatOutlastsTheTimeOutIsANetworkFailure) {
  // Routes of their own rather than the next replies of "me": a request that a loaded machine
  // gives up before it reached the server must not leave its stalled reply for the next one.
  Reply stalled = Reply::json(200, "{}");
  stalled.head_delay = 600s;  // cut short when the server stops
  platform.on_platform("GET", "stalled", [stalled](const RecordedRequest&, const FakeAccountPlatform::User&) {
    return stalled;
  });
  // The head and half of the JSON come at once, the rest after ten minutes, so only reading the
  // body can run out of time.
  Reply slow_body;
  slow_body.status = 200;
  slow_body.parts = {Part{0ms, "{\"a\":"}, Part{600s, "1}"}};
  platform.on_platform("GET", "slow-body", [slow_body](const RecordedRequest&, const FakeAccountPlatform::User&) {
    return slow_body;
  });

  auto reply = run(json_within(made(), "GET", "stalled", std::nullopt, 300ms));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), kNetworkUnavailable);

  // The head of this reply has to come within the time-out, which leaves a loaded machine time to
  // send it; the rest of the body never comes.
  auto sent = run(send_with(made(), "GET", "slow-body", std::nullopt, 2s));
  ASSERT_TRUE(sent.ok()) << sent.error();
  // No limit is passed here, yet the read has to fail by itself well before the 600 s are over, as
  // run() waits 120 s at most.
  auto body = run(read_body(std::move(sent).value()));
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), kNetworkUnavailable);
}

TEST_F(Transport, PathsStayOnThePlatform) {
  PlatformTransport transport = made();
  for (const char* path : {"https://elsewhere.example/me", "//elsewhere.example/me"}) {
    // Called directly, not through run(): the refusal comes while the request is being built,
    // before the token could be sent to another host.
    auto request = transport.request_with("GET", path, std::nullopt, transport.access_token);
    ASSERT_FALSE(request.ok()) << path;
    EXPECT_EQ(request.error(), kInvalidPlatformPath);
  }
}

TEST_F(Transport, WithoutASignedInAccountNoTransportIsMade) {
  // Both places are emptied, because either would do for a transport: a stored refresh token can
  // be traded for a new session, and a session already holds an access token.
  ASSERT_TRUE(clear_auth_credentials(credentials()).ok());
  ASSERT_TRUE(on_sequence([&] { store->replace_session_on_sequence(std::nullopt); }).ok());
  auto refused = run(transport(store));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kAuthRequired);
}

// The fake's routes for paths with an id in them: a "*" segment stands for any one segment, and a
// route of its own path comes first.
TEST_F(Transport, TheFakesPatternRoutesMatchOneSegmentPerStar) {
  // The reply names the route that gave it and repeats the path, so the loop below can tell which
  // handler answered.
  auto answer = [](std::string which) {
    return [which](const RecordedRequest& request, const FakeAccountPlatform::User&) {
      return Reply::json(200, json::write_compact(json::Value{{"route", which}, {"path", request.path}}));
    };
  };
  // Registered before the exact route, so taking the first match in order of registration would
  // wrongly send "things/fixed/detail" here.
  platform.on_platform_pattern("GET", "things/*/detail", answer("pattern"));
  platform.on_platform("GET", "things/fixed/detail", answer("exact"));
  struct Case {
    const char* path;
    const char* route;  // nullptr: not found
  };
  // "things/a1/b2/detail" has two segments where the star takes one, and "things/a1" lacks the
  // last segment, so neither is found.
  for (const Case& c : {Case{"things/a1/detail", "pattern"}, Case{"things/fixed/detail", "exact"},
                        Case{"things/a1", nullptr}, Case{"things/a1/detail/more", nullptr},
                        Case{"things/a1/b2/detail", nullptr}, Case{"other/a1/detail", nullptr}}) {
    auto reply = get(c.path);
    if (c.route == nullptr) {
      EXPECT_FALSE(reply.ok()) << c.path;
      continue;
    }
    ASSERT_TRUE(reply.ok()) << c.path << ": " << reply.error();
    EXPECT_EQ(reply->at("route"), c.route) << c.path;
    EXPECT_EQ(reply->at("path"), std::string("/functions/v1/platform/v1/") + c.path);
  }
}

}  // namespace
}  // namespace kestro::platform::testing
