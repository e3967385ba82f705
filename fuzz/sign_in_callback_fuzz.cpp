// Feeds arbitrary bytes, as what a local process or the browser sends the sign-in callback server,
// to its request reader: first as a head arriving in pieces of up to 1024 bytes, then as a whole
// head. A head is taken whole only with its end and as UTF-8, and refused from 8192 bytes on
// without it; a head the server takes gives the configured redirect URI with nothing of the
// request but a query.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/text/utf8.h"
#include "base/url/url.h"
#include "src/account/callback_request.h"

namespace {

namespace platform = kestro::platform;
namespace url = kestro::url;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sign_in_callback_fuzz: %s\n", what);
    std::abort();
  }
}

const url::Url& loopback() {
  static const url::Url parsed =
      *url::parse("http://127.0.0.1:55326/auth/callback/7d1f3c5a-9b2e-4f60-8a1d-2c3b4e5f6a7b");
  return parsed;
}

const url::Url& redirect() {
  static const url::Url parsed = *url::parse("kestro://auth/callback");
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // As the server reads a connection: piece by piece, until the head is whole or refused.
  std::string head;
  platform::HeadState state = platform::HeadState::kComing;
  for (std::size_t at = 0; at < bytes.size() && state == platform::HeadState::kComing; at += 1024) {
    head.append(bytes.substr(at, 1024));
    state = platform::request_head_state(head);
  }
  if (state == platform::HeadState::kWhole) {
    check(head.find("\r\n\r\n") != std::string::npos && kestro::text::is_valid_utf8(head), "a head taken unfinished");
    check(head.size() < platform::kCallbackHeadLimit + 1024, "a head taken past its limit");
  }
  if (state == platform::HeadState::kComing) check(head.size() < platform::kCallbackHeadLimit, "a head read past its limit");

  const std::optional<url::Url> callback = platform::native_callback(bytes, loopback(), redirect());
  if (callback) {
    check(callback->scheme() == redirect().scheme() && callback->host() == redirect().host() &&
              callback->path() == redirect().path() && !callback->has_fragment(),
          "a callback to another address");
  }
  return 0;
}
