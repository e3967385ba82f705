// Error texts of the built-in application configuration, in one place.
#pragma once

#include <string_view>

namespace kestro::appconfig {

// The one line start-up writes when the context could not be built, before the reason.
inline constexpr std::string_view kContextFailed =
    "the generated application context failed during its creation";
// The context thread could not be started; followed by the operating system's error.
inline constexpr std::string_view kContextThreadFailed = "unable to create thread with 8MiB stack";

// Building the grant table: a permission name the catalogue does not know, a permission that only
// denies (the table holds grants only), a window pattern that cannot match any label.
inline constexpr std::string_view kUnknownPermission = "unknown permission";
inline constexpr std::string_view kDenyOnlyPermission = "a deny permission cannot be granted";
inline constexpr std::string_view kInvalidWindowPattern = "invalid window pattern";

// Building the context: a built-in value that does not parse.
inline constexpr std::string_view kInvalidBuiltInUrl = "invalid built-in URL";
inline constexpr std::string_view kMissingAssets = "the front-end assets are missing";

// `open_url` with an address outside the opener's allow-list (the address is not quoted: it may
// carry credentials).
inline constexpr std::string_view kUrlNotAllowed = "the opener is not allowed to open this URL";

}  // namespace kestro::appconfig
