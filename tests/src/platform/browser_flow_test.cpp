/*
 * Signs in through a recorded browser opener, a fake account platform and the real loopback
 * server. `account_sign_in` asks the platform for the provider's page and hands it to the opener;
 * the fake turns that page into the callback address, and `browser_get` fetches it over a socket.
 * The callback then ends in a session or an account error, and the main window is presented. Tests
 * wait for that before they read events, requests or files. Apart from this, a table checks how
 * callback addresses are read, and the last test checks how small files are written.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/codec/base64.h"
#include "base/codec/sha256.h"
#include "base/codec/uuid.h"
#include "src/account/browser_callback.h"
#include "src/account/errors.h"
#include "src/account/signed_out.h"
#include "src/deployment/deployment.h"
#include "src/platform/account_commands.h"
#include "src/platform/identities.h"
#include "src/platform/local_cleanup.h"
#include "tests/src/account/platform_fixture.h"
#include "tests/src/storage/sessions/fake_sessions_host.h"
#include "tests/support/temp_folder.h"

namespace kestro::platform::testing {
namespace {

using test_support::FakeAccountPlatform;
using test_support::read_text;

// GETs `url` (an http://127.0.0.1 address) as a browser would and returns the whole answer.
std::string browser_get(const std::string& address) {
  auto parsed = *url::parse(address);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  // The address has to name its port, since the value is dereferenced. The callback's address
  // does, because its server listens on a port chosen at run time.
  peer.sin_port = htons(*parsed.port());
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection gives a marker instead of a failure, so a test can ask for an address
  // whose server has already stopped and compare the result.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd);
    return "<refused>";
  }
  // The question mark is added only when there is a query, so a bare path is sent as it is.
  const std::string request = "GET " + parsed.path() + (parsed.has_query() ? "?" + parsed.query() : "") +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits in steps of 100 ms so that the deadline is checked even when nothing arrives. The answer
  // counts as complete once the server closes the connection; if it stays open, the loop runs
  // until the 60 seconds are over and returns what came.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Builds the context by hand, with events, opened addresses and presented windows going to one
// shared record that the tests read through copies.
class BrowserSignIn : public PlatformFixture {
 protected:
  BrowserSignIn() {
    cell->set(store);
    // The callbacks capture this copy of the pointer and not the fixture, so the record lives as
    // long as any of them.
    auto seen = log;
    context.store = cell;
    context.data_directory = folder.path();
    context.emit = [seen](std::string_view event, const json::Value& payload) {
      std::lock_guard lock(seen->mutex);
      seen->events.emplace_back(std::string(event), payload);
      return Status{};
    };
    context.open_url = [seen](std::string_view address) {
      std::lock_guard lock(seen->mutex);
      seen->opened.emplace_back(address);
      return Status{};
    };
    context.present_main_window = [seen] {
      std::lock_guard lock(seen->mutex);
      ++seen->presented;
    };
    // Port 0 lets the system choose a free port, so tests running at the same time do not compete
    // for a fixed one. The tests therefore learn the port from the address itself.
    context.callback_ports = {0};
  }
  // A test may end with an attempt still pending and its server listening. Stopping it here
  // happens while the record and the folder still exist, as members are destroyed after this body.
  ~BrowserSignIn() override {
    (void)run(store->callback().stop());
  }
  // One mutex covers all three records, because the callbacks may run on a different thread from
  // the test.
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::string, json::Value>> events;
    std::vector<std::string> opened;
    int presented = 0;
  };
  std::vector<std::pair<std::string, json::Value>> events() {
    std::lock_guard lock(log->mutex);
    return log->events;
  }
  // Gives an empty string when nothing was opened, so a test that expected a page fails on its
  // comparison instead of reading from an empty list.
  std::string opened_last() {
    std::lock_guard lock(log->mutex);
    return log->opened.empty() ? std::string() : log->opened.back();
  }
  int presented() {
    std::lock_guard lock(log->mutex);
    return log->presented;
  }

  test_support::TempFolder folder;
  std::shared_ptr<PlatformStoreCell> cell = std::make_shared<PlatformStoreCell>();
  std::shared_ptr<Seen> log = std::make_shared<Seen>();
  PlatformContext context;
};

TEST_F(BrowserSignIn, SignsInThroughTheBrowserAndTheLoopbackCallback) {
  auto user = platform.add_user("ada@example.com");
  platform.set_provider_user("google", user);
  auto started = run(account_sign_in(context, "google"));
  ASSERT_TRUE(started.ok()) << started.error();

  // The authorization request: its query in order, the key, no bearer.
  const auto authorize = platform.requests_to("/auth/v1/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  // The recorded target is only a path with its query, so a placeholder origin is put in front to
  // make it a full address the parser takes.
  const auto query = url::form_decode(url::parse("https://x" + authorize[0].target)->query());
  ASSERT_EQ(query.size(), 4u);
  EXPECT_EQ(query[0], (std::pair<std::string, std::string>{"provider", "google"}));
  EXPECT_EQ(query[1].first, "redirect_to");
  // The port differs on each run, so only the start can be fixed. The full value is compared with
  // the callback address further down.
  EXPECT_TRUE(query[1].second.starts_with("http://127.0.0.1:")) << query[1].second;
  EXPECT_EQ(query[2].first, "code_challenge");
  EXPECT_EQ(query[3], (std::pair<std::string, std::string>{"code_challenge_method", "s256"}));
  EXPECT_EQ(authorize[0].header("apikey").value_or(""), platform.publishable_key());

  // The opener got the provider's page; pending until the browser comes back.
  const std::string page = opened_last();
  EXPECT_TRUE(page.starts_with("https://accounts.google.com/authorize?")) << page;
  auto status = run(account_login_status(context));
  ASSERT_TRUE(status.ok()) << status.error();
  // The status of a pending attempt is its expiry in Unix seconds, 300 after the start. With the
  // test clock at 1,000,000 ms it would be 1000 + 300 = 1300. The clock moves only when a test
  // advances it, so an exact comparison holds.
  EXPECT_EQ(*status, json::Value(static_cast<std::uint64_t>(clock.unix_ms() / 1000 + 300)));
  // The first attempt is still waiting for the browser, so a second one is refused instead of
  // replacing it.
  auto again = run(account_sign_in(context, "google"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kLoginAlreadyPending);

  // The browser returns to the loopback server with the code.
  const auto back = FakeAccountPlatform::provider_return(page);
  ASSERT_TRUE(back.has_value());
  // The provider sends the browser back to exactly the redirect address that was sent with the
  // authorization request.
  EXPECT_TRUE(back->starts_with(query[1].second + "?code=")) << *back;
  EXPECT_EQ(browser_get(*back),
            redirect_reply(std::string(appconfig::deployment().website_origin) + "/auth/signed-in"));
  // The browser's answer does not tell that the application has finished, so the test waits for
  // the window before it looks at events and files.
  ASSERT_TRUE(eventually([&] { return presented() == 1; }));

  const auto exchange = platform.requests_to("/auth/v1/token");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0].target, "/auth/v1/token?grant_type=pkce");
  const auto body = *json::parse(exchange[0].body);
  // A match at position 0 means that "auth_code" is the first key.
  EXPECT_EQ(json::write_compact(body).find(R"({"auth_code":)"), 0u) << "keys in order";
  // The challenge sent at the start must be the unpadded base64url form of the verifier's SHA-256.
  // Hashing the verifier from the exchange and comparing it with the earlier query proves that
  // both requests belong to one attempt.
  const auto digest = codec::sha256(body["code_verifier"].get<std::string>());
  EXPECT_EQ(codec::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())),
            query[2].second) << "the verifier belongs to the challenge";

  const auto changed = events();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].first, "account-changed");
  EXPECT_EQ(changed[0].second, (json::Value{{"id", user.id}, {"email", user.email}}));
  const auto provider_file = *json::parse(read_text(folder.path() / kLoginProviderFile));
  EXPECT_EQ(provider_file["provider"], "google");
  EXPECT_EQ(run(account_session(context)).value_or("<failed>"), user.id);
  // The fallback text keeps a failed call apart from a null status, which means that no attempt is
  // pending.
  EXPECT_EQ(run(account_login_status(context)).value_or("<failed>"), json::Value(nullptr));
  EXPECT_FALSE(stored(kLoginAttemptRecord).has_value());
  // Only the first callback is served (another test's server may have taken the port since).
  EXPECT_NE(browser_get(*back),
            redirect_reply(std::string(appconfig::deployment().website_origin) + "/auth/signed-in"));
}

TEST_F(BrowserSignIn, AProviderThatRefusedEndsWithAnAccountErrorAndCancelEndsAnAttempt) {
  auto reports = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard reporting(reports);
  auto user = platform.add_user("ada@example.com");
  platform.set_provider_user("google", user);
  ASSERT_TRUE(run(account_sign_in(context, "google")).ok());
  const auto back = *FakeAccountPlatform::provider_return(opened_last());
  // Keeps the callback address up to its query and swaps the code for the provider's error, so the
  // request reaches the same server as a successful return would.
  const std::string refused = back.substr(0, back.find('?')) + "?error=access_denied&error_description=no";
  EXPECT_EQ(browser_get(refused),
            redirect_reply(std::string(appconfig::deployment().website_origin) + "/auth/sign-in-failed"));
  ASSERT_TRUE(eventually([&] { return presented() == 1; }));
  const auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<std::string, json::Value>{"account-error", "LOGIN_CANCELLED"}));
  const auto notices = reports->events_for("account_browser_callback");
  ASSERT_EQ(notices.size(), 1u);
  // A user who declines is an expected outcome, so it is reported as information and not as an
  // error.
  EXPECT_EQ(notices[0].level, telemetry::Level::info);
  EXPECT_FALSE(stored(kLoginAttemptRecord).has_value()) << "used up by the callback";
  EXPECT_TRUE(platform.requests_to("/auth/v1/token").empty());

  // This start would be refused as already pending if the failed attempt had left anything behind.
  ASSERT_TRUE(run(account_sign_in(context, "google")).ok());
  ASSERT_TRUE(run(account_cancel_login(context)).ok());
  EXPECT_EQ(run(account_login_status(context)).value_or("<failed>"), json::Value(nullptr));
  EXPECT_FALSE(stored(kLoginAttemptRecord).has_value());
  // The fallback is true, so a failed call cannot pass for a stopped server.
  EXPECT_FALSE(run(store->callback().is_listening()).value_or(true));
}

TEST_F(BrowserSignIn, RefusesUnknownProvidersBeforeAnythingAndBadAuthorizationAnswers) {
  // Holding the flow gate would stop any sign-in that reaches it. The provider error still comes
  // back, which shows that the name is checked before the gate is tried.
  auto held = store->gate().try_flow();
  ASSERT_TRUE(held.has_value());
  // The capital letter in "Google" is deliberate: names must match exactly.
  for (const char* provider : {"Google", "microsoft", ""}) {
    auto refused = run(account_sign_in(context, provider));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kInvalidAuthProvider);
  }
  // The gate has to be released here, or the sign-ins below could not start.
  held.reset();
  EXPECT_TRUE(platform.requests().empty());

  auto user = platform.add_user("ada@example.com");
  platform.set_provider_user("google", user);
  test_support::Reply elsewhere;
  elsewhere.status = 302;
  // This host begins with the provider's real one but goes on after it, so a check of the start
  // alone would let it through.
  elsewhere.headers.emplace_back("Location", "https://accounts.google.com.evil.example/authorize");
  test_support::Reply no_location;
  no_location.status = 302;
  struct Case {
    const char* what;
    test_support::Reply reply;
    std::string_view error;
  };
  const Case cases[] = {
      {"200", test_support::Reply::json(200, "{}"), kAuthFailed},
      {"302 without Location", no_location, kInvalidAuthResponse},
      {"302 to another host", elsewhere, kInvalidAuthResponse},
      {"429", test_support::Reply::json(429, "{}"), kRateLimited},
  };
  for (const Case& c : cases) {
    platform.fail_next("GET", "/auth/v1/authorize", c.reply);
    auto failed = run(account_sign_in(context, "google"));
    ASSERT_FALSE(failed.ok()) << c.what;
    EXPECT_EQ(failed.error(), c.error) << c.what;
    // A failed start must leave no stored attempt. Otherwise the next row would meet a pending
    // login instead of its own reply.
    EXPECT_FALSE(stored(kLoginAttemptRecord).has_value()) << c.what;
  }
}

TEST_F(BrowserSignIn, ACallbackAfterTheAttemptExpiredIsRefusedAndTheAttemptStale) {
  auto user = platform.add_user("ada@example.com");
  platform.set_provider_user("google", user);
  ASSERT_TRUE(run(account_sign_in(context, "google")).ok());
  const auto back = *FakeAccountPlatform::provider_return(opened_last());
  // Exactly the lifetime of the attempt, not a second more: at 300 seconds it already counts as
  // expired.
  clock.advance(std::chrono::seconds(300));
  EXPECT_EQ(browser_get(back),
            redirect_reply(std::string(appconfig::deployment().website_origin) + "/auth/sign-in-failed"));
  ASSERT_TRUE(eventually([&] { return presented() == 1; }));
  const auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<std::string, json::Value>{"account-error", "LOGIN_ATTEMPT_EXPIRED"}));
  EXPECT_TRUE(platform.requests_to("/auth/v1/token").empty()) << "the code is never exchanged";
  EXPECT_FALSE(run(account_session(context)).ok());

  // A new attempt starts; one that is still stored but whose server is gone counts as stale.
  ASSERT_TRUE(run(account_sign_in(context, "google")).ok());
  // Stopping only the server leaves the record in the store, the state an attempt is in when
  // nothing can receive its callback any more.
  ASSERT_TRUE(run(store->callback().stop()).ok());
  ASSERT_TRUE(stored(kLoginAttemptRecord).has_value());
  // Asking for the status does more than report: it finds that no server is listening, answers
  // null and removes the stale record, as the next check shows.
  EXPECT_EQ(run(account_login_status(context)).value_or("<failed>"), json::Value(nullptr));
  EXPECT_FALSE(stored(kLoginAttemptRecord).has_value());
}

TEST(CallbackCode, TakesExactlyOneCodeOrTheProvidersError) {
  const auto redirect = *url::parse("kestro://auth/callback");
  struct Case {
    std::string callback;
    std::string expected;  // the code or the error
  };
  // The rows fix the limits and the precedence. A code of 2048 characters passes and one of 2049
  // does not; a parameter beside the code, a fragment or another path is refused. When an error is
  // present it wins over a code, and a known `error_code` wins over the general `error`, so
  // access_denied together with identity_already_exists reports the linked identity.
  const Case cases[] = {
      {"kestro://auth/callback?code=abc", "abc"},
      {"kestro://auth/callback?code=" + std::string(2048, 'c'), std::string(2048, 'c')},
      {"kestro://auth/callback?code=" + std::string(2049, 'c'), std::string(kInvalidAuthCallback)},
      {"kestro://auth/callback?code=", std::string(kInvalidAuthCallback)},
      {"kestro://auth/callback?code=a&state=b", std::string(kInvalidAuthCallback)},
      {"kestro://auth/callback", std::string(kInvalidAuthCallback)},
      {"kestro://auth/other?code=a", std::string(kInvalidAuthCallback)},
      {"kestro://auth/callback?code=a#x", std::string(kInvalidAuthCallback)},
      {"kestro://auth/callback?error=access_denied", std::string(kLoginCancelled)},
      {"kestro://auth/callback?error_code=user_cancelled_login", std::string(kLoginCancelled)},
      {"kestro://auth/callback?error=access_denied&error_code=identity_already_exists",
       std::string(kIdentityAlreadyLinked)},
      {"kestro://auth/callback?error=server_error&code=a", std::string(kProviderAuthFailed)},
  };
  for (const Case& c : cases) {
    auto code = callback_code(*url::parse(c.callback), redirect);
    // The code and the error share one expected string, as a row has just one of them. The label
    // is cut to 80 characters because two rows are over 2000 long.
    EXPECT_EQ(code.ok() ? *code : code.error(), c.expected) << c.callback.substr(0, 80);
  }
}

// A link planted at the name of a small private file, pointing out of the data folder, is
// replaced by the user's own file (mode 0600); the file it pointed to stays as it was.
TEST_F(BrowserSignIn, SmallPrivateFilesReplaceALinkAtTheirNameInsteadOfWritingThroughIt) {
  // A second folder holds the files the links point to, so writing through a link would show up
  // outside the data folder.
  test_support::TempFolder elsewhere;
  const codec::Uuid owner = codec::Uuid::v4();
  SignedOut signed_out;
  signed_out.set_path(folder.path() / "signed-out");
  auto user = platform.add_user("ada@example.com");
  platform.set_provider_user("google", user);
  // Each row names a file, runs the real code that writes it and checks the bytes left there. The
  // functions capture locals of this test by reference, so they may be called only within it.
  struct Case {
    std::string name;
    std::function<void()> write;
    std::function<void(const std::string& bytes)> check;
  };
  const std::vector<Case> cases = {
      {std::string(storage::kDeletedAccountPrefix) + owner.to_string(),
       [&] {
         storage::SessionsContext sessions{folder.path(), std::make_shared<storage::SessionsStore>(runtime),
                                           std::make_shared<storage::testing::FakeSessionsHost>()};
         // A failed ASSERT in here leaves just this function, so the checks in the loop below
         // still run for the row.
         ASSERT_TRUE(clear_local(sessions, owner).ok());
       },
       [](const std::string& bytes) { EXPECT_EQ(bytes, ""); }},
      {"signed-out", [&] { ASSERT_TRUE(signed_out.set().ok()); },
       [](const std::string& bytes) {
         // The written form of a UUID has 36 characters: 32 hex digits and 4 hyphens. A trailing
         // newline would make it 37.
         EXPECT_EQ(bytes.size(), 36u);
         EXPECT_TRUE(codec::Uuid::parse(bytes).ok()) << bytes;
       }},
      {kAccountCacheFile, [&] { write_account_cache(context, json::Value{{"id", user.id}}); },
       [&](const std::string& bytes) { EXPECT_EQ(bytes, R"({"id":")" + user.id + R"("})"); }},
      {kLoginProviderFile,
       [&] {
         // This file is written at the end of a sign-in, so the row goes through the whole flow
         // and waits for the window before the bytes are read.
         ASSERT_TRUE(run(account_sign_in(context, "google")).ok());
         const auto back = FakeAccountPlatform::provider_return(opened_last());
         ASSERT_TRUE(back.has_value());
         EXPECT_EQ(browser_get(*back),
                   redirect_reply(std::string(appconfig::deployment().website_origin) + "/auth/signed-in"));
         ASSERT_TRUE(eventually([&] { return presented() == 1; }));
       },
       [](const std::string& bytes) {
         // The session id is new each time, so only the text on either side of it is compared.
         EXPECT_TRUE(bytes.starts_with(R"({"session_id":")")) << bytes;
         EXPECT_TRUE(bytes.ends_with(R"(","provider":"google"})")) << bytes;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder.path() / c.name;
    const auto outside = elsewhere.path() / c.name;
    // The text includes the file's name, so it differs from row to row and from anything the
    // application writes.
    const std::string kept = "not the application's: " + c.name + "\n";
    test_support::write_text(outside, kept);
    std::filesystem::create_symlink(outside, path);

    c.write();
    EXPECT_EQ(read_text(outside), kept);
    struct stat st {};
    // `lstat` looks at the entry itself. `stat` would follow a link and report the regular file
    // behind it, and the next check would pass with the link still in place.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced by a file";
    // The mask keeps the set-id and sticky bits as well as the permissions, so the mode has to be
    // 0600 with none of them set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    c.check(read_text(path));
  }
}

}  // namespace
}  // namespace kestro::platform::testing
