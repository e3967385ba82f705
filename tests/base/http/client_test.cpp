#include "base/http/client.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/sse_parser.h"
#include "tests/support/loopback_server.h"

namespace kestro::http {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using test_support::LoopbackServer;
using test_support::Part;
using test_support::RecordedRequest;
using test_support::RefusingPort;
using test_support::Reply;
using SteadyClock = std::chrono::steady_clock;

// ASSERT_TRUE for coroutine bodies, where gtest's `return` cannot be used:
// CO_ASSERT_TRUE(response, << response.error().message);
#define CO_ASSERT_TRUE(condition, ...)                             \
  do {                                                             \
    if (!(condition)) {                                            \
      ADD_FAILURE() << "Failed: " #condition " " __VA_ARGS__;      \
      co_return;                                                   \
    }                                                              \
  } while (false)

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * 1024;

// Runs a coroutine to its end on a fresh single-threaded io_context.
template <class F>
void run(F&& coroutine) {
  asio::io_context io;
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(io, std::forward<F>(coroutine), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(finished);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Client make_client(ClientOptions options = {}) {
  if (options.trusted_ca_pem.empty()) options.trusted_ca_pem = test_support::test_pki().ca_pem;
  // A hang guard: a request that hangs fails instead of blocking the runner. The bodies here are
  // at most a few megabytes, which a loaded machine sends in seconds even under ThreadSanitizer.
  if (!options.timeout) options.timeout = 60s;
  auto client = Client::create(std::move(options));
  if (!client) {
    ADD_FAILURE() << client.error().message;
    std::abort();
  }
  return std::move(client).value();
}

// A body whose bytes depend on their position, so that lost or reordered pieces show.
std::string pattern(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return body;
}

std::vector<Part> split_into_parts(const std::string& body, std::size_t part_size) {
  std::vector<Part> parts;
  for (std::size_t at = 0; at < body.size(); at += part_size) {
    parts.push_back(Part{0ms, body.substr(at, part_size)});
  }
  return parts;
}

long elapsed_ms(SteadyClock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count());
}

class HttpClientTest : public ::testing::Test {
 protected:
  Request request(std::string_view path) const {
    Request r;
    r.url = server_.url(path);
    r.proxy = Proxy::kOff;
    return r;
  }

  LoopbackServer server_;
  Client client_ = make_client();
};

TEST_F(HttpClientTest, HandsOverHeadersFirstThenTheBodyAsItArrives) {
  // The whole stream, read piece by piece.
  server_.on("GET", "/events",
             Reply::event_stream({{0ms, "event: delta\ndata: hel"},
                                  {0ms, "lo\n\n"},
                                  {50ms, "data: world\n\n"}}));
  // The same start, then a stall that outlasts the test (the server cuts it short when it stops):
  // the first event can only arrive if it is handed over as soon as it came.
  server_.on("GET", "/stalled-events",
             Reply::event_stream({{0ms, "event: delta\ndata: hel"},
                                  {0ms, "lo\n\n"},
                                  {600s, "data: world\n\n"}}));
  run([&]() -> asio::awaitable<void> {
    auto response = co_await client_.send(request("/events"));
    CO_ASSERT_TRUE(response, << response.error().message);
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->header("content-type"), "text/event-stream");

    SseParser parser;
    std::vector<SseEvent> events;
    for (;;) {
      auto chunk = co_await response->next_chunk();
      CO_ASSERT_TRUE(chunk, << chunk.error().message);
      if (!chunk->has_value()) break;
      EXPECT_TRUE(parser.feed(**chunk, events));
    }
    EXPECT_TRUE(parser.finish());
    CO_ASSERT_TRUE(events.size() == 2u);
    EXPECT_EQ(events[0].event, "delta");
    EXPECT_EQ(events[0].data, "hello");
    EXPECT_EQ(events[1].data, "world");
  });
  run([&]() -> asio::awaitable<void> {
    auto response = co_await client_.send(request("/stalled-events"));
    CO_ASSERT_TRUE(response, << response.error().message);
    SseParser parser;
    std::vector<SseEvent> events;
    while (events.empty()) {
      auto chunk = co_await response->next_chunk();
      CO_ASSERT_TRUE(chunk, << chunk.error().message);
      CO_ASSERT_TRUE(chunk->has_value());
      EXPECT_TRUE(parser.feed(**chunk, events));
    }
    EXPECT_EQ(events[0].data, "hello");
  });
}

struct CapCase {
  std::size_t cap;
  bool chunked;
};

TEST_F(HttpClientTest, BodyCapPassesExactlyTheCapAndFailsOneByteOver) {
  // A cap below the bytes the engine holds for a reader (256 KiB) and one several times that, each
  // with a declared length and chunked. The cap is counted the same way whatever its size: bodies
  // of many megabytes only made the test slow (minutes under ThreadSanitizer on a busy machine).
  const CapCase cases[] = {{64 * KiB, false}, {64 * KiB, true}, {1 * MiB, false}, {1 * MiB, true}};
  for (const CapCase& c : cases) {
    for (std::size_t size : {c.cap, c.cap + 1}) {
      SCOPED_TRACE("cap " + std::to_string(c.cap) + ", body " + std::to_string(size) +
                   (c.chunked ? ", chunked" : ", with length"));
      const std::string body = pattern(size);
      Reply reply;
      if (c.chunked) {
        // Chunks that end neither at the cap nor at the engine's buffer.
        reply.parts = split_into_parts(body, 100 * KiB);
        reply.chunked = true;
      } else {
        reply.body = body;
      }
      server_.on("GET", "/body", reply);
      run([&]() -> asio::awaitable<void> {
        auto response = co_await client_.send(request("/body"));
        CO_ASSERT_TRUE(response, << response.error().message);
        auto read = co_await response->read_all(c.cap);
        if (size == c.cap) {
          CO_ASSERT_TRUE(read, << read.error().message);
          EXPECT_TRUE(*read == body);
        } else {
          CO_ASSERT_TRUE(!read);
          EXPECT_EQ(read.error().code(), "BODY_TOO_LARGE");
          // The failure sticks.
          auto again = co_await response->next_chunk();
          EXPECT_EQ(again.error().kind, ErrorKind::kBodyTooLarge);
        }
      });
    }
  }
}

TEST_F(HttpClientTest, TimeOutCoversTheWaitForHeadersAndTheBody) {
  // The stalls outlast every time-out here; the server cuts them short when it stops.
  Reply stalled_head = Reply::text(200, "late");
  stalled_head.head_delay = 600s;
  Reply stalled_body;
  stalled_body.parts = {{0ms, "partial"}, {600s, "rest"}};
  server_.on("GET", "/stalled-head", stalled_head);
  server_.on("GET", "/stalled-body", stalled_body);
  server_.on("GET", "/ping", Reply::text(200, "pong"));

  struct Case {
    const char* path;
    bool from_client;  // the client's default instead of the request's own time-out
    // A time-out that only has to expire during a stall is short. One that the head of the reply
    // has to beat leaves a loaded machine time to send it.
    std::chrono::milliseconds limit;
  };
  for (const Case c : {Case{"/stalled-head", false, 250ms}, Case{"/stalled-body", false, 2s},
                       Case{"/stalled-head", true, 250ms}, Case{"/stalled-body", true, 2s}}) {
    SCOPED_TRACE(std::string(c.path) + (c.from_client ? " (client time-out)" : ""));
    ClientOptions short_timeout;
    short_timeout.timeout = c.limit;
    Client client = c.from_client ? make_client(short_timeout) : client_;
    Request r = request(c.path);
    if (!c.from_client) r.timeout = c.limit;
    // A connection made beforehand keeps the handshake out of the time being measured. The
    // request that makes it has a time-out of its own, not the short one under test.
    run([&]() -> asio::awaitable<void> {
      Request ping = request("/ping");
      ping.timeout = 120s;
      auto pong = co_await client.send(ping);
      CO_ASSERT_TRUE(pong, << pong.error().message);
      EXPECT_EQ((co_await pong->read_all()).value_or(""), "pong");
    });
    const std::string expired =
        "The request did not finish within " + std::to_string(c.limit.count()) + " ms";
    const auto start = SteadyClock::now();
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client.send(r);
      if (std::string_view(c.path) == "/stalled-head") {
        CO_ASSERT_TRUE(!response);
        EXPECT_EQ(response.error().kind, ErrorKind::kTimeout);
        EXPECT_EQ(response.error().message, expired);
        co_return;
      }
      CO_ASSERT_TRUE(response, << response.error().message);
      auto first = co_await response->next_chunk();
      CO_ASSERT_TRUE(first, << first.error().message);
      EXPECT_EQ(first->value_or(""), "partial");
      auto next = co_await response->next_chunk();
      CO_ASSERT_TRUE(!next);
      EXPECT_EQ(next.error().code(), "TIMEOUT");
    });
    EXPECT_GE(elapsed_ms(start), c.limit.count() - 10);
    // Ended by the time-out, long before the stall would have.
    EXPECT_LT(elapsed_ms(start), 60'000);
  }
}

