/*
 * Sorts incoming application URLs into billing returns, which become a window event, and
 * everything else, which becomes a telemetry notice. The shorter handler loads the configured
 * scheme and passes the list to the longer one, which treats each URL on its own. Notices carry
 * only the flags, counts and fixed words that the shape builder derives, so text from a URL
 * doesn't reach telemetry.
 */
#include "src/platform/deep_links.h"

#include "base/url/url.h"
#include "src/account/platform_config.h"
#include "src/platform/billing.h"
#include "src/telemetry/reporting.h"

namespace kestro::platform {
namespace {

// Unknown words collapse to "other" and the comparison is case-sensitive, so a caller can pass
// untrusted text and get back one of four fixed words.
json::Value classified(std::string_view word) {
  if (word == "auth" || word == "callback" || word == "billing") return std::string(word);
  return "other";
}

// The non-empty segments of a path split at "/".
std::vector<std::string> segments_of(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // Using <= lets the scan reach the end of the text, and the step past it ends the loop. For
  // "/callback", the empty piece before the slash is skipped, "callback" is taken from 1 to 9, and
  // start becomes 10.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

}  // namespace

json::Value deep_link_shape(std::string_view text, std::string_view scheme) {
  json::Value shape = json::Value::object();
  auto parsed = url::parse(text);
  if (!parsed.ok()) {
    shape["schemeMatches"] = false;
    shape["host"] = nullptr;
    shape["firstPathSegment"] = nullptr;
    shape["pathSegments"] = 0u;
    shape["pathIsCallback"] = false;
    shape["hasQuery"] = false;
    shape["hasFragment"] = false;
    shape["hasCredentials"] = false;
    shape["hasPort"] = false;
    return shape;
  }
  const url::Url& link = *parsed;
  const std::string path = link.path();
  const auto segments = segments_of(path);
  shape["schemeMatches"] = link.scheme() == scheme;
  shape["host"] = link.has_host() ? classified(link.hostname()) : json::Value(nullptr);
  shape["firstPathSegment"] = segments.empty() ? json::Value(nullptr) : classified(segments.front());
  shape["pathSegments"] = static_cast<std::uint64_t>(segments.size());
  // This compares the whole path, so "/callback/" gives false here although it still counts one
  // segment, "callback".
  shape["pathIsCallback"] = path == "/callback";
  shape["hasQuery"] = link.has_query();
  shape["hasFragment"] = link.has_fragment();
  shape["hasCredentials"] = !link.username().empty() || !link.password().empty();
  shape["hasPort"] = link.port().has_value();
  return shape;
}

void handle_deep_links(const EmitToWindows& emit, const std::vector<std::string>& urls, std::string_view scheme) {
  for (const std::string& link : urls) {
    if (billing::is_return(link, scheme)) {
      // An empty std::function would throw when called, so a missing emitter drops the event
      // instead.
      if (emit) (void)emit(kBillingReturnedEvent, nullptr);
    } else {
      telemetry::notice(kDeepLinkOperation, kIgnoredDeepLink, deep_link_shape(link, scheme));
    }
  }
}

void handle_deep_links(const EmitToWindows& emit, const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  auto config = PlatformConfig::load();
  if (!config.ok()) return;
  handle_deep_links(emit, urls, config->scheme());
}

}  // namespace kestro::platform
