// The small HTTP vocabulary of the framework's custom schemes: what a webview asks of the app
// and asset schemes, and what it gets back. Independent of WebKit so that the IPC protocol and the
// asset provider can be exercised without a display.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::framework {

// Header names compare case-insensitively; values keep their case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header called `name` (any case), if there is one.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // bytes
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  Headers headers;
  std::string body;  // bytes
};

// Decodes %XX escapes; fails on a malformed escape. '+' stays as it is.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace kestro::framework