// The read time-out bounds the server's silence, before the headers and between parts of the body;
// a reader that leaves arrived bytes unread for longer is not the server keeping quiet.
TEST_F(HttpClientTest, ReadTimeOutEndsAReplyThatFallsSilentButNotASlowReader) {
  Reply stalled_head = Reply::text(200, "late");
  stalled_head.head_delay = 10s;
  Reply stalled_body;
  stalled_body.parts = {{0ms, "partial"}, {10s, "rest"}};
  const std::string large = pattern(MiB);
  server_.on("GET", "/stalled-head", stalled_head);
  server_.on("GET", "/stalled-body", stalled_body);
  server_.on("GET", "/large", Reply::text(200, large));
  ClientOptions options;
  options.read_timeout = 300ms;
  Client client = make_client(options);
  ClientOptions patient_options;
  patient_options.read_timeout = 2s;
  Client patient = make_client(patient_options);
  const std::string silent = "No part of the reply arrived within 300 ms";

  run([&]() -> asio::awaitable<void> {
    auto head = co_await client.send(request("/stalled-head"));
    CO_ASSERT_TRUE(!head);
    EXPECT_EQ(head.error().kind, ErrorKind::kTimeout);
    EXPECT_EQ(head.error().message, silent);

    auto body = co_await client.send(request("/stalled-body"));
    CO_ASSERT_TRUE(body, << body.error().message);
    auto first = co_await body->next_chunk();
    CO_ASSERT_TRUE(first, << first.error().message);
    EXPECT_EQ(first->value_or(""), "partial");
    auto next = co_await body->next_chunk();
    CO_ASSERT_TRUE(!next);
    EXPECT_EQ(next.error().message, silent);

    // The engine stops taking bytes while they wait unread; meanwhile the time-out does not run.
    // While the bytes flow the time-out does run, and a loaded machine can leave the test server
    // without a core for 300 ms: this client allows 2 s of silence, and the reader leaves its bytes
    // unread for longer than that.
    auto slow = co_await patient.send(request("/large"));
    CO_ASSERT_TRUE(slow, << slow.error().message);
    auto start = co_await slow->next_chunk();
    CO_ASSERT_TRUE(start, << start.error().message);
    co_await sleep_for(3s);
    auto rest = co_await slow->read_all();
    CO_ASSERT_TRUE(rest, << rest.error().message);
    EXPECT_TRUE(start->value_or("") + *rest == large);
  });
}

