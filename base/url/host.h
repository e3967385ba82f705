// Host parsing for URLs: domains through IDNA, IPv4 in all its spellings, IPv6, and the opaque
// hosts of non-special schemes. Internal to this module.
#pragma once

#include <string>
#include <string_view>

#include "base/core/result.h"

namespace kestro::url::detail {

// Parses the host text of a URL (as written, still percent-encoded) and returns its
// serialisation: a lower-case ASCII domain, a dotted IPv4 address, "[...]" for IPv6, or, when
// `special` is false, the percent-encoded opaque host.
Result<std::string> parse_host(std::string_view input, bool special);

}  // namespace kestro::url::detail
