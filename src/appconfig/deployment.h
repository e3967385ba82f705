// The deployment values of this build: the addresses and keys that a release sets at build time
// (cmake/Deployment.cmake checks their form). A test build carries test values of the same form.
#pragma once

#include <array>
#include <string_view>

namespace kestro::appconfig {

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
};

// The values this program was built with.
const DeploymentValues& deployment();

}  // namespace kestro::appconfig