TEST_F(HttpClientTest, CancellingTheWaitForHeadersReturnsAtOnce) {
  Reply stalled = Reply::text(200, "late");
  stalled.head_delay = 600s;  // cut short when the server stops
  server_.on("GET", "/stalled", stalled);
  const auto start = SteadyClock::now();
  run([&]() -> asio::awaitable<void> {
    auto winner = co_await (client_.send(request("/stalled")) || sleep_for(100ms));
    EXPECT_EQ(winner.index(), 1u);
  });
  // Ended by the cancellation, long before the stall would have.
  EXPECT_LT(elapsed_ms(start), 60'000);
}

TEST_F(HttpClientTest, CancellingOrDroppingAResponseTearsTheConnectionDown) {
  Reply ticking;
  ticking.parts.push_back({0ms, "first"});
  for (int i = 0; i < 100; ++i) ticking.parts.push_back({50ms, "tick"});
  ticking.chunked = true;
  server_.on("GET", "/ticking", ticking);

  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled read" : "dropped response");
    const std::size_t closed_before = server_.closed_connections();
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client_.send(request("/ticking"));
      CO_ASSERT_TRUE(response, << response.error().message);
      auto first = co_await response->next_chunk();
      CO_ASSERT_TRUE(first, << first.error().message);
      if (!cancel) co_return;  // the response goes out of scope mid-body
      // Reading until the race is lost: the timer fires while a read waits for the next tick.
      for (;;) {
        auto raced = co_await (response->next_chunk() || sleep_for(20ms));
        if (raced.index() == 1) break;
      }
      auto after = co_await response->next_chunk();
      CO_ASSERT_TRUE(!after);
      EXPECT_EQ(after.error().kind, ErrorKind::kCancelled);
    });
    EXPECT_TRUE(server_.wait_for_closed_connections(closed_before + 1, 60s));  // a hang guard
  }
}

