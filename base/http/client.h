// The HTTP client: TLS always verified, redirects never followed, reply bodies streamed.
//
//   auto client = KESTRO_TRY(http::Client::create({.timeout = 150s}));
//   auto response = co_await client.send({.method = "POST", .url = url, .body = json});
//   if (!response) ...                                   // no reply: response.error().kind
//   response->status(); response->header("content-type");
//   auto body = co_await response->read_all(16 << 20);   // or next_chunk() in a loop
//
// One client owns one libcurl multi handle, driven by its own thread ("kestro-http"); every
// request of the client shares its connection pool. Requests are coroutines on the caller's
// executor and complete there. Cancelling the awaiting coroutine (a lost race, a cancellation
// slot) ends the wait at once and tears the transfer down; so does destroying the Response.
//
// The process has one client for everything that needs no client options of its own:
// shared_client(), or client_for(options), which gives it for the default options. Whatever
// differs per request (a time-out, the proxy, the schemes) goes on the Request.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/error.h"
#include "base/http/request.h"

namespace kestro::http {

// Prepares libcurl and its TLS stack for the process. The work runs once; later calls, from any
// thread, do nothing. Client::create calls it.
void global_init();

// Pins a host name and port to fixed addresses: the connection can only go to one of them, and
// no name lookup happens for that pair.
struct ResolvePin {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;  // IPv4 or IPv6 literals, without brackets

  bool operator==(const ResolvePin&) const = default;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // The whole-request time-out of every request that sets none of its own; none means no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // The longest wait for the next part of a reply (a header line or a piece of the body) once the
  // connection is made and the request goes out (connecting is the connect time-out's); time while
  // the reader leaves arrived bytes unread does not count. None means no limit. A reply that
  // falls silent this long fails with kTimeout.
  std::optional<std::chrono::milliseconds> read_timeout;
  std::vector<ResolvePin> resolve;
  // Certificate authorities (PEM) to trust instead of the system's store. Only tests that run a
  // server with an authority of their own set this; peer and host verification stay on always.
  std::string trusted_ca_pem;
  // Sees the numeric address (dotted IPv4, or IPv6 without brackets) of every connection the
  // client is about to open, and refuses it by returning false: that attempt fails as if the
  // address could not be reached, before any socket exists. Callers that checked the addresses
  // they pin use it so that a connection can go nowhere else.
  std::shared_ptr<const std::function<bool(std::string_view address)>> socket_gate;

  bool operator==(const ClientOptions&) const = default;
};

namespace detail {
class Engine;
class EngineOwner;
struct Transfer;
}  // namespace detail

// A reply whose status and headers have arrived; the body is read from it, once, by one coroutine
// at a time. The request's time-out keeps running while the body is read.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  // Tears the transfer down if the body was not read to its end.
  ~Response();

  int status() const { return status_; }
  // The final reply's header fields in the order they arrived (trailers are not included).
  const Headers& headers() const { return headers_; }
  // The first field with this name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;

  // Caps the body: once the bytes taken from this response, counted over all chunks, would pass
  // `max_bytes`, reading fails with kBodyTooLarge and the transfer is torn down. A body of
  // exactly `max_bytes` passes. No limit unless set.
  void limit_body(std::size_t max_bytes) { limit_ = max_bytes; }

  // The next piece of the body as it arrived from the network; nullopt at its end. After an error
  // every further call returns the same error.
  asio::awaitable<HttpResult<std::optional<std::string>>> next_chunk();

  // The whole body, at most `max_bytes` (see limit_body).
  asio::awaitable<HttpResult<std::string>> read_all(
      std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

 private:
  friend class Client;
  Response(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer);
  void release();

  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::Transfer> transfer_;
  int status_ = 0;
  Headers headers_;
  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
  std::size_t taken_ = 0;
  std::optional<Error> failed_;
  bool finished_ = false;
};

// A handle to one client; copies share it. The client stops when the last copy is gone: requests
// still running then fail with kCancelled.
class Client {
 public:
  static HttpResult<Client> create(ClientOptions options = {});

  // Sends the request and waits for the reply's status and headers. Any status is a reply: a 3xx
  // is handed back as it is, never followed. Fails when there is no reply (kNetwork, kTls,
  // kTimeout, kCancelled) or when the request cannot be sent (kInvalidRequest,
  // kSchemeNotAllowed). The request's time-out also bounds reading the body afterwards.
  asio::awaitable<HttpResult<Response>> send(Request request) const;

  // Copies of one client are equal.
  bool operator==(const Client& other) const { return owner_ == other.owner_; }

 private:
  explicit Client(std::shared_ptr<detail::EngineOwner> owner);
  std::shared_ptr<detail::EngineOwner> owner_;
};

// The process's client with the default options, started on first use and kept until the process
// ends. A failure to start it is not kept: the next call tries again.
HttpResult<Client> shared_client();

// shared_client() when `options` are the defaults, else a client of its own (tests that trust
// their own authority, callers that pin addresses).
HttpResult<Client> client_for(const ClientOptions& options);

}  // namespace kestro::http
