/*
 * Runs the account commands against a fake platform, with a temporary folder for their files and a
 * recorder for their events. The commands reach the account store through a cell in the shared
 * context, and the tests then look at three places: the requests the platform received, the files
 * and credentials left behind, and the events emitted. Background work, such as reporting the
 * installation, is awaited by polling because a command can reply before it is done.
 */
#include "src/platform/account_commands.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/account/errors.h"
#include "src/names/names.h"
#include "src/names/version.h"
#include "tests/src/account/platform_fixture.h"
#include "tests/support/temp_folder.h"

namespace kestro::platform::testing {
namespace {

using test_support::FakeAccountPlatform;
using test_support::read_text;
using test_support::Reply;
using test_support::write_text;

// Joins the store from the base fixture with a fresh folder, store cell and event list for each
// test, and bundles them into the context that the commands take.
class AccountCommands : public PlatformFixture {
 protected:
  AccountCommands() {
    cell->set(store);
    // The callback captures the shared pointer and not the fixture, so the event list stays alive
    // as long as any copy of the callback does.
    auto events = emitted;
    context.store = cell;
    context.data_directory = folder.path();
    context.emit = [events](std::string_view event, const json::Value& payload) {
      return events->push(std::string(event), payload);
    };
  }
  // The events the commands emitted; emitting fails while `refuse` is set.
  struct Events {
    std::mutex mutex;
    std::vector<std::pair<std::string, json::Value>> seen;
    bool refuse = false;
    Status push(std::string event, const json::Value& payload) {
      std::lock_guard lock(mutex);
      // The event is recorded before the refusal is decided. A refused event therefore still
      // counts in `seen`, which the test of failures after sign-in relies on.
      seen.emplace_back(std::move(event), payload);
      if (refuse) return Err(std::string("the window is gone"));
      return {};
    }
  };
  std::filesystem::path file(std::string_view name) const { return folder.path() / name; }
  std::size_t me_requests() const { return platform.requests_to("/functions/v1/platform/v1/me").size(); }
  std::size_t installation_requests() const {
    return platform.requests_to("/functions/v1/platform/v1/me/installation").size();
  }

  test_support::TempFolder folder;
  std::shared_ptr<PlatformStoreCell> cell = std::make_shared<PlatformStoreCell>();
  std::shared_ptr<Events> emitted = std::make_shared<Events>();
  PlatformContext context;
};

TEST_F(AccountCommands, SignedOutThereIsNoSessionOwnerOrCachedAccount) {
  // A cache file left from an earlier account. Without a signed-in owner it must not be shown.
  write_text(file(kAccountCacheFile), R"({"profile":{"user_id":"0b6c41a6-7a7d-4f39-9d11-2a0f5bb1c0de"}})");
  auto session = run(account_session(context));
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), kAuthRequired);
  // A failed command becomes the text <failed>, so it cannot be mistaken for the null that is
  // expected here.
  EXPECT_EQ(run(account_local_history_owner(context)).value_or("<failed>"), json::Value(nullptr));
  EXPECT_EQ(run(account_cached(context)).value_or("<failed>"), json::Value(nullptr));
  // With no sign-in there is nothing to refresh, so these commands must not try.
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
  // The reply of account_me is written to the cache file as the same compact text. From then on
  // account_cached returns it, where it gave null before.
  EXPECT_EQ(read_text(file(kAccountCacheFile)), json::write_compact(*me));
  EXPECT_EQ(run(account_cached(context)).value_or("<failed>"), *me);

  // The cache names the owner in upper case: not the owner's record.
  std::string upper = user.id;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_text(file(kAccountCacheFile), R"({"profile":{"user_id":")" + upper + R"("}})");
  EXPECT_EQ(run(account_cached(context)).value_or("<failed>"), json::Value(nullptr));
}

