// Failures of the HTTP client, as a kind that callers map to their own codes and a short text.
//
// The text is meant for reports and user messages ("Could not reach the service: {message}"). It
// names hosts and ports at most; header values, URLs with their queries and bodies never appear.
#pragma once

#include <string>
#include <string_view>

#include "base/core/result.h"

namespace kestro::http {

enum class ErrorKind {
  kClientSetup,       // the client could not be built
  kInvalidRequest,    // a method, URL or header that cannot be sent as it is
  kSchemeNotAllowed,  // the URL's scheme is not among the request's allowed schemes
  kNetwork,           // no connection, name resolution failed, or the exchange broke off
  kTls,               // the TLS handshake failed, an untrusted certificate included
  kTimeout,           // the connect or whole-request time-out passed
  kCancelled,         // the caller cancelled, or the client was shut down
  kBodyTooLarge,      // the body went past the limit the caller set
};

// The upper-case code of a kind: "HTTP_CLIENT_FAILED", "INVALID_REQUEST", "SCHEME_NOT_ALLOWED",
// "NETWORK_UNAVAILABLE", "TLS_FAILED", "TIMEOUT", "CANCELLED", "BODY_TOO_LARGE".
std::string_view error_code(ErrorKind kind);

struct Error {
  ErrorKind kind;
  std::string message;

  std::string_view code() const { return error_code(kind); }
};

template <class T>
using HttpResult = Result<T, Error>;

inline Err<Error> http_err(ErrorKind kind, std::string message) {
  return Err<Error>{Error{kind, std::move(message)}};
}

}  // namespace kestro::http
