// The account platform's configuration: where the hosted auth service and the platform API live,
// the project's publishable key, the address browser sign-in returns to and the region every
// platform request names. It is read from the built-in configuration (the sections
// "kestro-platform" and "deep-link") and checked strictly on every read; nothing is cached.
//
//   auto config = KESTRO_TRY(PlatformConfig::load());        // or kPlatformNotConfigured
//   auto token_url = KESTRO_TRY(config.endpoint("auth/v1/token?grant_type=pkce"));
//   SystemCredentials store = config.credentials(backend);  // "<identifier>.auth.<host>"
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "base/url/url.h"
#include "src/account/credentials.h"
#include "src/account/errors.h"
#include "src/deployment/deployment.h"

namespace kestro::platform {

// The hosted auth service's fixed prefix of publishable keys (15 characters).
inline constexpr std::string_view kPublishableKeyPrefix = "sb_publishable_";
// Where the platform API lives below the project's address.
inline constexpr std::string_view kPlatformApiPath = "functions/v1/platform/v1/";

struct PlatformConfig {
  // The project's address as the URL standard serialises it ("https://project.example/").
  std::string supabase_url;
  std::string publishable_key;
  std::string auth_redirect_uri;
  std::string region;

  static constexpr auto describe() {
    using C = PlatformConfig;
    return json::record("PlatformConfig", json::field(&C::supabase_url, "supabaseUrl"),
                        json::field(&C::publishable_key, "publishableKey"),
                        json::field(&C::auth_redirect_uri, "authRedirectUri"), json::field(&C::region, "region"));
  }

  // Reads and checks the built-in configuration; kPlatformNotConfigured on any failure, without a
  // report or a log. No file or network work; any thread.
  static Result<PlatformConfig> load();
  // The same over given add-on sections (the built-in ones are appconfig::add_on_sections()).
  static Result<PlatformConfig> from_sections(const appconfig::AddOnSections& sections);

  // The account platform's credential store: the store name "auth." followed by the project's
  // host (without port), so that credentials saved for one project are never seen by another.
  // `sequence`: the one whose jobs alone may use it (see SystemCredentials).
  SystemCredentials credentials(std::shared_ptr<SecretBackend> backend,
                                const async::Sequence* sequence = nullptr) const;

  // supabase_url resolved with `path` as a relative reference ("auth/v1/token?grant_type=pkce").
  // kInvalidPlatformPath when the result does not parse, and when it leaves the project's origin
  // (an absolute URL, a "//host" reference): requests to it carry the key and the bearer token.
  Result<url::Url> endpoint(std::string_view path) const;

  // The platform API's base: supabase_url resolved with kPlatformApiPath.
  Result<url::Url> api_base() const { return endpoint(kPlatformApiPath); }

  // The scheme of auth_redirect_uri ("kestro"): the application's own URL scheme.
  std::string scheme() const;
};

}  // namespace kestro::platform
