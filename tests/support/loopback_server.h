// An HTTP(S) server on 127.0.0.1 for tests: scripted replies per route, and a record of every
// request exactly as it arrived (header order included).
//
//   test_support::LoopbackServer server;                    // HTTPS, certificate from test_pki()
//   server.on("GET", "/me", test_support::Reply::json(200, R"({"id":1})"));
//   server.on("POST", "/slow", [&](const test_support::RecordedRequest& r) { ... return reply; });
//   ... client trusts test_pki().ca_pem, sends to server.url("/me") ...
//   server.requests()[0].headers
//
// Replies can stream their body in parts with delays (chunked or with a declared length), wait
// before the headers, or drop the connection after their parts. Every wait is cut short when the
// server stops, so a test that stalls a reply for longer than a time-out still ends at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_pki.h"

namespace kestro::test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A piece of a streamed body, sent after `delay`.
struct Part {
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

struct Reply {
  int status = 200;
  HeaderList headers;
  // Sent whole with its Content-Length, unless `parts` is not empty.
  std::string body;
  // A streamed body: each part after its delay.
  std::vector<Part> parts;
  // Streamed parts use chunked framing, or else a Content-Length of `declared_length` (default:
  // the parts' total).
  bool chunked = false;
  std::optional<std::size_t> declared_length;
  // Close the connection after the last part instead of ending the body properly.
  bool drop_after_parts = false;
  // Wait before sending the status and headers.
  std::chrono::milliseconds head_delay{0};
  // Kept while the reply is being sent, let go once its sending ended however it ended (sent
  // whole, the client gone, the server stopped): a test that holds the other reference through a
  // weak_ptr sees when a connection it keeps busy is over. For a reply a handler builds per
  // request: a route's fixed reply is copied for every request and keeps its own reference.
  std::shared_ptr<void> sending;

  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply json(int status, std::string body);
  // A chunked "text/event-stream" reply whose parts are the given pieces.
  static Reply event_stream(std::vector<Part> parts);
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as written in the request line: path and query, or an absolute URL
  std::string path;    // the target without its query
  HeaderList headers;  // in the order the client sent them
  std::string body;

  // The first header of this name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

class LoopbackServer {
 public:
  enum class Scheme { kHttps, kHttp };
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens on a free port of 127.0.0.1 at once. HTTPS uses `pki`'s server certificate.
  explicit LoopbackServer(Scheme scheme = Scheme::kHttps, const TestPki& pki = test_pki());
  ~LoopbackServer();

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT" or "http://127.0.0.1:PORT".
  std::string origin() const;
  std::string url(std::string_view path_and_query) const {
    return origin() + std::string(path_and_query);
  }

  // Routes match the method and the path exactly; a later route for the same pair replaces the
  // earlier one. Unmatched requests get `otherwise`, by default a 404.
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);
  void otherwise(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t closed_connections() const;
  // Bytes of streamed parts (Reply::parts) that connections have taken so far, over all replies:
  // a part counts once it was handed whole to the socket, so a client that stops reading stops
  // the count within what the socket buffers hold.
  std::uint64_t part_bytes_sent() const { return part_bytes_sent_.load(); }
  // Waits until at least `count` connections have been closed; false after `timeout`.
  bool wait_for_closed_connections(std::size_t count, std::chrono::milliseconds timeout) const;

  // Sleeps for `duration` unless the server stops first (then returns false). For handlers.
  bool pause(std::chrono::milliseconds duration) const;

  // Ends every wait, closes every connection and the listener. The destructor calls it.
  void stop();

  class Impl;

 private:
  friend class Impl;
  Reply dispatch(RecordedRequest request);
  void connection_closed();
  bool stopping() const { return stopping_.load(); }

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  Scheme scheme_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listener_done_{false};
  std::atomic<std::uint64_t> part_bytes_sent_{0};

  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  // Guards routes_, fallback_, requests_ and closed_; cv_ signals changes and stopping.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Route> routes_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
  std::size_t closed_ = 0;
};

// A loopback port that refuses every connection for as long as this lives: a socket bound to
// 127.0.0.1 that never listens. Holding the port keeps other tests' servers from taking it.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kestro::test_support
