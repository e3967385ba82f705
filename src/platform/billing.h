// The return from the payment provider's pages.
#pragma once

#include <string_view>

namespace kestro::platform::billing {

// True exactly when `url` has the scheme `scheme`, the host "billing" and the path "/callback",
// with no user name, password, port, query or fragment.
bool is_return(std::string_view url, std::string_view scheme);

}  // namespace kestro::platform::billing
