// UTF-8 checks shared by the telemetry sources.
#pragma once

#include <string>
#include <string_view>

namespace kestro::telemetry::detail {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace kestro::telemetry::detail