// Completes once `server` has received `count` requests.
asio::awaitable<void> until_received(const LoopbackServer& server, std::size_t count) {
  while (server.requests().size() < count) co_await sleep_for(1ms);
}

// The program abandons requests when an action is cancelled, on sign-out and on time-outs. An
// abandoned request's connection goes with it: the next request to the same server never waits
// behind the reply that was given up.
TEST_F(HttpClientTest, ARequestAfterAnAbandonedOneIsAnswered) {
  Reply stalled_head = Reply::text(200, "late");
  stalled_head.head_delay = 600s;  // cut short when the server stops
  Reply stalled_body;
  stalled_body.parts = {{0ms, "partial"}, {600s, "rest"}};
  server_.on("GET", "/stalled-head", stalled_head);
  server_.on("GET", "/stalled-body", stalled_body);
  server_.on("GET", "/next", Reply::text(200, "answered"));

  enum class Abandon { kWhileWaitingForTheHead, kWhileReadingTheBody, kByDroppingTheResponse };
  struct Case {
    const char* what;
    const char* path;
    Abandon how;
  };
  for (const Case c : {Case{"cancelled while waiting for the head", "/stalled-head",
                            Abandon::kWhileWaitingForTheHead},
                       Case{"cancelled while reading the body", "/stalled-body",
                            Abandon::kWhileReadingTheBody},
                       Case{"dropped with its body unread", "/stalled-body",
                            Abandon::kByDroppingTheResponse}}) {
    SCOPED_TRACE(c.what);
    const std::size_t before = server_.requests().size();
    run([&]() -> asio::awaitable<void> {
      if (c.how == Abandon::kWhileWaitingForTheHead) {
        // Given up once the server holds it, not before it was sent.
        auto raced = co_await (client_.send(request(c.path)) || until_received(server_, before + 1));
        CO_ASSERT_TRUE(raced.index() == 1u);
        co_return;
      }
      auto response = co_await client_.send(request(c.path));
      CO_ASSERT_TRUE(response, << response.error().message);
      auto first = co_await response->next_chunk();
      CO_ASSERT_TRUE(first && first->has_value());
      if (c.how == Abandon::kWhileReadingTheBody) {
        auto raced = co_await (response->next_chunk() || sleep_for(50ms));
        CO_ASSERT_TRUE(raced.index() == 1u);
      }
    });
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client_.send(request("/next"));
      CO_ASSERT_TRUE(response, << response.error().message);
      EXPECT_EQ((co_await response->read_all()).value_or(""), "answered");
    });
    ASSERT_EQ(server_.requests().size(), before + 2);
    EXPECT_EQ(server_.requests().back().path, "/next");
  }
}

