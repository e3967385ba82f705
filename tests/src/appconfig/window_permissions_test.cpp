#include "src/appconfig/window_permissions.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "src/appconfig/errors.h"
#include "src/deployment/deployment.h"
#include "src/names/version.h"

namespace kestro::appconfig {
namespace {

class WindowPermissions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_runtime_authority();
    ASSERT_TRUE(built.ok()) << built.error();
    authority_ = *built;
  }

  // The command keys a window may call.
  std::set<std::string> granted_to(std::string_view label) const {
    std::set<std::string> keys;
    for (const auto& [key, entries] : authority_->grants().grants()) {
      if (authority_->find_grant(label, key)) keys.insert(key);
    }
    return keys;
  }

  std::shared_ptr<const RuntimeAuthority> authority_;
};

TEST_F(WindowPermissions, EachWindowHoldsExactlyTheCommandsItsViewsCall) {
  const std::set<std::string> every = {
      "plugin:event|listen",  "plugin:event|unlisten",        "plugin:opener|open_url",
      "plugin:os|locale",     "plugin:sentry|breadcrumb",     "plugin:sentry|envelope",
      "plugin:window|close",  "plugin:os|platform",           "plugin:window|start_dragging",
  };
  auto with = [&every](std::initializer_list<const char*> more) {
    std::set<std::string> keys = every;
    keys.insert(more.begin(), more.end());
    return keys;
  };
  EXPECT_EQ(granted_to("about"), with({"plugin:app|version", "plugin:window|set_title"}));
  EXPECT_EQ(granted_to("settings"), with({"plugin:app|version", "plugin:event|emit", "plugin:window|set_title"}));
  EXPECT_EQ(granted_to("main"),
            with({"plugin:event|emit", "plugin:global-shortcut|register", "plugin:global-shortcut|unregister_all",
                  "plugin:window|inner_size", "plugin:window|is_fullscreen", "plugin:window|is_maximized",
                  "plugin:window|is_minimized", "plugin:window|is_visible", "plugin:window|outer_position",
                  "plugin:window|scale_factor", "plugin:window|is_resizable", "plugin:window|set_resizable",
                  "plugin:window|is_maximizable", "plugin:window|set_maximizable"}));
}

