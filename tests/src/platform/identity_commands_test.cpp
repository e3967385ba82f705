/*
 * Runs the identity commands against a fake platform: reading the status, changing and confirming
 * an e-mail address, setting the mail language and linking a provider. The commands share one
 * context with the store, the windows that receive events and a browser opener that records
 * addresses. A test signs a user in, plants replies for single requests, runs a command, then
 * compares its result with the requests received, the records stored and the events sent. Linking
 * takes the longest path: a stored attempt, an opened page, a return to the loopback server and
 * finally an event.
 */
#include "src/platform/identity_commands.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "src/account/errors.h"
#include "src/platform/identities.h"
#include "base/url/encoding.h"
#include "tests/src/account/platform_fixture.h"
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
    // The callback holds its own share of Opened, so the record lives as long as the callback
    // does. The address is noted before a refusal is returned, so a refused opening still shows up
    // in urls.
    context.open_url = [opened = opened](std::string_view address) {
      std::lock_guard lock(opened->mutex);
      opened->urls.emplace_back(address);
      return opened->refuse ? Status(Err(std::string("no browser"))) : Status{};
    };
    context.present_main_window = [] {};
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // port in use is therefore learnt from redirect_to, not assumed.
    context.callback_ports = {0};
  }
  // Linking and sign-in can leave the loopback server listening; it is stopped here while the
  // fixture's members and base are still alive.
  ~IdentityCommands() override { (void)run(store->callback().stop()); }

  struct Opened {
    std::mutex mutex;
    std::vector<std::string> urls;
    bool refuse = false;
  };
  std::vector<std::string> opened_urls() {
    std::lock_guard lock(opened->mutex);
    return opened->urls;
  }
  std::size_t account_changes() const {
    std::size_t count = 0;
    for (const auto& [event, payload] : windows->sent()) count += event == "account-changed" ? 1 : 0;
    return count;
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
      // The null payload is part of the condition: an event of this name that carried data would
      // be missing from the count.
      if (event == "account-profile-changed" && payload.is_null()) ++count;
    }
    return count;
  }

  test_support::TempFolder folder;
  std::shared_ptr<PlatformStoreCell> cell = std::make_shared<PlatformStoreCell>();
  std::shared_ptr<EventWindows> windows = std::make_shared<EventWindows>();
  std::shared_ptr<Opened> opened = std::make_shared<Opened>();
  PlatformContext context;
  FakeAccountPlatform::User user;
};

constexpr const char* kLinkRoute = "/auth/v1/user/identities/authorize";