TEST_F(HttpClientTest, RefusesHeadersMethodsAndUrlsThatHttpDoesNotAllow) {
  struct Case {
    const char* what;
    Request request;
  };
  auto with_header = [&](std::string name, std::string value) {
    Request r = request("/never");
    r.headers = {{"Accept", "*/*"}, {std::move(name), std::move(value)}};
    return r;
  };
  auto with_method = [&](std::string method) {
    Request r = request("/never");
    r.method = std::move(method);
    return r;
  };
  Request bad_url = request("/never");
  bad_url.url += "\r\nX-Injected: 1";
  const Case cases[] = {
      {"CR LF in a value", with_header("Authorization", "Bearer t\r\nX-Injected: 1")},
      {"LF in a value", with_header("X-Note", "a\nb")},
      {"CR in a value", with_header("X-Note", "a\rb")},
      {"NUL in a value", with_header("X-Note", std::string("a\0b", 3))},
      {"DEL in a value", with_header("X-Note", "a\x7f")},
      {"non-ASCII value", with_header("X-Note", "caf\xC3\xA9")},
      {"empty name", with_header("", "x")},
      {"space in a name", with_header("X Note", "x")},
      {"colon in a name", with_header("X-Note:", "x")},
      {"CR LF in a name", with_header("X-Note\r\nX-Injected", "x")},
      {"space in the method", with_method("GET /x")},
      {"empty method", with_method("")},
      {"CR LF in the URL", bad_url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client_.send(c.request);
      CO_ASSERT_TRUE(!response);
      EXPECT_EQ(response.error().code(), "INVALID_REQUEST");
      // The text never repeats what the caller put in the header.
      EXPECT_EQ(response.error().message.find("Bearer"), std::string::npos);
    });
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyExactlyAsGiven) {
  server_.on("POST", "/actions", Reply::json(201, R"({"ok":true})"));
  server_.on("DELETE", "/actions/1", Reply::text(204, ""));
  Request post = request("/actions");
  post.method = "POST";
  post.headers = {{"X-Kestro-API-Version", "1"},
                  {"X-Kestro-App-Version", "0.3.26"},
                  {"X-Kestro-Platform", "linux"},
                  {"apikey", "publishable"},
                  {"x-region", "eu"},
                  {"Authorization", "Bearer token\twith tab"},
                  {"X-Empty", ""}};
  post.body = std::string(3000, 'j');  // large enough that libcurl would otherwise ask to continue
  Request remove = request("/actions/1");
  remove.method = "DELETE";

  run([&]() -> asio::awaitable<void> {
    auto created = co_await client_.send(post);
    CO_ASSERT_TRUE(created, << created.error().message);
    EXPECT_EQ(created->status(), 201);
    EXPECT_EQ((co_await created->read_all()).value_or(""), R"({"ok":true})");
    auto removed = co_await client_.send(remove);
    CO_ASSERT_TRUE(removed, << removed.error().message);
    EXPECT_EQ(removed->status(), 204);
    EXPECT_EQ((co_await removed->read_all()).value_or("x"), "");
  });

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const RecordedRequest& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/actions");
  EXPECT_EQ(sent.body, post.body);
  test_support::HeaderList ours;
  for (const auto& [name, value] : sent.headers) {
    for (const Header& header : post.headers) {
      if (header.name == name) ours.emplace_back(name, value);
    }
  }
  test_support::HeaderList expected;
  for (const Header& header : post.headers) expected.emplace_back(header.name, header.value);
  EXPECT_EQ(ours, expected);
  // No form content type on an unlabelled body, and no 100-continue round trip.
  EXPECT_EQ(sent.header("Content-Type"), std::nullopt);
  EXPECT_EQ(sent.header("Expect"), std::nullopt);
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].body, "");
}

TEST_F(HttpClientTest, HandsRedirectsBackWithoutFollowingThem) {
  Reply redirect = Reply::text(302, "moved");
  redirect.headers.emplace_back("Location", "/elsewhere");
  server_.on("GET", "/start", redirect);
  server_.on("GET", "/elsewhere", Reply::text(200, "followed"));
  run([&]() -> asio::awaitable<void> {
    auto response = co_await client_.send(request("/start"));
    CO_ASSERT_TRUE(response, << response.error().message);
    EXPECT_EQ(response->status(), 302);
    EXPECT_EQ(response->header("LOCATION"), "/elsewhere");
    EXPECT_EQ((co_await response->read_all()).value_or(""), "moved");
  });
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].path, "/start");
}