TEST_F(WindowPermissions, AnswersTheCallsOfEachWindow) {
  struct Case {
    const char* window;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      // Window commands the framework does not answer yet are granted to no window.
      {"main", "plugin:window|set_resizable", true},
      {"settings", "plugin:window|set_resizable", false},
      {"main", "plugin:window|set_title", false},
      {"main", "plugin:window|start_resize_dragging", false},
      // Every window is moved from its drag regions.
      {"main", "plugin:window|start_dragging", true},
      {"settings", "plugin:window|start_dragging", true},
      {"about", "plugin:window|start_dragging", true},
      // Settings and About title themselves; the workspace reads its own window's state.
      {"about", "plugin:window|set_title", true},
      {"main", "plugin:window|outer_position", true},
      {"settings", "plugin:window|outer_position", false},
      // Every window closes itself.
      {"about", "plugin:window|close", true},
      {"settings", "plugin:window|close", true},
      // Global shortcuts are the workspace's, and only registering and clearing them.
      {"main", "plugin:global-shortcut|register", true},
      {"settings", "plugin:global-shortcut|register", false},
      {"main", "plugin:global-shortcut|unregister", false},
      {"main", "plugin:global-shortcut|register_all", false},
      {"main", "plugin:global-shortcut|is_registered", false},
      // Add-ons the system drives from native code only, and framework commands no view calls.
      {"main", "plugin:dialog|message", false},
      {"main", "plugin:updater|check", false},
      {"main", "plugin:autostart|enable", false},
      {"main", "plugin:deep-link|get_current", false},
      {"main", "plugin:tray|new", false},
      {"main", "plugin:menu|popup", false},
      {"main", "plugin:image|from_path", false},
      {"main", "plugin:path|resolve_directory", false},
      {"main", "plugin:webview|internal_toggle_devtools", false},
      {"main", "plugin:window|set_always_on_top", false},
      {"main", "plugin:event|emit_to", false},
      {"main", "plugin:app|version", false},
      {"about", "plugin:app|version", true},
      {"about", "plugin:event|emit", false},
      {"about", "plugin:window|is_resizable", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(authority_->find_grant(c.window, c.command) != nullptr, c.allowed)
        << c.window << " " << c.command;
  }
}

TEST_F(WindowPermissions, AnyOtherLabelCallsNoFrameworkCommand) {
  ASSERT_FALSE(authority_->grants().grants().empty());
  for (const char* label : {"", "other", "Main", "main ", "mainx", "settings2", "*", "?", "about/x"}) {
    for (const auto& [key, entries] : authority_->grants().grants()) {
      EXPECT_EQ(authority_->find_grant(label, key), nullptr) << "\"" << label << "\" " << key;
    }
  }
}

TEST_F(WindowPermissions, EveryGrantedCommandHasAnAllowPermissionInItsManifest) {
  for (const auto& [key, entries] : authority_->grants().grants()) {
    auto command = framework::parse_plugin_command(key);
    ASSERT_TRUE(command.has_value()) << key;
    const bool core = command->plugin == "app" || command->plugin == "event" || command->plugin == "window";
    std::string allow = "allow-" + command->command;
    for (char& c : allow) {
      if (c == '_') c = '-';
    }
    const std::string name = (core ? "core:" : "") + command->plugin + ":" + allow;
    const Permission* permission = authority_->catalogue().find_permission(name);
    ASSERT_NE(permission, nullptr) << name;
    EXPECT_EQ(permission->allowed_commands, std::vector<std::string>{command->command});
  }
}

TEST_F(WindowPermissions, OpenUrlRunsInTheOpenerScope) {
  for (const char* window : {"settings", "about"}) {
    const framework::GrantEntry* grant = authority_->find_grant(window, "plugin:opener|open_url");
    ASSERT_NE(grant, nullptr) << window;
    ASSERT_EQ(grant->scope, std::optional<std::uint64_t>(kOpenerScope)) << window;
  }
  const framework::GrantEntry* workspace = authority_->find_grant("main", "plugin:opener|open_url");
  ASSERT_NE(workspace, nullptr);
  ASSERT_EQ(workspace->scope, std::optional<std::uint64_t>(kAnswerLinkScope));
  const framework::CommandScope* scope = authority_->scope(kOpenerScope);
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->allow.size(), 6u);
  EXPECT_TRUE(scope->deny.empty());
  // No other grant carries a scope.
  for (const auto& [key, entries] : authority_->grants().grants()) {
    if (key == "plugin:opener|open_url") continue;
    for (const auto& entry : entries) EXPECT_FALSE(entry.scope.has_value()) << key;
  }
}

TEST(BuildGrantTable, FailsForUnknownPermissionsAndUnusableWindowPatterns) {
  const PermissionCatalogue catalogue = PermissionCatalogue::build();
  const std::vector<Capability> unknown = {{{"main"}, {{"core:window:allow-teleport", std::nullopt}}}};
  EXPECT_FALSE(build_grant_table(catalogue, unknown).ok());
  for (const char* pattern : {"", "ma in", "main\n"}) {
    const std::vector<Capability> bad = {{{pattern}, {{"core:window:allow-close", std::nullopt}}}};
    auto table = build_grant_table(catalogue, bad);
    ASSERT_FALSE(table.ok()) << pattern;
    EXPECT_EQ(table.error().rfind(kInvalidWindowPattern, 0), 0u) << table.error();
  }
}

TEST(BuildGrantTable, KeepsOneEntryPerCapabilityThatReachesACommand) {
  const PermissionCatalogue catalogue = PermissionCatalogue::build();
  const std::vector<Capability> capabilities = {
      {{"about", "main", "settings"}, {{"core:window:default", std::nullopt}}},
      {{"main"}, {{"core:window:allow-is-resizable", std::nullopt}}},
  };
  auto table = build_grant_table(catalogue, capabilities);
  ASSERT_TRUE(table.ok()) << table.error();
  const auto& entries = table->grants().at("plugin:window|is_resizable");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].windows, (std::vector<std::string>{"about", "main", "settings"}));
  EXPECT_EQ(entries[1].windows, std::vector<std::string>{"main"});
  EXPECT_EQ(table->grants().at("plugin:window|title").size(), 1u);
}