TEST_F(AccountCommands, TheProviderOfTheCurrentSignInIsAdded) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  // Asking for the session first makes sure the store holds one, since the next line reads the
  // access token from it.
  ASSERT_TRUE(run(account_session(context)).ok());
  // The session belongs to the store's sequence, so it is read there and not straight from the
  // test.
  const std::string token = *on_sequence([&] { return store->session_on_sequence()->access_token; });
  // The id comes from the token's own claim. The remembered provider counts only when its
  // session_id equals this claim.
  const std::string session_id = *token_claim(token, "session_id");
  write_text(file(kLoginProviderFile), R"({"session_id":")" + session_id + R"(","provider":"google"})");
  EXPECT_EQ(run(account_me(context)).value_or("<failed>")["login_provider"], "google");
  // The same provider is remembered, but for another session. The field becomes null and the
  // command still succeeds.
  write_text(file(kLoginProviderFile), R"({"session_id":"another-session","provider":"google"})");
  EXPECT_TRUE(run(account_me(context)).value_or("<failed>")["login_provider"].is_null());
}

// Only a provider the browser sign-in offers, remembered for this very session, is named: the file
// may be damaged or planted.
TEST(MatchingLoginProvider, NamesOnlyAnOfferedProviderOfThisSession) {
  const std::string token = FakeAccountPlatform::make_token("user-1", "session-1", 4'000'000'000);
  struct Case {
    const char* remembered;
    std::optional<std::string> provider;
  };
  // Matching is exact, so "Google" is not "google". A provider inside a list, a missing session_id
  // or a record that is not an object gives no provider rather than an error.
  const Case cases[] = {
      {R"({"session_id":"session-1","provider":"apple"})", "apple"},
      {R"({"session_id":"session-1","provider":"azure"})", "azure"},
      {R"({"session_id":"session-1","provider":"google"})", "google"},
      {R"({"session_id":"session-1","provider":"Google"})", std::nullopt},
      {R"({"session_id":"session-1","provider":"github"})", std::nullopt},
      {R"({"session_id":"session-1","provider":"<img src=x onerror=alert(1)>"})", std::nullopt},
      {R"({"session_id":"session-1","provider":""})", std::nullopt},
      {R"({"session_id":"session-1","provider":["google"]})", std::nullopt},
      {R"({"session_id":"session-2","provider":"google"})", std::nullopt},
      {R"({"provider":"google"})", std::nullopt},
      {R"(["session-1","google"])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matching_login_provider(token, json::Value::parse(c.remembered)), c.provider) << c.remembered;
  }
}

TEST_F(AccountCommands, TheStartUpRequestAnswersTheFirstAccountMeOnly) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  // The failure must be set before the start-up request is sent, so that this request is the one
  // that gets the 503.
  platform.fail_next("GET", "/functions/v1/platform/v1/me", Reply::json(503, "{}"));
  store->start_startup_account(prewarm_account(store));
  auto first = run(account_me(context));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), kPlatformUnavailable) << "the prewarmed reply, error included";
  EXPECT_FALSE(std::filesystem::exists(file(kAccountCacheFile)));
  // One request in total: account_me took the reply of the start-up request, error included, and
  // sent none of its own.
  EXPECT_EQ(me_requests(), 1u);
  // The start-up reply has been used up, so this call makes its own request and succeeds.
  auto second = run(account_me(context));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(me_requests(), 2u);

  // Discarded when the account changes before the first account_me.
  store->start_startup_account(prewarm_account(store));
  store->discard_startup_account();
  ASSERT_TRUE(run(account_me(context)).ok());
  // Two requests were counted before; the discarded start-up request and account_me's own make
  // four. The check polls because the discarded one may reach the platform later than the
  // command's reply.
  EXPECT_TRUE(eventually([&] { return me_requests() == 4u; }));
}

