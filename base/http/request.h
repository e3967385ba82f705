// What one HTTP request carries, and the checks it must pass before anything is sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/error.h"
#include "base/http/headers.h"

namespace kestro::http {

// Which URL schemes a request may use. Plain http only where a caller asks for it.
enum class Schemes {
  kHttpsOnly,
  kHttpAndHttps,
};

// How a request reaches its server.
enum class Proxy {
  kSystem,  // the proxies of the environment (http_proxy, https_proxy, no_proxy, ...)
  kOff,     // always a direct connection, whatever the environment says
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order. An empty value is sent as an empty header.
  Headers headers;
  std::string body;
  // Replaces the client's whole-request time-out for this request: from the start of connecting
  // until the last byte of the body has arrived.
  std::optional<std::chrono::milliseconds> timeout;
  Schemes schemes = Schemes::kHttpsOnly;
  Proxy proxy = Proxy::kSystem;
};

// A token as HTTP defines it (header names, methods).
bool is_token(std::string_view text);

// Visible ASCII, space and tab only. HTTP itself tolerates more, but anything else in a header
// value is either a mistake or an attempt to smuggle a second header or request.
bool is_header_value(std::string_view text);

// Checks the method, the URL's characters and every header. Fails with kInvalidRequest and a text
// that names the offending header by position, never by its value.
Result<void, Error> validate(const Request& request);

}  // namespace kestro::http