TEST_F(HttpClientTest, RefusesCertificatesItDoesNotTrust) {
  server_.on("GET", "/secret", Reply::text(200, "secret"));
  auto other = test_support::make_test_pki("Other Authority");
  ASSERT_TRUE(other);
  struct Case {
    const char* what;
    std::string trusted;
  };
  // An empty PEM leaves the system's store in charge, which knows nothing of the test authority.
  for (const Case& c : {Case{"system store", ""}, Case{"another authority", other->ca_pem}}) {
    SCOPED_TRACE(c.what);
    ClientOptions options;
    options.trusted_ca_pem = c.trusted;
    options.timeout = 20s;
    auto client = Client::create(options);
    ASSERT_TRUE(client);
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client->send(request("/secret"));
      CO_ASSERT_TRUE(!response);
      EXPECT_EQ(response.error().code(), "TLS_FAILED") << response.error().message;
    });
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST(HttpClient, PlainHttpOnlyWhenTheRequestAllowsIt) {
  LoopbackServer server(LoopbackServer::Scheme::kHttp);
  server.on("GET", "/page", Reply::text(200, "<html></html>", "text/html"));
  Client client = make_client();
  Request r;
  r.url = server.url("/page");
  r.proxy = Proxy::kOff;
  run([&]() -> asio::awaitable<void> {
    auto refused = co_await client.send(r);
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().code(), "SCHEME_NOT_ALLOWED");
    EXPECT_TRUE(server.requests().empty());

    r.schemes = Schemes::kHttpAndHttps;
    auto allowed = co_await client.send(r);
    CO_ASSERT_TRUE(allowed, << allowed.error().message);
    EXPECT_EQ(allowed->status(), 200);
  });
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, ProxyOffIgnoresTheEnvironmentsProxy) {
  LoopbackServer target(LoopbackServer::Scheme::kHttp);
  LoopbackServer proxy(LoopbackServer::Scheme::kHttp);
  target.on("GET", "/direct", Reply::text(200, "direct"));
  proxy.otherwise([](const RecordedRequest&) { return Reply::text(200, "via proxy"); });
  ::setenv("http_proxy", proxy.origin().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  Client client = make_client();

  for (const Proxy mode : {Proxy::kSystem, Proxy::kOff}) {
    Request r;
    r.url = target.url("/direct");
    r.schemes = Schemes::kHttpAndHttps;
    r.proxy = mode;
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client.send(r);
      CO_ASSERT_TRUE(response, << response.error().message);
      EXPECT_EQ((co_await response->read_all()).value_or(""),
                mode == Proxy::kOff ? "direct" : "via proxy");
    });
  }
  ::unsetenv("http_proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, target.url("/direct"));
  ASSERT_EQ(target.requests().size(), 1u);
}

TEST_F(HttpClientTest, ConnectionLostMidBodyFailsAfterTheBytesThatArrived) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    Reply cut;
    cut.parts = {{0ms, "0123456789"}};
    cut.chunked = chunked;
    cut.declared_length = 100;
    cut.drop_after_parts = true;
    server_.on("GET", "/cut", cut);
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client_.send(request("/cut"));
      CO_ASSERT_TRUE(response, << response.error().message);
      std::string received;
      for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) {
          EXPECT_EQ(chunk.error().code(), "NETWORK_UNAVAILABLE");
          break;
        }
        CO_ASSERT_TRUE(chunk->has_value(), << "the body ended without an error");
        received += **chunk;
      }
      EXPECT_EQ(received, "0123456789");
    });
  }
}

TEST(HttpClient, RefusedConnectionIsANetworkFailure) {
  RefusingPort refusing;
  const int port = refusing.port();
  Client client = make_client();
  Request r;
  r.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  r.proxy = Proxy::kOff;
  run([&]() -> asio::awaitable<void> {
    auto response = co_await client.send(r);
    CO_ASSERT_TRUE(!response);
    EXPECT_EQ(response.error().kind, ErrorKind::kNetwork) << response.error().message;
  });
}

