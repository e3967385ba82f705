// What the loopback callback server of browser sign-in (browser_callback.h) makes of the request
// head a connection sends: whether the head has come whole, and the callback URL it carries. Pure,
// over the URL kit alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/url/url.h"

namespace kestro::platform {

inline constexpr std::size_t kCallbackHeadLimit = 8192;

// Where a request head read so far stands: whole once it holds "\r\n\r\n" and is UTF-8; refused
// when it holds "\r\n\r\n" but is not UTF-8, or has reached kCallbackHeadLimit bytes without it;
// still coming otherwise.
enum class HeadState { kComing, kWhole, kRefused };
HeadState request_head_state(std::string_view head);

// The callback URL of a request head: `redirect_uri` with the target's query, when the request is
// a GET of exactly the loopback URL's path (a target beginning with "/" but not "//", no
// fragment); none for any other request.
std::optional<url::Url> native_callback(std::string_view head, const url::Url& loopback, const url::Url& redirect_uri);

}  // namespace kestro::platform
