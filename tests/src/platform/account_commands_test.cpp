#include "src/platform/account_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "src/platform/errors.h"
#include "tests/src/platform/platform_fixture.h"
#include "tests/support/temp_folder.h"

namespace kestro::platform::testing {
namespace {

using test_support::FakeAccountPlatform;
using test_support::read_text;
using test_support::Reply;
using test_support::write_text;

class AccountCommands : public PlatformFixture {
 protected:
  AccountCommands() {
    cell->set(store);
    context = PlatformContext{cell, folder.path()};
  }
  std::filesystem::path file(const char* name) const { return folder.path() / name; }
  std::size_t me_requests() const { return platform.requests_to("/functions/v1/platform/v1/me").size(); }
  std::size_t installation_requests() const {
    return platform.requests_to("/functions/v1/platform/v1/me/installation").size();
  }

  test_support::TempFolder folder;
  std::shared_ptr<PlatformStoreCell> cell = std::make_shared<PlatformStoreCell>();
  PlatformContext context;
};

TEST_F(AccountCommands, SignedOutThereIsNoSessionOwnerOrCachedAccount) {
  write_text(file(kAccountCacheFile), R"({"profile":{"user_id":"0b6c41a6-7a7d-4f39-9d11-2a0f5bb1c0de"}})");
  auto session = run(account_session(context));
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), kAuthRequired);
  EXPECT_EQ(run(account_local_history_owner(context)).value_or("<failed>"), json::Value(nullptr));
  EXPECT_EQ(run(account_cached(context)).value_or("<failed>"), json::Value(nullptr));
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(AccountCommands, TheSignedInAccountIsShownFromThePlatformAndFromTheCache) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  EXPECT_EQ(run(account_session(context)).value_or("<failed>"), user.id);
  EXPECT_EQ(run(account_local_history_owner(context)).value_or("<failed>"), json::Value(user.id));
  EXPECT_EQ(run(account_cached(context)).value_or("<failed>"), json::Value(nullptr)) << "nothing cached yet";

  auto me = run(account_me(context));
  ASSERT_TRUE(me.ok()) << me.error();
  EXPECT_EQ((*me)["profile"]["user_id"], user.id);
  EXPECT_TRUE((*me)["login_provider"].is_null());
  EXPECT_EQ(read_text(file(kAccountCacheFile)), json::write_compact(*me));
  EXPECT_EQ(run(account_cached(context)).value_or("<failed>"), *me);

  // The cache names the owner in upper case: not the owner's record.
  std::string upper = user.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_text(file(kAccountCacheFile), R"({"profile":{"user_id":")" + upper + R"("}})");
  EXPECT_EQ(run(account_cached(context)).value_or("<failed>"), json::Value(nullptr));
}

TEST_F(AccountCommands, TheProviderOfTheCurrentSignInIsAdded) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  ASSERT_TRUE(run(account_session(context)).ok());
  std::string token;
  {
    auto guard = store->session().blocking_lock();
    token = (*guard)->access_token;
  }
  const std::string session_id = *token_claim(token, "session_id");
  write_text(file(kLoginProviderFile), R"({"session_id":")" + session_id + R"(","provider":"google"})");
  EXPECT_EQ(run(account_me(context)).value_or("<failed>")["login_provider"], "google");
  write_text(file(kLoginProviderFile), R"({"session_id":"another-session","provider":"google"})");
  EXPECT_TRUE(run(account_me(context)).value_or("<failed>")["login_provider"].is_null());
}

TEST_F(AccountCommands, TheStartUpRequestAnswersTheFirstAccountMeOnly) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  platform.fail_next("GET", "/functions/v1/platform/v1/me", Reply::json(503, "{}"));
  store->set_startup_account(async::spawn_joinable(runtime, prewarm_account(store)));
  auto first = run(account_me(context));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), kPlatformUnavailable) << "the prewarmed reply, error included";
  EXPECT_FALSE(std::filesystem::exists(file(kAccountCacheFile)));
  EXPECT_EQ(me_requests(), 1u);
  auto second = run(account_me(context));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(me_requests(), 2u);

  // Discarded when the account changes before the first account_me.
  store->set_startup_account(async::spawn_joinable(runtime, prewarm_account(store)));
  store->discard_startup_account();
  ASSERT_TRUE(run(account_me(context)).ok());
  EXPECT_TRUE(eventually([&] { return me_requests() == 4u; }));
}

TEST_F(AccountCommands, TheInstallationIsReportedUntilThePlatformRecordsIt) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  const std::string installation = "5e0c7f3a-1b2c-4d5e-8f90-0123456789ab";
  write_text(file(kInstallationIdFile), installation + "\n");
  platform.set_installation_recorded(false);
  ASSERT_TRUE(run(account_me(context)).ok());
  ASSERT_TRUE(eventually([&] { return installation_requests() == 1u; }));
  const auto sent = platform.requests_to("/functions/v1/platform/v1/me/installation")[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, R"({"id":")" + installation + R"(","version":")" + std::string(appconfig::kVersion) +
                           R"(","platform":"macos"})");
  // Not recorded: no marker, and the next account_me reports again.
  ASSERT_TRUE(run(record_installation(context)).ok());  // waits for the one in flight (one report at a time)
  EXPECT_FALSE(std::filesystem::exists(file(kInstallationReportedFile)));
  platform.set_installation_recorded(true);
  ASSERT_TRUE(run(account_me(context)).ok());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file(kInstallationReportedFile)); }));
  EXPECT_EQ(read_text(file(kInstallationReportedFile)), "1");
  const std::size_t reported = installation_requests();
  EXPECT_GE(reported, 2u);
  ASSERT_TRUE(run(account_me(context)).ok());
  ASSERT_TRUE(run(record_installation(context)).ok());
  EXPECT_EQ(installation_requests(), reported) << "never again once recorded";
}

}  // namespace
}  // namespace kestro::platform::testing