// A listener that never accepts and whose queue is full: the kernel drops further connection
// attempts, so connecting hangs until the client gives up.
class UnansweredListener {
 public:
  UnansweredListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "could not listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd entry{filler_, POLLOUT, 0};
    ::poll(&entry, 1, 1000);
  }
  ~UnansweredListener() {
    ::close(filler_);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

TEST(HttpClient, GivesUpConnectingAfterTheConnectTimeout) {
  UnansweredListener listener;
  ClientOptions options;
  options.connect_timeout = 200ms;
  Client client = make_client(options);
  Request r;
  r.url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/";
  r.proxy = Proxy::kOff;
  const auto start = SteadyClock::now();
  run([&]() -> asio::awaitable<void> {
    auto response = co_await client.send(r);
    CO_ASSERT_TRUE(!response);
    EXPECT_EQ(response.error().kind, ErrorKind::kTimeout) << response.error().message;
  });
  EXPECT_GE(elapsed_ms(start), 190);
  // Ended by the given time-out, not the default one of ten seconds.
  EXPECT_LT(elapsed_ms(start), 9000);
}

// The threads of this process named "kestro-http": one per running client.
std::ptrdiff_t client_threads() {
  std::ptrdiff_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == "kestro-http";
  }
  return count;
}

// The count once it reaches `expected`, or the last count after a long wait. A joined thread can
// still be listed for a moment: join returns when the thread has left, before the system drops
// its entry.
std::ptrdiff_t client_threads_once(std::ptrdiff_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::ptrdiff_t count = client_threads();
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    count = client_threads();
  }
  return count;
}

TEST(HttpClient, DrivesItsTransfersOnANamedThread) {
  const auto before = client_threads();
  {
    Client client = make_client();
    EXPECT_EQ(client_threads(), before + 1);
  }
  EXPECT_EQ(client_threads_once(before), before);
}

TEST(HttpClient, EveryoneWithTheDefaultOptionsSharesOneClient) {
  auto shared = shared_client();
  ASSERT_TRUE(shared) << shared.error().message;
  const auto running = client_threads();

  ClientOptions trusting;
  trusting.trusted_ca_pem = test_support::test_pki().ca_pem;
  ClientOptions timed;
  timed.timeout = 5s;
  ClientOptions pinned;
  pinned.resolve = {{"jobs.kestro.invalid", 443, {"127.0.0.1"}}};
  const struct {
    const char* name;
    ClientOptions options;
    bool shared;
  } cases[] = {
      {"defaults", ClientOptions{}, true},
      {"a trusted authority", trusting, false},
      {"a whole-request time-out", timed, false},
      {"a pinned address", pinned, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = client_for(c.options);
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_EQ(*client == *shared, c.shared);
    EXPECT_EQ(client_threads_once(running + (c.shared ? 0 : 1)), running + (c.shared ? 0 : 1));
  }
  EXPECT_EQ(*shared_client(), *shared);
  EXPECT_EQ(client_threads_once(running), running);

  // The shared client sends like any other.
  LoopbackServer server(LoopbackServer::Scheme::kHttp);
  server.on("GET", "/shared", Reply::text(200, "shared"));
  Request r;
  r.url = server.url("/shared");
  r.schemes = Schemes::kHttpAndHttps;
  r.proxy = Proxy::kOff;
  r.timeout = 20s;
  run([&]() -> asio::awaitable<void> {
    auto response = co_await shared->send(r);
    CO_ASSERT_TRUE(response, << response.error().message);
    EXPECT_EQ((co_await response->read_all()).value_or(""), "shared");
  });
}

TEST(HttpClient, ResolvePinSendsAHostNameToTheGivenAddress) {
  LoopbackServer server(LoopbackServer::Scheme::kHttp);
  server.on("GET", "/pinned", Reply::text(200, "pinned"));
  const auto port = static_cast<std::uint16_t>(server.port());
  ClientOptions pinned;
  pinned.resolve = {{"jobs.kestro.invalid", port, {"127.0.0.1"}}};
  Client client = make_client(pinned);
  Request r;
  r.url = "http://jobs.kestro.invalid:" + std::to_string(port) + "/pinned";
  r.schemes = Schemes::kHttpAndHttps;
  r.proxy = Proxy::kOff;
  run([&]() -> asio::awaitable<void> {
    auto response = co_await client.send(r);
    CO_ASSERT_TRUE(response, << response.error().message);
    EXPECT_EQ((co_await response->read_all()).value_or(""), "pinned");
  });
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Host"), "jobs.kestro.invalid:" + std::to_string(port));

  ClientOptions bad_pin;
  bad_pin.resolve = {{"jobs.kestro.invalid", port, {"not-an-address"}}};
  auto bad = Client::create(bad_pin);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "HTTP_CLIENT_FAILED");
}

