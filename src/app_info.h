// Identity of this build.
#pragma once

#include <string_view>

namespace kestro::app {

std::string_view version();

}  // namespace kestro::app