TEST_F(AccountCommands, TheInstallationIsReportedUntilThePlatformRecordsIt) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  const std::string installation = "5e0c7f3a-1b2c-4d5e-8f90-0123456789ab";
  // The file ends in a newline, and the id in the expected body does not: it is trimmed before it
  // is sent.
  write_text(file(names::kInstallationIdFile), installation + "\n");
  platform.set_installation_recorded(false);
  ASSERT_TRUE(run(account_me(context)).ok());
  // The report goes out apart from account_me's reply, so the test has to wait for it.
  ASSERT_TRUE(eventually([&] { return installation_requests() == 1u; }));
  const auto sent = platform.requests_to("/functions/v1/platform/v1/me/installation")[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, R"({"id":")" + installation + R"(","version":")" + std::string(names::kVersion) +
                           R"(","platform":"macos"})");
  // Not recorded: no marker, and the next account_me reports again.
  ASSERT_TRUE(run(record_installation(context)).ok());  // waits for the one in flight (one report at a time)
  EXPECT_FALSE(std::filesystem::exists(file(kInstallationReportedFile)));
  platform.set_installation_recorded(true);
  ASSERT_TRUE(run(account_me(context)).ok());
  // The marker appears once the platform confirms the recording. It is what stops later reports,
  // so the count below is taken after it exists.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file(kInstallationReportedFile)); }));
  EXPECT_EQ(read_text(file(kInstallationReportedFile)), "1");
  const std::size_t reported = installation_requests();
  // A minimum and not an exact count, because the direct call to record_installation above may
  // have sent a report of its own.
  EXPECT_GE(reported, 2u);
  ASSERT_TRUE(run(account_me(context)).ok());
  // Called directly as well, so that a wrongly sent report would have finished before the requests
  // are counted again.
  ASSERT_TRUE(run(record_installation(context)).ok());
  EXPECT_EQ(installation_requests(), reported) << "never again once recorded";
}

TEST_F(AccountCommands, ACodeIsSentForAValidAddressAndLanguageOnly) {
  // "@example.com" has 12 characters, and 308 + 12 = 320, the longest address accepted. The table
  // adds one letter to reach 321, which is refused.
  const std::string at320 = std::string(308, 'a') + "@example.com";
  ASSERT_EQ(at320.size(), 320u);
  struct Case {
    std::string email;
    std::optional<std::string> locale;
    std::string expected;  // the body sent, or the error
  };
  // Without a language the body says "en". Blanks around the address are trimmed, Unicode ones
  // included, while a blank inside is refused, a no-break space too. An address without an at sign
  // is passed on for the platform to judge. The last row has both a bad address and an unknown
  // language and reports the language, so that is checked first.
  const Case cases[] = {
      {"ada@example.com", std::nullopt, R"({"email":"ada@example.com","create_user":true,"data":{"email_locale":"en"}})"},
      {" \t ada@example.com\u2003\n", "de",
       R"({"email":"ada@example.com","create_user":true,"data":{"email_locale":"de"}})"},
      {"no-at-sign", "zh", R"({"email":"no-at-sign","create_user":true,"data":{"email_locale":"zh"}})"},
      {at320, "ko", R"({"email":")" + at320 + R"(","create_user":true,"data":{"email_locale":"ko"}})"},
      {at320 + "m", "en", std::string(kInvalidEmail)},
      {"ada @example.com", "en", std::string(kInvalidEmail)},
      {"ada\u00a0x@example.com", "en", std::string(kInvalidEmail)},
      {"   ", "en", std::string(kInvalidEmail)},
      {"ada@example.com", "EN", std::string(kInvalidProfile)},
      {"ada@example.com", "eng", std::string(kInvalidProfile)},
      {"bad address", "xx", std::string(kInvalidProfile)},
  };
  for (const Case& c : cases) {
    const std::string& email = c.email;
    // The fake platform keeps its requests from row to row, so each row compares with the count
    // just before it.
    const std::size_t before = platform.requests_to("/auth/v1/otp").size();
    auto sent = run(account_send_otp(context, email, c.locale));
    const auto requests = platform.requests_to("/auth/v1/otp");
    // The outcome picks which meaning of `expected` applies. A row that is wrongly accepted still
    // fails, because its sent body is then compared with an error code.
    if (sent.ok()) {
      ASSERT_EQ(requests.size(), before + 1) << c.email;
      EXPECT_EQ(requests.back().body, c.expected);
    } else {
      EXPECT_EQ(sent.error(), c.expected) << c.email;
      EXPECT_EQ(requests.size(), before) << "refused before any request: " << c.email;
    }
  }
}

