/*
 * Tests the loopback server that takes a browser's sign-in callback, from building replies and
 * parsing request heads up to a listening server driven over real sockets. The fixture runs the
 * server on a two-thread runtime whose timers follow a manual clock, so a timeout fires only when
 * a test advances it, while the test thread plays the browser with blocking clients. The usual
 * path is prepare, which binds a port, then serve spawned on the runtime, then a join whose result
 * tells whether a callback came. Waits on the server are limited to 60 s of real time, so a hang
 * ends as a failed check.
 */
#include "src/account/browser_callback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/async/mutex.h"
#include "base/async/runtime.h"
#include "base/async/task_scope.h"
#include "base/async/task.h"
#include "base/async/timers.h"
#include "src/account/errors.h"
#include "src/deployment/deployment.h"
#include "src/telemetry/recording_client.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_server.h"

namespace kestro::platform {
namespace {

using namespace std::chrono_literals;

PlatformConfig test_config() {
  appconfig::AddOnSections sections;
  sections.emplace("kestro-platform", json::Value{{"supabaseUrl", "https://project.example"},
                                                  {"publishableKey", "sb_publishable_abcdefghijklmnopqrstuvwxyz01234"},
                                                  {"authRedirectUri", "kestro://auth/callback"},
                                                  {"region", "us-east-1"}});
  sections.emplace("deep-link", json::Value{{"desktop", {{"schemes", json::Value::array({"kestro"})}}}});
  return *PlatformConfig::from_sections(sections);
}

// A port that is free now (taken and given back).
std::uint16_t free_port() {
  // The port is held until the function returns. Nothing reserves the number after that, so
  // callers bind it straight away.
  test_support::RefusingPort taken;
  return static_cast<std::uint16_t>(taken.port());
}

// A blocking client connection to 127.0.0.1.
class Client {
 public:
  // A failed connect is only remembered, not asserted, because one test expects the refusal. On
  // success the kernel has queued the connection, which does not mean the server has accepted it
  // yet; tests that need that wait for the connection's timer instead.
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address must both be in network byte order, hence htons here and htonl below.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Loops because one send may take only part of the bytes. The server may close while a long
  // request is still being sent: MSG_NOSIGNAL turns that into an error return instead of a SIGPIPE
  // that would kill the test process, and the quiet return leaves the verdict to receive_all.
  void send(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Everything until the server closes (a generous deadline for a loaded machine).
  std::string receive_all() {
    std::string all;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd waiting{fd_, POLLIN, 0};
      // Waits in slices of 100 ms so that the deadline is looked at again even when nothing
      // arrives.
      if (::poll(&waiting, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative value an error such as a reset. Both count as
      // closed, and the bytes received so far are returned.
      if (n <= 0) return all;
      all.append(buffer, static_cast<std::size_t>(n));
    }
    // The marker keeps a connection that was never closed from passing as a closed one: where a
    // test expects "", it gets "<still open>" and fails with a readable text.
    return all + "<still open>";
  }

 private:
  // Owned by the client and closed in its destructor, so a Client must not be copied; tests that
  // need several hold them through unique_ptr.
  int fd_ = -1;
  bool connected_ = false;
};

// Takes its parameters by value so that they live in the coroutine frame and stay valid after the
// handler that made the coroutine has returned. The vector has no lock: the test reads it before
// any callback is sent and again after the server was joined.
asio::awaitable<Status> record_callback(std::shared_ptr<std::vector<std::string>> received, url::Url callback) {
  received->push_back(callback.href());
  co_return Status{};
}

asio::awaitable<Status> accept_callback(url::Url) { co_return Status{}; }

// Drops the result of serve, giving the awaitable<void> that the stop test passes to
// CallbackTask::start. The coroutine owns its share of the server, so the test can let go of its
// own; connections is only pointed to and must outlive the coroutine.
asio::awaitable<void> serve_forgetting(std::shared_ptr<BrowserCallback> server,
                                       std::function<asio::awaitable<Status>(url::Url)> handler,
                                       async::TaskScope* connections) {
  auto serving = serve(std::move(server), std::move(handler), *connections);
  (void)co_await std::move(serving);
}

// Cuts the scheme, host and port off the loopback address, leaving the path for hand-written
// request lines. An address without the marker would make find return npos and substr throw.
std::string path_of(const BrowserCallback& server) {
  const std::string url = server.loopback_url();
  return url.substr(url.find("/auth/callback/"));
}

// Pins the reply byte for byte, including the header order and the closing blank line. The server
// tests compare what they receive with the output of redirect_reply itself, so a changed header
// shows only here.
TEST(BrowserCallback, TheReplyIsAFixedRedirect) {
  EXPECT_EQ(redirect_reply("https://web.example/auth/signed-in"),
            "HTTP/1.1 303 See Other\r\nLocation: https://web.example/auth/signed-in\r\nContent-Length: 0\r\n"
            "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n");
}

TEST(BrowserCallback, OnlyAGetOfTheLoopbackPathIsACallback) {
  const auto loopback = *url::parse("http://127.0.0.1:55326/auth/callback/0b6c41a6-7a7d-4f39-9d11-2a0f5bb1c0de");
  const auto redirect = *url::parse("kestro://auth/callback");
  const std::string path = "/auth/callback/0b6c41a6-7a7d-4f39-9d11-2a0f5bb1c0de";
  struct Case {
    std::string line;
    const char* callback;  // nullptr: not a callback
  };
  const Case cases[] = {
      {"GET " + path + "?code=abc&state=1 HTTP/1.1", "kestro://auth/callback?code=abc&state=1"},
      {"GET " + path + " HTTP/1.1", "kestro://auth/callback"},
      {"GET  " + path + "?error=access_denied\tHTTP/1.0", "kestro://auth/callback?error=access_denied"},
      {"GET " + path + "?code=x#frag HTTP/1.1", nullptr},
      {"POST " + path + "?code=x HTTP/1.1", nullptr},
      {"get " + path + "?code=x HTTP/1.1", nullptr},
      {"GET /favicon.ico HTTP/1.1", nullptr},
      {"GET /auth/callback/other?code=x HTTP/1.1", nullptr},
      {"GET //127.0.0.1:55326" + path + "?code=x HTTP/1.1", nullptr},
      {"GET http://127.0.0.1:55326" + path + "?code=x HTTP/1.1", nullptr},
      {"GET / HTTP/1.1", nullptr},
      {"GET", nullptr},
  };
  for (const Case& c : cases) {
    auto callback = native_callback(c.line + "\r\nHost: 127.0.0.1\r\n\r\n", loopback, redirect);
    if (c.callback) {
      ASSERT_TRUE(callback.has_value()) << c.line;
      EXPECT_EQ(callback->href(), c.callback) << c.line;
    } else {
      // The streamed text is evaluated only when the check fails, which is exactly when callback
      // holds a value, so the dereference never meets an empty optional.
      EXPECT_FALSE(callback.has_value()) << c.line << " -> " << callback->href();
    }
  }
}

// The order of the members matters: each is built from the ones above it, and destruction runs in
// reverse, so the connection scope ends while the runtime still exists and the runtime ends before
// the clock.
class CallbackServer : public ::testing::Test {
 protected:
  time::ManualClock clock;
  std::shared_ptr<async::ManualTimers> timers = std::make_shared<async::ManualTimers>(clock);
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2, .timers = timers}};
  async::TaskScope connections{runtime, "callback connections"};
};

TEST_F(CallbackServer, TakesTheFirstFreePortAndReportsWhenNoneIs) {
  auto reports = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard reporting(reports);
  // Four ports that stay taken for the whole test, so binding any of them gives EADDRINUSE.
  test_support::RefusingPort a, b, c, d;
  const std::vector<std::uint16_t> busy = {static_cast<std::uint16_t>(a.port()), static_cast<std::uint16_t>(b.port()),
                                           static_cast<std::uint16_t>(c.port()), static_cast<std::uint16_t>(d.port())};
  auto none = BrowserCallback::prepare(test_config(), runtime.executor(), busy);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), kCallbackPortUnavailable);
  const auto events = reports->events_for("account_browser_callback");
  // One event covers the whole attempt, not one per port; its os_errors list has an entry for each
  // port tried.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, kNoCallbackPort);
  EXPECT_EQ(events[0].data["os_errors"], json::Value::array({EADDRINUSE, EADDRINUSE, EADDRINUSE, EADDRINUSE}));