TEST(HttpClient, SocketGateSeesEveryConnectionAndCanRefuseIt) {
  LoopbackServer server(LoopbackServer::Scheme::kHttp);
  server.on("GET", "/gated", Reply::text(200, "through"));
  const auto port = static_cast<std::uint16_t>(server.port());
  std::vector<std::string> seen;
  bool allow = false;
  ClientOptions gated;
  gated.resolve = {{"jobs.kestro.invalid", port, {"127.0.0.1"}}};
  gated.socket_gate = std::make_shared<const std::function<bool(std::string_view)>>(
      [&](std::string_view address) {
        seen.emplace_back(address);
        return allow;
      });
  Client client = make_client(gated);
  Request r;
  r.url = "http://jobs.kestro.invalid:" + std::to_string(port) + "/gated";
  r.schemes = Schemes::kHttpAndHttps;
  r.proxy = Proxy::kOff;
  run([&]() -> asio::awaitable<void> {
    auto refused = co_await client.send(r);
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::kNetwork);
    allow = true;
    auto response = co_await client.send(r);
    CO_ASSERT_TRUE(response, << response.error().message);
    EXPECT_EQ((co_await response->read_all()).value_or(""), "through");
  });
  EXPECT_EQ(server.requests().size(), 1u);
  ASSERT_GE(seen.size(), 2u);
  for (const std::string& address : seen) EXPECT_EQ(address, "127.0.0.1");
}

TEST_F(HttpClientTest, ConcurrentRequestsOnOneClientKeepTheirBodiesApart) {
  constexpr int kRequests = 8;
  std::vector<std::string> bodies;
  for (int i = 0; i < kRequests; ++i) {
    bodies.push_back(pattern(300 * KiB + static_cast<std::size_t>(i)));
    Reply reply;
    reply.parts = split_into_parts(bodies.back(), 64 * KiB);
    reply.chunked = i % 2 == 0;
    server_.on("GET", "/item/" + std::to_string(i), reply);
  }
  std::vector<std::optional<std::string>> received(kRequests);
  asio::io_context io;
  for (int i = 0; i < kRequests; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto response = co_await client_.send(request("/item/" + std::to_string(i)));
          if (!response) co_return;
          // Slow readers make the engine hold back and resume their transfers.
          co_await sleep_for(20ms);
          auto body = co_await response->read_all();
          if (body) received[static_cast<std::size_t>(i)] = std::move(*body);
        },
        asio::detached);
  }
  io.run();
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(received[static_cast<std::size_t>(i)].has_value()) << "request " << i;
    EXPECT_TRUE(*received[static_cast<std::size_t>(i)] == bodies[static_cast<std::size_t>(i)])
        << "request " << i;
  }
}

TEST_F(HttpClientTest, RequestsInFlightFailWhenTheClientShutsDown) {
  Reply stalled = Reply::text(200, "late");
  stalled.head_delay = 600s;  // cut short when the server stops
  server_.on("GET", "/stalled", stalled);
  std::optional<Client> client = make_client();
  const auto start = SteadyClock::now();
  run([&]() -> asio::awaitable<void> {
    auto shut_down_soon = [&]() -> asio::awaitable<void> {
      co_await sleep_for(100ms);
      client.reset();
      co_await sleep_for(5s);  // never reached: the request fails first
    };
    auto result = co_await (client->send(request("/stalled")) || shut_down_soon());
    CO_ASSERT_TRUE(result.index() == 0u);
    const auto& response = std::get<0>(result);
    CO_ASSERT_TRUE(!response);
    EXPECT_EQ(response.error().kind, ErrorKind::kCancelled);
    EXPECT_EQ(response.error().message, "The HTTP client was shut down");
  });
  // Ended by the shutdown, long before the stall would have.
  EXPECT_LT(elapsed_ms(start), 60'000);
}

}  // namespace
}  // namespace kestro::http