TEST_F(AccountCommands, AVerifiedCodeSignsInAndEndsAPendingBrowserSignIn) {
  auto user = platform.add_user("ada@example.com");
  platform.set_otp_code(user.email, "123456");
  // A browser sign-in left pending. Signing in with a code must remove this record, so it cannot
  // be completed afterwards.
  ASSERT_TRUE(credentials().write_verified(kLoginAttemptRecord, R"({"verifier":"v","redirect":"r","expires_at":1})").ok());

  auto wrong = run(account_verify_otp(context, user.email, "000000"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), kAuthFailed);
  // A refused code changes no account, so the windows are told nothing.
  EXPECT_TRUE(emitted->seen.empty());

  // Both the address and the code are padded here, and the request body checked below carries them
  // trimmed.
  auto signed_in = run(account_verify_otp(context, "  " + user.email + " ", " 123456\n"));
  ASSERT_TRUE(signed_in.ok()) << signed_in.error();
  EXPECT_EQ(signed_in->id, user.id);
  EXPECT_EQ(platform.requests_to("/auth/v1/verify").back().body,
            R"({"email":")" + user.email + R"(","token":"123456","type":"email"})");
  ASSERT_EQ(emitted->seen.size(), 1u);
  EXPECT_EQ(emitted->seen[0].first, "account-changed");
  // The event carries the same user that the command returns, so listeners need not ask again.
  EXPECT_EQ(emitted->seen[0].second, json::to_value(*signed_in));
  EXPECT_FALSE(stored(kLoginAttemptRecord).has_value());
  EXPECT_EQ(stored(kLocalHistoryOwnerRecord).value_or("<none>"), user.id);
  EXPECT_EQ(run(account_session(context)).value_or("<failed>"), user.id);
  EXPECT_EQ(refreshes(), 0u) << "the verified session is used as it is";
}

// Once the new session is stored the account has changed, and the sign-in stands; but a pending
// browser sign-in that cannot be removed, or a window that cannot be told, is the command's failure,
// never reported as success. A failed removal ends the command before any event.
TEST_F(AccountCommands, AFailureAfterTheSessionIsStoredIsTheReplyAndTheSignInStands) {
  struct Case {
    const char* name;
    bool failing_erase;
    bool refused_event;
    std::string error;
    std::size_t events;
  };
  // The credential is removed before the windows are told. A failed removal therefore leaves zero
  // events, while a refused event is still recorded and counts as one.
  const Case cases[] = {
      {"the attempt cannot be removed", true, false, std::string(kCouldNotRemoveCredential), 0},
      {"the windows cannot be told", false, true, std::string(kAccountEventFailed), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row uses its own address, so the account found signed in at the end cannot be the one
    // from the row before.
    auto user = platform.add_user(std::string("ada-") + (c.failing_erase ? "erase" : "event") + "@example.com");
    platform.set_otp_code(user.email, "123456");
    ASSERT_TRUE(credentials().write_verified(kLoginAttemptRecord, "{}").ok());
    // Faults and events outlive a row, so both are reset; otherwise the second row would fail on
    // the first row's removal fault.
    faults->failing_erases.clear();
    if (c.failing_erase) faults->failing_erases.insert(std::string(kLoginAttemptRecord));
    emitted->refuse = c.refused_event;
    emitted->seen.clear();
    auto signed_in = run(account_verify_otp(context, user.email, "123456"));
    ASSERT_FALSE(signed_in.ok());
    EXPECT_EQ(signed_in.error(), c.error);
    EXPECT_EQ(emitted->seen.size(), c.events);
    // Although the command failed, the session was already stored and the new account is the one
    // signed in.
    EXPECT_EQ(run(account_session(context)).value_or("<failed>"), user.id);
  }
}

}  // namespace
}  // namespace kestro::platform::testing
