/*
 * Loads the account platform's settings from the add-on sections and refuses them as a whole
 * unless every check passes, always with the same error code. from_sections parses both addresses,
 * checks their shape and stores them in normalised form. The other methods parse those stored
 * strings again on each call to derive the credential store, request addresses and the callback
 * scheme.
 */
#include "src/account/platform_config.h"

#include <algorithm>

#include "base/json/json.h"

namespace kestro::platform {
namespace {

// The parser gives an https address without a path the path "/", so it passes with or without the
// final slash. A port is allowed here, unlike in callback_address.
bool plain_https_origin(const url::Url& address) {
  return address.scheme() == "https" && address.has_host() && !address.hostname().empty() &&
         address.path() == "/" && !address.has_query() && !address.has_fragment() && address.username().empty() &&
         address.password().empty();
}

bool callback_address(const url::Url& address) {
  return address.has_host() && address.hostname() == "auth" && address.path() == "/callback" &&
         !address.has_query() && !address.has_fragment() && address.username().empty() &&
         address.password().empty() && !address.port().has_value();
}

bool scheme_listed(const appconfig::AddOnSections& sections, const std::string& scheme) {
  const auto links = sections.find("deep-link");
  if (links == sections.end()) return false;
  const json::Value* schemes = nullptr;
  try {
    // The lookup throws when a key is missing or a level is not an object; either way the scheme
    // counts as not listed.
    schemes = &links->second.at(json::Value::json_pointer("/desktop/schemes"));
  } catch (const std::exception&) {
    return false;
  }
  if (!schemes->is_array()) return false;
  // Byte for byte: the parser has already lower-cased the redirect's scheme, the list is taken as
  // it stands.
  return std::any_of(schemes->begin(), schemes->end(), [&](const json::Value& entry) {
    return entry.is_string() && entry.get_ref<const std::string&>() == scheme;
  });
}

}  // namespace

Result<PlatformConfig> PlatformConfig::load() { return from_sections(appconfig::add_on_sections()); }

Result<PlatformConfig> PlatformConfig::from_sections(const appconfig::AddOnSections& sections) {
  const auto section = sections.find("kestro-platform");
  if (section == sections.end()) return Err(kPlatformNotConfigured);
  auto read = json::from_value<PlatformConfig>(section->second);
  if (!read.ok()) return Err(kPlatformNotConfigured);
  PlatformConfig config = std::move(read).value();

  auto project = url::parse(config.supabase_url);
  if (!project.ok() || !plain_https_origin(*project)) return Err(kPlatformNotConfigured);
  if (config.publishable_key.size() < kPublishableKeyPrefix.size() ||
      !config.publishable_key.starts_with(kPublishableKeyPrefix)) {
    return Err(kPlatformNotConfigured);
  }
  auto redirect = url::parse(config.auth_redirect_uri);
  if (!redirect.ok() || !callback_address(*redirect)) return Err(kPlatformNotConfigured);
  if (config.region.empty()) return Err(kPlatformNotConfigured);
  // Comes after the redirect check because it needs the parsed scheme. A scheme missing from the
  // desktop list makes the whole configuration invalid.
  if (!scheme_listed(sections, redirect->scheme())) return Err(kPlatformNotConfigured);

  // Keeps the parser's spelling, so later comparisons and joins start from one form: an upper-case
  // host is lowered and a missing final slash added.
  config.supabase_url = project->href();
  config.auth_redirect_uri = redirect->href();
  return config;
}

SystemCredentials PlatformConfig::credentials(std::shared_ptr<SecretBackend> backend,
                                              const async::Sequence* sequence) const {
  // The host is part of the store name, giving "<identifier>.auth.<host>", so another project's
  // address leads to a separate set of secrets. The port is not included.
  auto project = url::parse(supabase_url);
  const std::string host = project.ok() ? project->hostname() : std::string();
  return SystemCredentials::for_app("auth." + host, std::move(backend), sequence);
}

Result<url::Url> PlatformConfig::endpoint(std::string_view path) const {
  auto base = url::parse(supabase_url);
  if (!base.ok()) return Err(kInvalidPlatformPath);
  // The path may itself be a full address or start with "//", and then it replaces the base's
  // host; the origin comparison below catches that.
  auto resolved = url::parse(path, &*base);
  if (!resolved.ok()) return Err(kInvalidPlatformPath);
  // The key and the bearer token go with every request to this address: it must stay on the
  // project's own origin, with no user name or password of its own.
  if (resolved->origin() != base->origin() || !resolved->username().empty() || !resolved->password().empty()) {
    return Err(kInvalidPlatformPath);
  }
  return resolved;
}

// Empty when the stored redirect does not parse, which cannot happen to a configuration returned
// by from_sections unchanged.
std::string PlatformConfig::scheme() const {
  auto parsed = url::parse(auth_redirect_uri);
  return parsed.ok() ? parsed->scheme() : std::string();
}

}  // namespace kestro::platform
