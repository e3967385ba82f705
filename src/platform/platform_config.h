// The account platform's configuration: the section "kestro-platform" of the built-in
// configuration.
#pragma once

#include <string>
#include <string_view>

#include "base/core/result.h"

namespace kestro::platform {

// The configuration is missing, incomplete, or its sign-in return address does not use a scheme
// the deep-link section lists.
inline constexpr std::string_view kPlatformNotConfigured = "PLATFORM_NOT_CONFIGURED";

struct PlatformConfig {
  std::string supabase_url;
  std::string publishable_key;
  std::string auth_redirect_uri;
  std::string region;

  // Reads and checks the built-in section; kPlatformNotConfigured when it cannot be used.
  static Result<PlatformConfig> load();

  // The scheme of auth_redirect_uri ("kestro"): the application's own URL scheme.
  std::string scheme() const;
};

}  // namespace kestro::platform