  const std::uint16_t open = free_port();
  // The first entry is busy and the second is free, so prepare must go on after a failure and then
  // stop at the second.
  const std::vector<std::uint16_t> second_free = {busy[0], open, busy[1]};
  auto bound = BrowserCallback::prepare(test_config(), runtime.executor(), second_free);
  ASSERT_TRUE(bound.ok()) << bound.error();
  EXPECT_EQ((*bound)->port(), open);
  EXPECT_TRUE((*bound)->loopback_url().starts_with("http://127.0.0.1:" + std::to_string(open) + "/auth/callback/"));
  // The path ends in 36 characters, the length of a UUID as text: 32 hex digits and 4 hyphens.
  EXPECT_EQ((*bound)->loopback_url().size(), std::string("http://127.0.0.1:") .size() + std::to_string(open).size() +
                                                 std::string("/auth/callback/").size() + 36);
}

TEST_F(CallbackServer, AnswersOtherRequestsWithTheFailurePageAndServesTheFirstCallbackOnly) {
  const std::uint16_t port = free_port();
  const std::vector<std::uint16_t> ports = {port};
  auto server = *BrowserCallback::prepare(test_config(), runtime.executor(), ports);
  const std::string path = path_of(*server);
  auto received = std::make_shared<std::vector<std::string>>();
  // A plain lambda that calls a coroutine, not a coroutine itself: a coroutine's captures would
  // stay in the lambda object instead of its frame.
  std::function<asio::awaitable<Status>(url::Url)> handler = [received](url::Url callback) {
    return record_callback(received, std::move(callback));
  };
  // Clients connect right after this without waiting for serve to run, which relies on prepare
  // having opened the port already.
  auto serving = async::spawn_joinable(runtime, serve(server, handler, connections));
  const std::string failure = redirect_reply(server->failure_page());

  // A wrong path, the right path with the wrong method, and a target with a leading "//" each get
  // the failure redirect, and the server must go on listening for the next one.
  for (const std::string& request : std::vector<std::string>{std::string("GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"),
                              "POST " + path + "?code=x HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                              "GET //127.0.0.1" + path + "?code=x HTTP/1.1\r\n\r\n"}) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    client.send(request);
    EXPECT_EQ(client.receive_all(), failure) << request;
  }
  {
    Client oversized(port);
    // More than 9000 bytes and no blank line, so the head never ends. The manual clock stands
    // still in this test, so the close comes from the size and not from the head timer.
    oversized.send("GET " + path + "?code=" + std::string(9000, 'x'));
    EXPECT_EQ(oversized.receive_all(), "") << "closed without an answer";
  }
  EXPECT_TRUE(received->empty());

  Client browser(port);
  browser.send("GET " + path + "?code=X HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The address is spelled out from the website origin here, while the silent-connections test
  // uses success_page().
  EXPECT_EQ(browser.receive_all(), redirect_reply(std::string(appconfig::deployment().website_origin) + "/auth/signed-in"));
  auto result = async::block_on(runtime, serving.join(), 60s);
  // The result has three layers: the outer one covers the wait and the join, the optional tells
  // whether a callback came, and the Status inside is ok after a handler that answered ok.
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_TRUE((*result)->ok());
  EXPECT_EQ(*received, std::vector<std::string>{"kestro://auth/callback?code=X"});

  // The test still holds its pointer to the server, so the listener must have been closed by the
  // end of serving and not by the last owner going away.
  Client late(port);
  EXPECT_FALSE(late.connected()) << "no server after the first callback";
}

TEST_F(CallbackServer, SlowHeadsAreClosedAndTheWaitEnds) {
  const std::uint16_t port = free_port();
  const std::vector<std::uint16_t> ports = {port};
  auto server = *BrowserCallback::prepare(test_config(), runtime.executor(), ports);
  std::function<asio::awaitable<Status>(url::Url)> handler = accept_callback;
  auto serving = async::spawn_joinable(runtime, serve(server, handler, connections));
  ASSERT_TRUE(timers->wait_for_pending(1, 60s)) << "the 300 s wait";

  std::vector<std::unique_ptr<Client>> idle;
  // The pending timers are the overall wait plus one for each connection, so the goal for i = 0 is
  // 2. Waiting for it proves that the server has accepted the connection and started its timer.
  for (std::size_t i = 0; i < kCallbackConnections; ++i) {
    idle.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(idle.back()->connected());
    // Each examined connection waits on its own 5 s timer.
    ASSERT_TRUE(timers->wait_for_pending(2 + i, 60s)) << i;
  }

  // Must come after all the timers are pending: one started later would count its 5 s from the new
  // time and not fire in this step.
  timers->advance(5s);
  for (auto& client : idle) EXPECT_EQ(client->receive_all(), "") << "a head that took 5 s is closed unanswered";

  // The overall wait began before the 5 s step, so advancing by its full length takes the clock
  // past its end.
  timers->advance(kCallbackWait);
  auto result = async::block_on(runtime, serving.join(), 60s);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(result->has_value()) << "no callback came";
  auto again = BrowserCallback::prepare(test_config(), runtime.executor(), ports);
  EXPECT_TRUE(again.ok()) << "the port is free again";
}

// Another local process holding every place with silent connections cannot keep the browser out:
// each new connection closes the oldest silent one, and the callback is served.
TEST_F(CallbackServer, SilentConnectionsMakeWayForTheBrowsersCallback) {
  const std::uint16_t port = free_port();
  const std::vector<std::uint16_t> ports = {port};
  auto server = *BrowserCallback::prepare(test_config(), runtime.executor(), ports);
  const std::string path = path_of(*server);
  std::function<asio::awaitable<Status>(url::Url)> handler = accept_callback;
  auto serving = async::spawn_joinable(runtime, serve(server, handler, connections));
  ASSERT_TRUE(timers->wait_for_pending(1, 60s)) << "the 300 s wait";

  constexpr std::size_t kExtra = 2;
  std::vector<std::unique_ptr<Client>> idle;
  // Fills every place first, then adds two more: the first extra connection must push out idle[0],
  // the second idle[1].
  for (std::size_t i = 0; i < kCallbackConnections + kExtra; ++i) {
    idle.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(idle.back()->connected());
    if (i >= kCallbackConnections) {
      // No timer has fired: only the newer connection can have closed the oldest.
      EXPECT_EQ(idle[i - kCallbackConnections]->receive_all(), "") << i;
    }
    // The count grows up to one timer for each place plus the overall wait, then stays there,
    // because a connection that is pushed out takes its timer with it.
    ASSERT_TRUE(timers->wait_for_pending(1 + std::min(i + 1, kCallbackConnections), 60s)) << i;
  }

  Client browser(port);
  ASSERT_TRUE(browser.connected());
  browser.send("GET " + path + "?code=X HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(browser.receive_all(), redirect_reply(server->success_page()));
  auto result = async::block_on(runtime, serving.join(), 60s);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result->has_value()) << "the callback came";
  EXPECT_TRUE((*result)->ok());
  EXPECT_EQ(idle[kExtra]->receive_all(), "") << "the browser took the oldest silent connection's place";

  // Serving has already been joined, yet the remaining silent connections live on in the
  // connection scope, so their own head timers have to close them.
  timers->advance(kCallbackHeadTime);
  for (std::size_t i = kExtra + 1; i < idle.size(); ++i) {
    EXPECT_EQ(idle[i]->receive_all(), "") << i << ": the others are still closed after 5 s";
  }
}

TEST_F(CallbackServer, StopAbortsTheServer) {
  const std::uint16_t port = free_port();
  const std::vector<std::uint16_t> ports = {port};
  auto server = *BrowserCallback::prepare(test_config(), runtime.executor(), ports);
  std::function<asio::awaitable<Status>(url::Url)> handler = accept_callback;
  auto slot = std::make_shared<CallbackTask>();
  auto started = async::block_on(runtime, slot->start(runtime, serve_forgetting(server, handler, &connections)), 60s);
  ASSERT_TRUE(started.ok());
  // The fallback is the wrong answer on purpose, here false and after the stop true, so a failed
  // or timed-out call cannot pass.
  EXPECT_TRUE(async::block_on(runtime, slot->is_listening(), 60s).value_or(false));
  // Leaves the coroutine as the remaining owner known to this test, so the port can be bound again
  // only if stop really lets go of the coroutine's share.
  server.reset();
  ASSERT_TRUE(async::block_on(runtime, slot->stop(), 60s).ok());
  EXPECT_FALSE(async::block_on(runtime, slot->is_listening(), 60s).value_or(true));
  auto again = BrowserCallback::prepare(test_config(), runtime.executor(), ports);
  EXPECT_TRUE(again.ok()) << "the listener closed with the stopped server";
}

// A completion that waits for a lock (the account's, held by a sign-out) is aborted by stop:
// stop returns while the lock is still held, and nothing after the wait ever runs.
TEST_F(CallbackServer, StopAbortsACompletionWaitingOnALock) {
  auto lock = std::make_shared<async::Mutex<>>();
  auto held = lock->try_lock();
  ASSERT_TRUE(held.has_value());
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  auto got_the_lock = std::make_shared<std::atomic<bool>>(false);
  // Has no captures: everything comes in as a parameter and is copied into the coroutine frame,
  // which outlives this full expression.
  auto body = [](std::shared_ptr<async::Mutex<>> lock, std::shared_ptr<std::atomic<bool>> waiting,
                 std::shared_ptr<std::atomic<bool>> got_the_lock) -> asio::awaitable<void> {
    waiting->store(true);
    auto locking = lock->lock();
    auto guard = co_await std::move(locking);
    // Reached only when the lock is granted, so the flag shows whether anything after the wait has
    // run.
    got_the_lock->store(true);
  };
  auto slot = std::make_shared<CallbackTask>();
  ASSERT_TRUE(async::block_on(runtime, slot->start(runtime, body(lock, waiting, got_the_lock)), 60s).ok());
  // The flag is set just before the lock is awaited, so from here the body is at the wait or about
  // to enter it. It cannot get past it, as held still owns the lock.
  ASSERT_TRUE(test_support::eventually([&] { return waiting->load(); }));
  EXPECT_TRUE(async::block_on(runtime, slot->is_listening(), 60s).value_or(false));

  ASSERT_TRUE(async::block_on(runtime, slot->stop(), 60s).ok()) << "stop does not wait for the lock";
  EXPECT_FALSE(async::block_on(runtime, slot->is_listening(), 60s).value_or(true));
  held.reset();
  // The lock is free again and can be taken: the aborted wait left no claim on it.
  auto again = async::block_on(runtime, lock->lock(), 60s);
  ASSERT_TRUE(again.ok());
  // Checked last, after the lock was freed and taken once more, so a waiter that had outlived stop
  // would have had its chance to set the flag.
  EXPECT_FALSE(got_the_lock->load());
}

}  // namespace
}  // namespace kestro::platform
