// The deployment values of this build: the addresses and keys that a release sets at build time
// (cmake/Deployment.cmake checks their form). A test build carries test values of the same form.
// Also the version and the add-on sections made of them: what the account transport needs of the
// built-in configuration, without the windows and permissions of src/appconfig.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace kestro::appconfig {

// Where browser sign-in returns to, and the application's own URL scheme.
inline constexpr std::string_view kAuthRedirectUri = "kestro://auth/callback";
inline constexpr std::string_view kDeepLinkScheme = "kestro";

struct DeploymentValues {
  // Reverse-DNS application identifier ("app.kestro.desktop").
  std::string_view identifier;
  // The hosted auth service's project: https origin without a path, publishable key, region.
  std::string_view auth_service_url;
  std::string_view auth_publishable_key;
  std::string_view auth_region;
  // The release document of the self-update, on the auth service project's public storage.
  std::string_view update_endpoint;
  // base64 (one line, 152 characters) of the minisign public key that verifies update archives.
  std::string_view update_public_key;
  // The hosted error-reporting project's DSN.
  std::string_view error_reporting_dsn;
  // The product-analytics service's US and EU ingestion origins.
  std::string_view analytics_us_origin;
  std::string_view analytics_eu_origin;
  // The identity provider's avatar-image origins, numbered 1 to 6.
  std::array<std::string_view, 6> avatar_image_origins;
  // The product website's https origin, its download page, the support e-mail address and the
  // product's store listing id.
  std::string_view website_origin;
  std::string_view download_url;
  std::string_view support_email;
  std::string_view store_listing_id;
  // The payment provider's checkout host and customer-portal host, which billing links must name.
  std::string_view billing_checkout_host;
  std::string_view billing_portal_host;
  // The own-key engine's vendors: the https origins of their APIs, and the domain suffix (with
  // its leading dot) of Alibaba Cloud's US (Virginia) API hosts.
  std::string_view groq_api_origin;
  std::string_view openai_api_origin;
  std::string_view openrouter_api_origin;
  std::string_view gemini_api_origin;
  std::string_view alibaba_api_host_suffix;
};

// The values this program was built with.
const DeploymentValues& deployment();

// Add-on name -> its configuration section.
using AddOnSections = std::map<std::string, json::Value, std::less<>>;

// The sections of the add-ons "kestro-platform", "deep-link" and "updater".
AddOnSections add_on_sections();

}  // namespace kestro::appconfig
