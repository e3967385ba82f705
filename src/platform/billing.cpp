#include "src/platform/billing.h"

#include "base/url/url.h"

namespace kestro::platform::billing {

bool is_return(std::string_view text, std::string_view scheme) {
  auto parsed = url::parse(text);
  if (!parsed.ok()) return false;
  const url::Url& link = *parsed;
  return link.scheme() == scheme && link.has_host() && link.hostname() == "billing" &&
         !link.has_opaque_path() && link.path() == "/callback" && link.username().empty() &&
         link.password().empty() && !link.port() && !link.has_query() && !link.has_fragment();
}

}  // namespace kestro::platform::billing