// The first line of the answer to a GET of `address` (http://127.0.0.1:PORT/...), sent as the
// browser returning from the provider sends it.
std::string browser_return(const std::string& address) {
  const auto parsed = *url::parse(address);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A server that never answers ends the read after 60 seconds with whatever has arrived, instead
  // of hanging the test run.
  timeval patience{60, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(*parsed.port());
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
    const std::string request = "GET " + parsed.path() + "?" + parsed.query() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Without a line break find gives npos and the whole answer comes back; after a failed
  // connection that is the empty string, which matches no expected status line.
  return answer.substr(0, answer.find("\r\n"));
}

TEST_F(IdentityCommands, TheStatusIsTheOwnersAndNoOtherAccountsIsRead) {
  // Nobody is signed in yet, so the answer is kAuthRequired; a random id after signing in gives
  // kAccountChanged instead.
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
  // Two requests reach this route: the PUT with the trimmed address and, after it, the read behind
  // the returned status.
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
  auto changing = store->gate().try_change();
  ASSERT_TRUE(changing);
  const std::size_t requests = platform.requests().size();

  // 64 + 1 + 255 characters make exactly 320, so the c appended below gives an address just one
  // character too long.
  const std::string at_320 = std::string(64, 'a') + "@" + std::string(255, 'b');
  ASSERT_EQ(at_320.size(), 320u);
  const std::string bad_addresses[] = {"a b@example.com", "a\t@example.com", "example.com", "@example.com",
                                       "ada@", "a@b@example.com", at_320 + "c"};
  // One bad address yields two errors: the change reports kInvalidEmail, while the confirmation
  // reports kAuthFailed, the same as for a bad code.
  for (const std::string& address : bad_addresses) {
    EXPECT_EQ(run(account_change_email(context, owner, address)).error(), kInvalidEmail) << address;
    EXPECT_EQ(run(account_confirm_email(context, owner, address, "123456")).error(), kAuthFailed) << address;
  }
  // A code is exactly six ASCII digits. The last entry has six full-width digits, which look right
  // but take 18 bytes of UTF-8.
  for (const char* code : {"12345", "1234567", "12a456", "", "１２３４５６"}) {
    EXPECT_EQ(run(account_confirm_email(context, owner, "ada@example.com", code)).error(), kAuthFailed) << code;
  }
  // The form alone does not decide: xx is two lower-case letters and is still refused. Capitals
  // and region suffixes are not folded away either.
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
  // Once a change is pending, the current and the new address both qualify. A third one gives the
  // same error as no pending change, and its code is never sent for verification.
  EXPECT_EQ(run(account_confirm_email(context, owner, "other@example.com", "123456")).error(), kEmailChangeNotPending);
  EXPECT_TRUE(platform.requests_to(kVerifyRoute).empty());
  EXPECT_EQ(profile_events(), 0u);

  // The old address with a code in spaces: accepted and sent.
  platform.fail_next("POST", kVerifyRoute, Reply::json(200, "{}"));
  // An empty object is enough as the verification's reply: it brings no new session, and the
  // command still succeeds.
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
  // Despite its name, fail_next also plants successful replies: it replaces the next answer on the
  // route, whatever the status.
  platform.fail_next("POST", kVerifyRoute, Reply::json(200, reply));
  auto status = run(account_confirm_email(context, owner, "new@example.com", "123456"));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(stored(kRefreshTokenRecord), refresh);
  // The session is looked at on the store's sequence, and only a copy of its token is brought back
  // to the test.
  EXPECT_EQ(*on_sequence([&] { return store->session_on_sequence()->access_token; }), access);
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
  // The reply's account is judged after the service has verified the code, so the error and the
  // event come together: the count goes from 0 to 1.
  EXPECT_EQ(run(account_confirm_email(context, owner, "new@example.com", "123456")).error(), kAccountChanged);
  EXPECT_EQ(profile_events(), 1u);
  EXPECT_NE(stored(kLocalHistoryOwnerRecord), stranger.id) << "the other account's session is not stored";

  // The status read after the verification fails.
  platform.fail_next("POST", kVerifyRoute, Reply::json(200, "{}"));
  platform.set_request_hook([this](const RecordedRequest& request) {
    // The 503 is armed only when the verification arrives. Armed earlier, it would be used up by
    // any read of the user record that the command makes before verifying.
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
  // The windows now refuse events, and that alone turns a verified change into an error. A caller
  // must not take kAccountEventFailed to mean that the address stayed the same.
  EXPECT_EQ(run(account_confirm_email(context, owner, "new@example.com", "123456")).error(), kAccountEventFailed);
}

TEST_F(IdentityCommands, TheE_mailLanguageGoesToThePlatformAndItsReplyBackUnchanged) {
  const codec::Uuid owner = signed_in("ada@example.com");
  platform.on_platform("POST", "me/email-locale", [](const RecordedRequest&, const FakeAccountPlatform::User&) {
    return Reply::json(200, R"({"emailLocale":"ja","updated":true})");
  });
  // What the server recorded, read under its lock: the handler runs on the server's thread.
  const auto bodies = [&] {
    std::vector<std::string> got;
    for (const RecordedRequest& request : platform.requests_to("/functions/v1/platform/v1/me/email-locale")) {
      got.push_back(request.body);
    }
    return got;
  };
  auto reply = run(account_update_email_locale(context, owner, "ja"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"emailLocale":"ja","updated":true})");
  EXPECT_EQ(bodies(), std::vector<std::string>{R"({"locale":"ja"})"});
  // The foreign owner is refused before anything is sent, so the list still holds only the first
  // body.
  EXPECT_EQ(run(account_update_email_locale(context, codec::Uuid::v4(), "de")).error(), kAccountChanged);
  EXPECT_EQ(bodies().size(), 1u);
}

TEST_F(IdentityCommands, AProviderIsLinkedThroughTheBrowserAndTheLoopbackCallback) {
  const codec::Uuid owner = signed_in("ada@example.com");
  auto linked = run(account_link_identity(context, owner, "google"));
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_TRUE(linked->is_null());

  const auto asked = platform.requests_to(kLinkRoute);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].header("authorization")->starts_with("Bearer "));
  // The recorded target starts at the path, while url::parse is given a full address, hence the
  // made-up host in front.
  const auto query = url::form_decode(url::parse("https://x" + asked[0].target)->query());
  // The parameters are checked by index, so their order counts. With skip_http_redirect the
  // service answers with the provider's address as JSON, which the command checks before opening
  // it.
  ASSERT_EQ(query.size(), 5u);
  EXPECT_EQ(query[0], (std::pair<std::string, std::string>{"provider", "google"}));
  EXPECT_EQ(query[1].first, "redirect_to");
  EXPECT_TRUE(query[1].second.starts_with("http://127.0.0.1:")) << query[1].second;
  EXPECT_EQ(query[2].first, "code_challenge");
  EXPECT_EQ(query[3], (std::pair<std::string, std::string>{"code_challenge_method", "s256"}));
  EXPECT_EQ(query[4], (std::pair<std::string, std::string>{"skip_http_redirect", "true"}));

  auto attempt = json::from_text<LoginAttempt>(stored(kLoginAttemptRecord).value_or(""));
  ASSERT_TRUE(attempt.ok());
  // A link is stored with an owner and no provider. Its redirect is the application's own address,
  // although the service was given the loopback one as redirect_to.
  EXPECT_EQ(attempt->provider, std::nullopt);
  EXPECT_EQ(attempt->owner, owner);
  EXPECT_EQ(attempt->redirect, "kestro://auth/callback");
  // The attempt lasts five minutes: the clock's milliseconds are cut to whole seconds and 300 is
  // added, so 10,999 ms would give 310.
  EXPECT_EQ(attempt->expires_at, static_cast<std::uint64_t>(clock.unix_ms() / 1000 + 300));

  // The browser shows the provider, which sends it back to the loopback server with the code.
  const auto pages = opened_urls();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].starts_with("https://accounts.google.com/")) << pages[0];
  const auto back = FakeAccountPlatform::provider_return(pages[0]);
  ASSERT_TRUE(back && back->starts_with(query[1].second + "?code=")) << back.value_or("<none>");
  EXPECT_EQ(browser_return(*back), "HTTP/1.1 303 See Other");
  // The browser's answer does not prove that the link is finished, so the test waits for the event
  // before it looks at the records.
  ASSERT_TRUE(eventually([&] { return account_changes() == 1; }));

  EXPECT_FALSE(stored(kLoginAttemptRecord).has_value());
  EXPECT_EQ(stored(kLocalHistoryOwnerRecord), user.id);
  auto status = run(account_identity_status(context, owner));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ((*status)["providers"], json::Value::array({"google"}));
}

