#include "src/platform/identity_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/platform/errors.h"
#include "src/platform/identities.h"
#include "tests/src/platform/platform_fixture.h"
#include "tests/src/platform/sign_out_fakes.h"
#include "tests/support/temp_folder.h"

namespace kestro::platform::testing {
namespace {

using test_support::FakeAccountPlatform;
using test_support::RecordedRequest;
using test_support::Reply;

constexpr const char* kUserRoute = "/auth/v1/user";
constexpr const char* kVerifyRoute = "/auth/v1/verify";

class IdentityCommands : public PlatformFixture {
 protected:
  IdentityCommands() {
    cell->set(store);
    context = context_for(cell, folder.path(), windows);
  }

  // Signed in as a new user with a token in memory; the user's id as the commands take it.
  codec::Uuid signed_in(const std::string& email) {
    user = platform.add_user(email);
    sign_in(user);
    EXPECT_TRUE(run(account_session(context)).ok());
    return *codec::Uuid::parse(user.id);
  }
  // A token reply of a fresh session of `whom`, as the auth service answers a verification.
  std::string session_reply(const FakeAccountPlatform::User& whom) {
    json::Value reply{{"access_token", platform.issue_access_token(whom)},
                      {"token_type", "bearer"},
                      {"expires_in", 3600},
                      {"refresh_token", platform.issue_refresh_token(whom)},
                      {"user", {{"id", whom.id}, {"email", whom.email}}}};
    return json::write_compact(reply);
  }
  std::size_t profile_events() const {
    std::size_t count = 0;
    for (const auto& [event, payload] : windows->sent()) {
      if (event == "account-profile-changed" && payload.is_null()) ++count;
    }
    return count;
  }

  test_support::TempFolder folder;
  std::shared_ptr<PlatformStoreCell> cell = std::make_shared<PlatformStoreCell>();
  std::shared_ptr<EventWindows> windows = std::make_shared<EventWindows>();
  PlatformContext context;
  FakeAccountPlatform::User user;
};

TEST_F(IdentityCommands, TheStatusIsTheOwnersAndNoOtherAccountsIsRead) {
  EXPECT_EQ(run(account_identity_status(context, codec::Uuid::v4())).error(), kAuthRequired);
  const codec::Uuid owner = signed_in("ada@example.com");
  auto status = run(account_identity_status(context, owner));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->dump(), R"({"email":"ada@example.com","pending_email":null,"providers":[]})");

  const std::size_t reads = platform.requests_to(kUserRoute).size();
  EXPECT_EQ(run(account_identity_status(context, codec::Uuid::v4())).error(), kAccountChanged);
  EXPECT_EQ(platform.requests_to(kUserRoute).size(), reads) << "the user record is not read for another owner";
}

TEST_F(IdentityCommands, AnE_mailChangeAsksTheAuthServiceAndRepliesThePendingAddress) {
  const codec::Uuid owner = signed_in("ada@example.com");
  auto status = run(account_change_email(context, owner, "  new@example.com\t"));
  ASSERT_TRUE(status.ok()) << status.error();
  const auto puts = platform.requests_to(kUserRoute);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].body, R"({"email":"new@example.com"})");
  EXPECT_TRUE(puts[0].header("authorization")->starts_with("Bearer "));
  EXPECT_EQ((*status)["email"], "ada@example.com");
  EXPECT_EQ((*status)["pending_email"], "new@example.com");
  EXPECT_EQ(run(account_change_email(context, codec::Uuid::v4(), "x@example.com")).error(), kAccountChanged);
}

// Refused inputs never wait for a lock and never reach the network: both locks are held here.
TEST_F(IdentityCommands, BadInputsAreRefusedBeforeAnyLockOrRequest) {
  const codec::Uuid owner = signed_in("ada@example.com");
  auto changing = store->account_lock().try_lock();
  auto exclusive = store->account_work().try_write();
  ASSERT_TRUE(changing && exclusive);
  const std::size_t requests = platform.requests().size();

  const std::string at_320 = std::string(64, 'a') + "@" + std::string(255, 'b');
  ASSERT_EQ(at_320.size(), 320u);
  const std::string bad_addresses[] = {"a b@example.com", "a\t@example.com", "example.com", "@example.com",
                                       "ada@", "a@b@example.com", at_320 + "c"};
  for (const std::string& address : bad_addresses) {
    EXPECT_EQ(run(account_change_email(context, owner, address)).error(), kInvalidEmail) << address;
    EXPECT_EQ(run(account_confirm_email(context, owner, address, "123456")).error(), kAuthFailed) << address;
  }
  for (const char* code : {"12345", "1234567", "12a456", "", "１２３４５６"}) {
    EXPECT_EQ(run(account_confirm_email(context, owner, "ada@example.com", code)).error(), kAuthFailed) << code;
  }
  for (const char* locale : {"EN", "en-US", "pt_BR", "xx", ""}) {
    EXPECT_EQ(run(account_update_email_locale(context, owner, locale)).error(), kInvalidProfile) << locale;
  }
  EXPECT_EQ(platform.requests().size(), requests);
  EXPECT_TRUE(valid_email(at_320)) << "the longest accepted address is not among the refused";
}

