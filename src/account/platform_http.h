// PlatformTransport: the authenticated HTTP client every cloud feature uses to reach the account
// platform's API. Each request carries the same headers and the bearer token; every failure comes
// back as an upper-case code; a reply with the platform's code "AUTH_REQUIRED" renews the token
// once and repeats the request once.
//
//   auto made = co_await platform::transport(store);
//   PlatformTransport account = KESTRO_CO_TRY(std::move(made));   // not around the co_await: the
//                                                                 // GCC 12 rules in base/async/task.h
//   auto me = co_await platform::json_request(std::move(account), "GET", "me", std::nullopt);
//
// Reply bodies are capped at 16 MiB. The transport reports and logs nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "src/account/errors.h"

namespace kestro::platform {

class PlatformStore;

inline constexpr std::size_t kPlatformBodyCap = 16u << 20;
inline constexpr std::string_view kApiVersion = "1";
// The client platform the account platform knows this application as (X-Kestro-Platform, and the
// installation report's "platform"). The account platform accepts only the values it was built
// with, and this client is registered there as "macos" whatever system it runs on: the value is
// the platform's name for this client, not the system's.
inline constexpr std::string_view kRegisteredClientPlatform = "macos";

struct PlatformTransport {
  std::string base_url;  // the platform API's base, ending in "/"
  std::string publishable_key;
  std::string region;
  std::string access_token;
  http::Client client;
  std::shared_ptr<std::atomic<std::uint64_t>> session_generation;
  std::uint64_t generation = 0;
  // Where renewal finds a new token; none: no renewal.
  std::shared_ptr<PlatformStore> renewal;

  // The request ready to send: the path resolved against base_url, the six headers in order
  // (X-Kestro-API-Version, X-Kestro-App-Version, X-Kestro-Platform, apikey, x-region,
  // Authorization) and the body as compact JSON. kInvalidPlatformPath when the path does not
  // resolve on the platform's origin.
  Result<http::Request> request_with(std::string_view method, std::string_view path,
                                     const std::optional<json::Value>& body, std::string_view token) const;
};

// PlatformStore::transport: a transport with a current access token (renewed when due).
asio::awaitable<Result<PlatformTransport>> transport(std::shared_ptr<PlatformStore> store);

// The code for a reply that is not a success: the platform's /error/code when it is 1 to 64 of
// A-Z, 0-9 and "_"; else RATE_LIMITED for 429, PLATFORM_UNAVAILABLE for 5xx, PLATFORM_ERROR.
std::string error_code(int status, std::string_view body);

// Sends a built request: a 2xx reply with its body unread, or a code.
asio::awaitable<Result<http::Response>> execute(http::Client client, http::Request request);
// The whole body, at most 16 MiB (PLATFORM_RESPONSE_TOO_LARGE), also without a declared length.
asio::awaitable<Result<std::string>> read_body(http::Response response);
// read_body parsed as JSON; INVALID_PLATFORM_RESPONSE when it is not.
asio::awaitable<Result<json::Value>> read_json(http::Response response);

// Builds, sends, and on AUTH_REQUIRED renews once and repeats once (never a third attempt).
// `timeout` replaces the client's whole-request time-out for each attempt.
asio::awaitable<Result<http::Response>> send_with(PlatformTransport transport, std::string method, std::string path,
                                                  std::optional<json::Value> body,
                                                  std::optional<std::chrono::milliseconds> timeout);
asio::awaitable<Result<http::Response>> send(PlatformTransport transport, std::string method, std::string path,
                                             std::optional<json::Value> body);
// send_with with a time-out of its own.
asio::awaitable<Result<http::Response>> send_within(PlatformTransport transport, std::string method,
                                                    std::string path, std::optional<json::Value> body,
                                                    std::chrono::milliseconds timeout);
// send_within, then read_json.
asio::awaitable<Result<json::Value>> json_within(PlatformTransport transport, std::string method, std::string path,
                                                 std::optional<json::Value> body, std::chrono::milliseconds timeout);
// send, then read_json.
asio::awaitable<Result<json::Value>> json_request(PlatformTransport transport, std::string method, std::string path,
                                                  std::optional<json::Value> body);

// Replaces the transport's token with the current one of the same account. AUTH_REQUIRED once a
// sign-out has advanced the session generation; ACCOUNT_CHANGED for another account.
asio::awaitable<Status> renew(PlatformTransport* transport);

}  // namespace kestro::platform
