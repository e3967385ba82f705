// The small HTTP vocabulary of the framework's custom schemes: what a webview asks of the app
// and asset schemes, and what it gets back. Independent of WebKit so that the IPC protocol and the
// asset provider can be exercised without a display.
#pragma once

#include <string>

#include "base/http/headers.h"

namespace kestro::framework {

// The kit's header fields: names compare case-insensitively, values keep their case.
using Headers = http::Headers;
using http::find_header;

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

}  // namespace kestro::framework
