/*
 * Arranges the values from deployment() as JSON configuration sections, keyed by add-on name and
 * built afresh on each call.
 */
#include "src/deployment/deployment.h"

namespace kestro::appconfig {

AddOnSections add_on_sections() {
  const DeploymentValues& values = deployment();
  AddOnSections sections;
  json::Value platform = json::Value::object();
  platform["authRedirectUri"] = std::string(kAuthRedirectUri);
  platform["publishableKey"] = std::string(values.auth_publishable_key);
  platform["region"] = std::string(values.auth_region);
  platform["supabaseUrl"] = std::string(values.auth_service_url);
  sections.emplace("kestro-platform", std::move(platform));
  // The scheme is wrapped in an array under "desktop", so "schemes" is a list even with a single
  // entry.
  sections.emplace("deep-link",
                   json::Value{{"desktop", {{"schemes", json::Value::array({kDeepLinkScheme})}}}});
  sections.emplace("updater", json::Value{{"pubkey", std::string(values.update_public_key)}});
  return sections;
}

}  // namespace kestro::appconfig
