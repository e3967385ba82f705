/*
 * Gives each error kind its fixed code and checks a request before it is sent. validate() goes
 * through the method, the URL and the headers in that order and stops at the first failure. It
 * relies on is_token() and is_header_value(), which test byte by byte; nothing here keeps state or
 * alters the request.
 */
#include "base/http/request.h"

#include <string>

namespace kestro::http {

std::string_view error_code(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kClientSetup: return "HTTP_CLIENT_FAILED";
    case ErrorKind::kInvalidRequest: return "INVALID_REQUEST";
    case ErrorKind::kSchemeNotAllowed: return "SCHEME_NOT_ALLOWED";
    case ErrorKind::kNetwork: return "NETWORK_UNAVAILABLE";
    case ErrorKind::kTls: return "TLS_FAILED";
    case ErrorKind::kTimeout: return "TIMEOUT";
    case ErrorKind::kCancelled: return "CANCELLED";
    case ErrorKind::kBodyTooLarge: return "BODY_TOO_LARGE";
  }
  // Reached only when `kind` holds a value outside the enumerators, as each listed case returns.
  return "NETWORK_UNAVAILABLE";
}

namespace {

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_visible_ascii(unsigned char c) { return c >= 0x21 && c <= 0x7E; }

}  // namespace

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// An empty value passes; CR, LF and NUL do not.
bool is_header_value(std::string_view text) {
  for (unsigned char c : text) {
    if (!is_visible_ascii(c) && c != ' ' && c != '\t') return false;
  }
  return true;
}

Result<void, Error> validate(const Request& request) {
  if (!is_token(request.method)) {
    return http_err(ErrorKind::kInvalidRequest, "The request method is not an HTTP token");
  }
  if (request.url.empty()) {
    return http_err(ErrorKind::kInvalidRequest, "The request has no URL");
  }
  // Only the characters are tested: the URL is not parsed, and its scheme is not compared with
  // `request.schemes` here.
  for (unsigned char c : request.url) {
    if (!is_visible_ascii(c)) {
      return http_err(ErrorKind::kInvalidRequest,
                      "The request URL contains a character outside visible ASCII");
    }
  }
  for (std::size_t i = 0; i < request.headers.size(); ++i) {
    const Header& header = request.headers[i];
    // Positions count from 1, so index 0 is reported as "Header 1".
    const std::string position = "Header " + std::to_string(i + 1);
    if (!is_token(header.name)) {
      return http_err(ErrorKind::kInvalidRequest,
                      position + " has a name that is not an HTTP token");
    }
    // The name has passed is_token() by now, so the message can quote it.
    if (!is_header_value(header.value)) {
      return http_err(ErrorKind::kInvalidRequest,
                      position + " (" + header.name +
                          ") has a value with characters other than visible ASCII, space and tab");
    }
  }
  return {};
}

}  // namespace kestro::http