TEST(UrlPattern, OnlyTheStarIsAWildcard) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  const Case cases[] = {
      {"https://a.example", "https://a.example", true},
      {"https://a.example", "https://a.example/", false},
      {"mailto:x@a.example?subject=*", "mailto:x@a.example?subject=", true},
      {"mailto:x@a.example?subject=*", "mailto:x@a.example?subject=Hi%20there", true},
      {"mailto:x@a.example?subject=*", "mailto:x@a.exampleXsubject=Hi", false},
      // In a pattern's query a "*" is one parameter's value: it ends at "&" and "#".
      {"mailto:x@a.example?subject=*", "mailto:x@a.example?subject=Hi&cc=y@b.example", false},
      {"mailto:x@a.example?subject=*", "mailto:x@a.example?subject=Hi#top", false},
      {"mailto:x@a.example?subject=*", "mailto:x@a.example?subject=a%26cc%3Dy", true},
      {"https://a.example/?q=*&r=*", "https://a.example/?q=1&r=2", true},
      {"https://a.example/?q=*&r=*", "https://a.example/?q=1&s=2&r=2", false},
      // Before it, any run: a whole-scheme entry keeps every query and fragment.
      {"https://*", "https://a.example/p?q=1&r=2#top", true},
      {"https://*?q=*", "https://a.example/?x=1&y=2?q=3", true},
      {"https://*?q=*", "https://a.example/?q=3&y=2", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(url_pattern_matches(c.pattern, c.url), c.matches) << c.pattern << " ~ " << c.url;
  }
}

class OpenUrl : public WindowPermissions {
 protected:
  Result<std::string> open(const std::string& url) const {
    return open_url_target(authority_->scope(kOpenerScope), json::Value{{"url", url}});
  }
};

TEST_F(OpenUrl, OpensTheSixListedAddressesAndNothingElse) {
  const DeploymentValues& values = deployment();
  const std::string website(values.website_origin);
  const std::string host = website.substr(std::string("https://").size());
  const std::string support = "mailto:" + std::string(values.support_email);
  const std::string review = "ms-windows-store://review/?ProductId=" + std::string(values.store_listing_id);
  const std::string bug_report =
      support + "?subject=Kestro%20bug%20report%20(v" + std::string(names::kVersion) + "%2C%20Linux)";
  std::string shouting = website;
  for (char& c : shouting) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string url;
    std::optional<std::string> opens;  // the address handed to the desktop; nullopt: refused
  };
  const std::vector<Case> cases = {
      {website, website},
      {website + "/", website},
      {shouting, website},
      {website + ":443", website},
      {" " + website + "\t", website},
      {website + "/terms", website + "/terms"},
      {"ms-windows-store://downloadsandupdates", "ms-windows-store://downloadsandupdates"},
      {review, review},
      {support, support},
      {bug_report, bug_report},
      {support + "?subject=", support + "?subject="},
      // Other pages of the site, other forms of its address, other hosts and schemes.
      {website + "/terms/", std::nullopt},
      {website + "/pricing", std::nullopt},
      {website + "/?from=app", std::nullopt},
      {website + "/#top", std::nullopt},
      {"http://" + host, std::nullopt},
      {"https://user@" + host, std::nullopt},
      {website + ".evil.example", std::nullopt},
      {"https://evil.example/" + website, std::nullopt},
      {"https://evil.example", std::nullopt},
      {"ms-windows-store://review/?ProductId=9OTHER000000", std::nullopt},
      {"ms-windows-store://reviewX?ProductId=" + std::string(values.store_listing_id), std::nullopt},
      // Other mail addresses, other mail fields, telephone numbers, scripts, files.
      {"mailto:someone@" + host, std::nullopt},
      {support + "?cc=someone@evil.example", std::nullopt},
      {support + "Xsubject=Hi", std::nullopt},
      {"tel:+15555550100", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) {
    auto target = open(c.url);
    if (c.opens) {
      ASSERT_TRUE(target.ok()) << "\"" << c.url << "\": " << target.error();
      EXPECT_EQ(*target, *c.opens) << c.url;
    } else {
      ASSERT_FALSE(target.ok()) << "\"" << c.url << "\" opened as " << *target;
      EXPECT_EQ(target.error(), kUrlNotAllowed);
    }
  }
}