TEST_F(IdentityCommands, ALinkIsRefusedWithoutStoringAnAttempt) {
  const codec::Uuid owner = signed_in("ada@example.com");
  {
    // The flow lock is held only inside this block: an unknown provider must be refused without
    // it, while the links tried after the block need it free.
    auto changing = store->gate().try_flow();
    ASSERT_TRUE(changing);
    for (const char* provider : {"github", "Google", ""}) {
      EXPECT_EQ(run(account_link_identity(context, owner, provider)).error(), kInvalidAuthProvider) << provider;
    }
  }
  EXPECT_EQ(run(account_link_identity(context, codec::Uuid::v4(), "google")).error(), kAccountChanged);
  EXPECT_TRUE(platform.requests_to(kLinkRoute).empty());

  // Authorization addresses the service must not send the browser to.
  const char* pages[] = {"http://accounts.google.com/o/oauth2/auth", "https://evil.example/o/oauth2/auth",
                         "https://accounts.google.com:8443/o/oauth2/auth", "https://me@accounts.google.com/auth",
                         "https://accounts.google.com/auth#x", "not a url"};
  for (const char* page : pages) {
    platform.fail_next("GET", kLinkRoute, Reply::json(200, json::write_compact(json::Value{{"url", page}})));
    EXPECT_EQ(run(account_link_identity(context, owner, "google")).error(), kInvalidAuthResponse) << page;
  }
  for (const char* reply : {R"({"url":7})", R"({})", R"(["https://accounts.google.com/"])"}) {
    platform.fail_next("GET", kLinkRoute, Reply::json(200, reply));
    EXPECT_EQ(run(account_link_identity(context, owner, "google")).error(), kInvalidAuthResponse) << reply;
  }
  // By now nine links have failed on the service's answer, and none has left an attempt or opened
  // a page.
  EXPECT_FALSE(stored(kLoginAttemptRecord).has_value());
  EXPECT_TRUE(opened_urls().empty());

  // No browser: the attempt goes again.
  opened->refuse = true;
  // This time the page is acceptable, so the command gets as far as the opener. An attempt left
  // behind by its failure would make the next link end in kLoginAlreadyPending.
  EXPECT_EQ(run(account_link_identity(context, owner, "google")).error(), kBrowserUnavailable);
  EXPECT_FALSE(stored(kLoginAttemptRecord).has_value());
}

TEST_F(IdentityCommands, APendingSignInIsNotDisturbedByALink) {
  const codec::Uuid owner = signed_in("ada@example.com");
  platform.set_provider_user("apple", user);
  ASSERT_TRUE(run(account_sign_in(context, "apple")).ok());
  const auto pending = stored(kLoginAttemptRecord);
  ASSERT_TRUE(pending.has_value());
  // A sign-in and a link use the same attempt record, so a link is refused while one waits, before
  // the service is asked.
  EXPECT_EQ(run(account_link_identity(context, owner, "google")).error(), kLoginAlreadyPending);
  EXPECT_EQ(stored(kLoginAttemptRecord), pending);
  EXPECT_TRUE(platform.requests_to(kLinkRoute).empty());
  // The refusal must leave the loopback server running, or the provider's return for the waiting
  // sign-in would find nobody listening.
  EXPECT_TRUE(run(store->callback().is_listening()));
}

}  // namespace
}  // namespace kestro::platform::testing
