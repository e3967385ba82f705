// URLs of the application's own scheme, and the account platform's launch work.
//
// The only URL the application acts on is the return from the payment provider's pages
// (kestro://billing/callback), which the front end hears as "billing-returned". Every other URL is
// reported by its shape only, never its text, and ignored.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/json/json.h"

namespace kestro::platform {

inline constexpr std::string_view kBillingReturnedEvent = "billing-returned";
inline constexpr std::string_view kDeepLinkOperation = "deep_link";
inline constexpr std::string_view kIgnoredDeepLink = "Ignored an unsupported deep link";

// The shape of `url` for telemetry, without any of its text: {schemeMatches, host,
// firstPathSegment, pathSegments, pathIsCallback, hasQuery, hasFragment, hasCredentials, hasPort}.
// Hosts and the first path segment are classified as "auth", "callback", "billing" or "other".
// A text that does not parse as a URL has every member false, null or 0.
json::Value deep_link_shape(std::string_view url, std::string_view scheme);

// Sends `event` with `payload` to every window; the shell hands in the desktop's emit.
using EmitToWindows = std::function<Status(std::string_view event, const json::Value& payload)>;

// Handles URLs in order: a billing return for `scheme` emits "billing-returned" with no payload
// to every window (a failed emit is ignored); any other URL is a "deep_link" notice with its
// shape. Any thread.
void handle_deep_links(const EmitToWindows& emit, const std::vector<std::string>& urls, std::string_view scheme);

// The URL handler of the running application: loads the platform configuration (a failure drops
// the URLs without a word) and handles the URLs with its scheme.
void handle_deep_links(const EmitToWindows& emit, const std::vector<std::string>& urls);

}  // namespace kestro::platform