TEST_F(IdentityCommands, ConfirmingNeedsAPendingChangeForEitherAddress) {
  const codec::Uuid owner = signed_in("ada@example.com");
  EXPECT_EQ(run(account_confirm_email(context, owner, "ada@example.com", "123456")).error(), kEmailChangeNotPending);
  ASSERT_TRUE(run(account_change_email(context, owner, "new@example.com")).ok());
  EXPECT_EQ(run(account_confirm_email(context, owner, "other@example.com", "123456")).error(), kEmailChangeNotPending);
  EXPECT_TRUE(platform.requests_to(kVerifyRoute).empty());
  EXPECT_EQ(profile_events(), 0u);

  // The old address with a code in spaces: accepted and sent.
  platform.fail_next("POST", kVerifyRoute, Reply::json(200, "{}"));
  auto status = run(account_confirm_email(context, owner, " ada@example.com ", " 654321 "));
  ASSERT_TRUE(status.ok()) << status.error();
  const auto verified = platform.requests_to(kVerifyRoute);
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(json::parse(verified[0].body).value_or(nullptr),
            (json::Value{{"email", "ada@example.com"}, {"token", "654321"}, {"type", "email_change"}}));
  EXPECT_TRUE(verified[0].header("authorization")->starts_with("Bearer "));
  EXPECT_EQ(profile_events(), 1u);
}

TEST_F(IdentityCommands, ANewSessionFromTheConfirmationIsStoredAndMadeCurrent) {
  const codec::Uuid owner = signed_in("ada@example.com");
  ASSERT_TRUE(run(account_change_email(context, owner, "new@example.com")).ok());
  const std::string reply = session_reply(user);
  const std::string refresh = json::parse(reply)->at("refresh_token").get<std::string>();
  const std::string access = json::parse(reply)->at("access_token").get<std::string>();
  platform.fail_next("POST", kVerifyRoute, Reply::json(200, reply));
  auto status = run(account_confirm_email(context, owner, "new@example.com", "123456"));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(stored(kRefreshTokenRecord), refresh);
  EXPECT_EQ(store->session().blocking_lock()->value().access_token, access);
  EXPECT_EQ(platform.requests_to(kUserRoute).back().header("authorization"), "Bearer " + access)
      << "the status is read with the new session's token";
  EXPECT_EQ(profile_events(), 1u);
}

TEST_F(IdentityCommands, AfterAVerifiedChangeTheWindowsHearOfItEvenWhenTheStatusCannotBeRead) {
  const codec::Uuid owner = signed_in("ada@example.com");
  ASSERT_TRUE(run(account_change_email(context, owner, "new@example.com")).ok());

  // A session of another account: refused, but the address did change.
  const auto stranger = platform.add_user("eve@example.com");
  platform.fail_next("POST", kVerifyRoute, Reply::json(200, session_reply(stranger)));
  EXPECT_EQ(run(account_confirm_email(context, owner, "new@example.com", "123456")).error(), kAccountChanged);
  EXPECT_EQ(profile_events(), 1u);
  EXPECT_NE(stored(kLocalHistoryOwnerRecord), stranger.id) << "the other account's session is not stored";

  // The status read after the verification fails.
  platform.fail_next("POST", kVerifyRoute, Reply::json(200, "{}"));
  platform.set_request_hook([this](const RecordedRequest& request) {
    if (request.path == kVerifyRoute) platform.fail_next("GET", kUserRoute, Reply::json(503, "{}"));
  });
  EXPECT_EQ(run(account_confirm_email(context, owner, "new@example.com", "123456")).error(), kAuthUnavailable);
  platform.set_request_hook(nullptr);
  EXPECT_EQ(profile_events(), 2u);

  // A refused verification changes nothing and tells nobody.
  platform.fail_next("POST", kVerifyRoute, Reply::json(403, R"({"error_code":"otp_expired"})"));
  EXPECT_EQ(run(account_confirm_email(context, owner, "new@example.com", "123456")).error(), kAuthFailed);
  EXPECT_EQ(profile_events(), 2u);

  // Everything worked but the event: the reply says so.
  windows->refuse = true;
  platform.fail_next("POST", kVerifyRoute, Reply::json(200, "{}"));
  EXPECT_EQ(run(account_confirm_email(context, owner, "new@example.com", "123456")).error(), kAccountEventFailed);
}

TEST_F(IdentityCommands, TheE_mailLanguageGoesToThePlatformAndItsReplyBackUnchanged) {
  const codec::Uuid owner = signed_in("ada@example.com");
  std::vector<std::string> bodies;
  platform.on_platform("POST", "me/email-locale", [&bodies](const RecordedRequest& request, const FakeAccountPlatform::User&) {
    bodies.push_back(request.body);
    return Reply::json(200, R"({"emailLocale":"ja","updated":true})");
  });
  auto reply = run(account_update_email_locale(context, owner, "ja"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"emailLocale":"ja","updated":true})");
  EXPECT_EQ(bodies, std::vector<std::string>{R"({"locale":"ja"})"});
  EXPECT_EQ(run(account_update_email_locale(context, codec::Uuid::v4(), "de")).error(), kAccountChanged);
  EXPECT_EQ(bodies.size(), 1u);
}

}  // namespace
}  // namespace kestro::platform::testing