// The workspace opens what the other windows open, and the links of answers: web, mail and
// telephone addresses.
TEST_F(OpenUrl, TheWorkspaceAlsoOpensWebMailAndTelephoneLinks) {
  const framework::CommandScope* workspace = authority_->scope(kAnswerLinkScope);
  ASSERT_NE(workspace, nullptr);
  EXPECT_TRUE(workspace->deny.empty());
  const std::string website(deployment().website_origin);
  const std::string support = "mailto:" + std::string(deployment().support_email);
  struct Case {
    std::string url;
    std::optional<std::string> opens;
  };
  const std::vector<Case> cases = {
      {"https://example.com/docs?q=1#part", "https://example.com/docs?q=1#part"},
      {"HTTPS://Example.com", "https://example.com"},
      {website + "/pricing", website + "/pricing"},
      {support, support},
      {"http://example.com/docs", "http://example.com/docs"},
      {"HTTP://Example.com:80/", "http://example.com"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"mailto:someone@example.com?subject=Hi%20there&body=See%20below", "mailto:someone@example.com?subject=Hi%20there&body=See%20below"},
      {"mailto:a@example.com?cc=b@example.com&bcc=c@example.com&to=d@example.com",
       "mailto:a@example.com?cc=b@example.com&bcc=c@example.com&to=d@example.com"},
      {"tel:+15555550100", "tel:+15555550100"},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"data:text/html,<script>alert(1)</script>", std::nullopt},
      {"ms-windows-store://downloadsandupdates/x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto target = open_url_target(workspace, json::Value{{"url", c.url}});
    EXPECT_EQ(target.ok() ? std::optional<std::string>(*target) : std::nullopt, c.opens) << c.url;
    // The other windows open none of the answer links.
    if (c.opens && !c.url.starts_with(website) && c.url != support) {
      EXPECT_FALSE(open(c.url).ok()) << c.url;
    }
  }
}

// A script of the page could hand the opener any address an answer may hold: none that carries
// credentials opens, and no mail address whose fields would make the mail program attach a file or
// write a header of the page's choosing.
TEST_F(OpenUrl, TheWorkspaceOpensNoAddressWithCredentialsOrUnusualMailFields) {
  const framework::CommandScope* workspace = authority_->scope(kAnswerLinkScope);
  const std::vector<std::string> refused = {
      "https://user:pw@example.com/",
      "https://user@example.com/",
      "https://:pw@example.com/",
      "http://user:pw@example.com/docs",
      "HTTPS://User:Secret@Example.com",
      "https://user%40mail:p%40ss@example.com/",
      "mailto:someone@example.com?attach=/home/user/.ssh/id_ed25519",
      "mailto:someone@example.com?subject=Hi&Attachment=%2Fetc%2Fpasswd",
      "mailto:someone@example.com?subject=Hi&x-header=1",
      "mailto:someone@example.com?body=Hi%0ABcc:%20evil@evil.example",
      "mailto:someone@example.com?subject=Hi%0d%0aBcc:%20evil@evil.example",
  };
  for (const std::string& url : refused) {
    auto target = open_url_target(workspace, json::Value{{"url", url}});
    ASSERT_FALSE(target.ok()) << url << " opened as " << *target;
    EXPECT_EQ(target.error(), kUrlNotAllowed) << url;
  }
  // "@" in a path or query is no user information.
  EXPECT_TRUE(open_url_target(workspace, json::Value{{"url", "https://example.com/@user?by=a@b"}}).ok());
}

