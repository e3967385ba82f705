/*
 * Checks which add-on sections are accepted as a platform configuration, and how an accepted one
 * turns paths into addresses. Two helpers build sections that are valid by default, so a table row
 * changes just the part it is about. The built-in configuration is then loaded and compared with
 * the deployment's values. The last test gives endpoint() relative and absolute paths, to show
 * that the result keeps the project's scheme, host and port or is refused.
 */
#include "src/account/platform_config.h"

#include <gtest/gtest.h>

#include <string>

#include "src/deployment/deployment.h"

namespace kestro::platform {
namespace {

constexpr const char* kKey = "sb_publishable_abcdefghijklmnopqrstuvwxyz01234";

// The defaults make a valid section. Arguments go by position, so a row that varies the region has
// to repeat the key and the redirect.
json::Value section(const char* supabase_url, const char* key = kKey,
                    const char* redirect = "kestro://auth/callback", const char* region = "us-east-1") {
  return json::Value{{"supabaseUrl", supabase_url}, {"publishableKey", key}, {"authRedirectUri", redirect},
                     {"region", region}};
}

// Adds the deep-link section that a valid configuration also needs. Its list has to contain the
// scheme of the redirect address, hence the default "kestro".
appconfig::AddOnSections sections(json::Value platform,
                                  json::Value schemes = json::Value::array({"kestro"})) {
  appconfig::AddOnSections result;
  result.emplace("kestro-platform", std::move(platform));
  result.emplace("deep-link", json::Value{{"desktop", {{"schemes", std::move(schemes)}}}});
  return result;
}

TEST(PlatformConfig, AcceptsAndRefusesConfigurations) {
  struct Case {
    const char* what;
    appconfig::AddOnSections sections;
    bool accepted;
  };
  json::Value extra = section("https://project.example");
  extra["anonKey"] = "ignored";
  json::Value missing = section("https://project.example");
  missing.erase("region");
  json::Value number_url = section("https://project.example");
  number_url["supabaseUrl"] = 5;
  const Case cases[] = {
      {"plain origin", sections(section("https://project.example")), true},
      {"origin with its slash", sections(section("https://project.example/")), true},
      {"explicit port", sections(section("https://project.example:8443")), true},
      {"upper-case scheme", sections(section("HTTPS://project.example")), true},
      {"http", sections(section("http://project.example")), false},
      {"a path", sections(section("https://project.example/base")), false},
      {"a query", sections(section("https://project.example/?x=1")), false},
      {"an empty query", sections(section("https://project.example/?")), false},
      {"a fragment", sections(section("https://project.example/#top")), false},
      {"a user name", sections(section("https://me@project.example")), false},
      {"a password", sections(section("https://me:pw@project.example")), false},
      {"not a URL", sections(section("project.example")), false},
      {"URL not a string", sections(number_url), false},
      {"key is the prefix alone", sections(section("https://project.example", "sb_publishable_")), true},
      {"key one short", sections(section("https://project.example", "sb_publishable")), false},
      {"key with another prefix", sections(section("https://project.example", "sb_secret_abcdefghijklmnop")), false},
      {"redirect with a slash after callback",
       sections(section("https://project.example", kKey, "kestro://auth/callback/")), false},
      {"redirect with a port", sections(section("https://project.example", kKey, "kestro://auth:1/callback")), false},
      {"redirect with a query", sections(section("https://project.example", kKey, "kestro://auth/callback?x")),
       false},
      {"redirect on another host", sections(section("https://project.example", kKey, "kestro://other/callback")),
       false},
      {"redirect upper-case scheme", sections(section("https://project.example", kKey, "KESTRO://auth/callback")),
       true},
      {"region of one space", sections(section("https://project.example", kKey, "kestro://auth/callback", " ")),
       true},
      {"empty region", sections(section("https://project.example", kKey, "kestro://auth/callback", "")), false},
      {"extra key", sections(extra), true},
      {"missing key", sections(missing), false},
      {"as an array", sections(json::Value::array({"https://project.example", kKey, "kestro://auth/callback", "r"})),
       true},
      {"scheme not listed", sections(section("https://project.example"), json::Value::array({"other"})), false},
      {"scheme listed after a number", sections(section("https://project.example"), json::Value::array({7, "kestro"})),
       true},
      {"scheme listed in upper case", sections(section("https://project.example"), json::Value::array({"KESTRO"})),
       false},
      {"schemes not an array", sections(section("https://project.example"), "kestro"), false},
  };
  for (const Case& c : cases) {
    auto config = PlatformConfig::from_sections(c.sections);
    EXPECT_EQ(config.ok(), c.accepted) << c.what;
    // Whatever was wrong, the error is the same one, so callers cannot tell the causes apart by
    // it.
    if (!config.ok()) {
      EXPECT_EQ(config.error(), kPlatformNotConfigured) << c.what;
    }
  }

  // A valid platform section is not enough: without the deep-link section no list names the
  // redirect's scheme.
  appconfig::AddOnSections no_links;
  no_links.emplace("kestro-platform", section("https://project.example"));
  EXPECT_FALSE(PlatformConfig::from_sections(no_links).ok());
  EXPECT_FALSE(PlatformConfig::from_sections({}).ok());
}

TEST(PlatformConfig, TheBuiltInConfigurationLoadsAndResolvesItsAddresses) {
  auto config = PlatformConfig::load();
  ASSERT_TRUE(config.ok()) << config.error();
  std::string project(appconfig::deployment().auth_service_url);
  if (!project.ends_with('/')) project += '/';
  EXPECT_EQ(config->publishable_key, appconfig::deployment().auth_publishable_key);
  EXPECT_EQ(config->auth_redirect_uri, "kestro://auth/callback");
  EXPECT_EQ(config->scheme(), "kestro");
  EXPECT_EQ(config->endpoint("auth/v1/token?grant_type=pkce")->href(), project + "auth/v1/token?grant_type=pkce");
  // The final slash matters when relative paths are resolved: "me" then lands at "platform/v1/me",
  // whereas without it "me" would replace the "v1".
  EXPECT_EQ(config->api_base()->href(), project + "functions/v1/platform/v1/");
}

TEST(PlatformConfig, EndpointsStayOnTheProjectsOrigin) {
  auto config = PlatformConfig::from_sections(sections(section("https://project.example:8443")));
  ASSERT_TRUE(config.ok());
  struct Case {
    const char* path;
    const char* resolved;  // nullptr: refused
  };
  const Case cases[] = {
      {"auth/v1/user", "https://project.example:8443/auth/v1/user"},
      {"/auth/v1/user", "https://project.example:8443/auth/v1/user"},
      {"functions/v1/platform/v1/me?x=1", "https://project.example:8443/functions/v1/platform/v1/me?x=1"},
      {"../../auth/v1/logout?scope=local", "https://project.example:8443/auth/v1/logout?scope=local"},
      {"https://project.example:8443/auth/v1/user", "https://project.example:8443/auth/v1/user"},
      {"https://elsewhere.example/steal", nullptr},
      {"//elsewhere.example/steal", nullptr},
      {"https://project.example/auth", nullptr},
      {"http://project.example:8443/auth", nullptr},
      {"//me@project.example:8443/auth", nullptr},
      {"https://[::1", nullptr},
  };
  for (const Case& c : cases) {
    auto resolved = config->endpoint(c.path);
    if (c.resolved) {
      ASSERT_TRUE(resolved.ok()) << c.path;
      EXPECT_EQ(resolved->href(), c.resolved);
    } else {
      // The streamed text is evaluated only when the assertion fails, which is just when there is
      // an address to print.
      ASSERT_FALSE(resolved.ok()) << c.path << " -> " << resolved->href();
      EXPECT_EQ(resolved.error(), kInvalidPlatformPath);
    }
  }
}

}  // namespace
}  // namespace kestro::platform
