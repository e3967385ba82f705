// The platform configuration that names the fake account platform, as a store's loader.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/json/json.h"
#include "src/account/platform_config.h"
#include "src/appconfig/app_config.h"

namespace kestro::platform::testing {

// `origin` and `key`: the fake's origin() and publishable_key().
inline std::function<Result<PlatformConfig>()> fake_platform_config(std::string origin, std::string key) {
  return [origin = std::move(origin), key = std::move(key)] {
    appconfig::AddOnSections sections;
    sections.emplace("kestro-platform", json::Value{{"supabaseUrl", origin},
                                                    {"publishableKey", key},
                                                    {"authRedirectUri", "kestro://auth/callback"},
                                                    {"region", "us-east-1"}});
    sections.emplace("deep-link", json::Value{{"desktop", {{"schemes", json::Value::array({"kestro"})}}}});
    return PlatformConfig::from_sections(sections);
  };
}

}  // namespace kestro::platform::testing