TEST_F(OpenUrl, MailToSupportTakesOneSubjectAndNoOtherFieldOrLineBreak) {
  const std::string support = "mailto:" + std::string(deployment().support_email);
  struct Case {
    std::string query;
    std::optional<std::string> opens;  // the query of the address handed to the desktop; nullopt: refused
  };
  const std::vector<Case> cases = {
      {"?subject=Kestro%20bug%20report", "?subject=Kestro%20bug%20report"},
      {"?subject=Hi there", "?subject=Hi%20there"},
      {"?subject=Caf\xc3\xa9", "?subject=Caf%C3%A9"},
      // An escaped "&" is text of the subject, not another field.
      {"?subject=a%26cc%3Devil@evil.example", "?subject=a%26cc%3Devil@evil.example"},
      // Raw line breaks are dropped by the URL standard: what opens has none.
      {"?subject=Hi\r\nBcc: evil@evil.example", "?subject=HiBcc:%20evil@evil.example"},
      {"?subject=Hi&cc=evil@evil.example", std::nullopt},
      {"?subject=Hi&bcc=evil@evil.example", std::nullopt},
      {"?subject=Hi&body=Please%20reply", std::nullopt},
      {"?subject=Hi&attach=/home/user/.ssh/id_ed25519", std::nullopt},
      {"?subject=Hi&subject=Other", std::nullopt},
      {"?subject=Hi&", std::nullopt},
      {"?subject=Hi#top", std::nullopt},
      {"?body=Hi", std::nullopt},
      {"?subject=Hi%0ABcc:%20evil@evil.example", std::nullopt},
      {"?subject=Hi%0d%0aBcc:%20evil@evil.example", std::nullopt},
      {"?subject=Hi%0D", std::nullopt},
      {"?subject=Hi%0a", std::nullopt},
  };
  for (const Case& c : cases) {
    auto target = open(support + c.query);
    if (c.opens) {
      ASSERT_TRUE(target.ok()) << "\"" << c.query << "\": " << target.error();
      EXPECT_EQ(*target, support + *c.opens) << c.query;
    } else {
      ASSERT_FALSE(target.ok()) << "\"" << c.query << "\" opened as " << *target;
      EXPECT_EQ(target.error(), kUrlNotAllowed);
    }
  }
}

TEST_F(OpenUrl, NeverUsesTheApplicationItIsAskedToOpenWith) {
  const std::string website(deployment().website_origin);
  auto target = open_url_target(authority_->scope(kOpenerScope),
                                json::Value{{"url", website}, {"with", "/usr/bin/xterm -e sh"}});
  ASSERT_TRUE(target.ok()) << target.error();
  EXPECT_EQ(*target, website);
}

TEST_F(OpenUrl, RefusesBadArgumentsCallsWithoutAScopeAndDeniedAddresses) {
  const framework::CommandScope* scope = authority_->scope(kOpenerScope);
  EXPECT_EQ(open_url_target(scope, json::Value::object()).error(),
            "invalid args `url` for command `plugin:opener|open_url`: missing required key");
  EXPECT_FALSE(open_url_target(scope, json::Value{{"url", 7}}).ok());
  EXPECT_EQ(open_url_target(nullptr, json::Value{{"url", std::string(deployment().website_origin)}}).error(),
            kUrlNotAllowed);

  framework::CommandScope deny_wins;
  deny_wins.allow.push_back(json::Value{{"url", "https://*"}});
  deny_wins.deny.push_back(json::Value{{"url", "https://evil.example*"}});
  EXPECT_TRUE(open_url_target(&deny_wins, json::Value{{"url", "https://good.example"}}).ok());
  EXPECT_FALSE(open_url_target(&deny_wins, json::Value{{"url", "https://evil.example/x"}}).ok());
  // A deny entry's "*" in a query reaches over further parameters: they never get an address out.
  deny_wins.deny.push_back(json::Value{{"url", "https://good.example/?token=*"}});
  EXPECT_FALSE(open_url_target(&deny_wins, json::Value{{"url", "https://good.example/?token=1&x=2#y"}}).ok());
  EXPECT_TRUE(open_url_target(&deny_wins, json::Value{{"url", "https://good.example/?x=2&y=1#z"}}).ok());
}

}  // namespace
}  // namespace kestro::appconfig
