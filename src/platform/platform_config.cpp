/*
 * Loads the account platform's settings from the add-on sections and accepts them only as a whole.
 * Four non-empty strings must be present, both addresses must parse, and the return address must
 * use a scheme from the deep-link section. Each check that fails gives the same error, so a caller
 * cannot tell which one it was.
 */
#include "src/platform/platform_config.h"

#include <algorithm>

#include "base/text/ascii.h"
#include "base/url/url.h"
#include "src/appconfig/app_config.h"

namespace kestro::platform {
namespace {

// Null for a key that is absent, not a string or empty, so load() handles the three alike. The
// pointer refers into `section` and is valid only while that lives.
const json::Value* member(const json::Value& section, const char* key) {
  const auto it = section.find(key);
  if (it == section.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &*it;
}

}  // namespace

Result<PlatformConfig> PlatformConfig::load() {
  const auto sections = appconfig::add_on_sections();
  const auto platform = sections.find("kestro-platform");
  if (platform == sections.end() || !platform->second.is_object()) return Err(kPlatformNotConfigured);
  const auto* supabase_url = member(platform->second, "supabaseUrl");
  const auto* key = member(platform->second, "publishableKey");
  const auto* redirect = member(platform->second, "authRedirectUri");
  const auto* region = member(platform->second, "region");
  if (!supabase_url || !key || !redirect || !region) return Err(kPlatformNotConfigured);
  if (!url::parse(supabase_url->get<std::string>()).ok()) return Err(kPlatformNotConfigured);
  auto redirect_url = url::parse(redirect->get<std::string>());
  if (!redirect_url.ok()) return Err(kPlatformNotConfigured);

  // The return address must come back to this program: its scheme is one the deep links carry.
  bool listed = false;
  // Without a "deep-link" section `listed` stays false and the configuration is refused.
  const auto links = sections.find("deep-link");
  if (links != sections.end()) {
    const auto& schemes = links->second.value("desktop", json::Value::object())
                              .value("schemes", json::Value::array());
    // The listed scheme is lowered before comparing, so an entry "Kestro" matches a parsed scheme
    // "kestro"; entries that are not strings are passed over.
    listed = std::any_of(schemes.begin(), schemes.end(), [&](const json::Value& scheme) {
      return scheme.is_string() && text::ascii_lower(scheme.get<std::string>()) == redirect_url->scheme();
    });
  }
  if (!listed) return Err(kPlatformNotConfigured);

  return PlatformConfig{supabase_url->get<std::string>(), key->get<std::string>(),
                        redirect->get<std::string>(), region->get<std::string>()};
}

std::string PlatformConfig::scheme() const {
  auto parsed = url::parse(auth_redirect_uri);
  return parsed.ok() ? parsed->scheme() : std::string();
}

}  // namespace kestro::platform
