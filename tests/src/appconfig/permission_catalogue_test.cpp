/*
 * Checks the catalogue of permissions from its stored manifests through to the commands a name
 * resolves to. The early tests look at the manifests directly: their sizes, the members of their
 * default sets, and the rule that ties a permission to one command. The later ones call resolve,
 * which follows a permission or a set, including a set made of other sets, down to command keys,
 * or returns an error. Each test builds its own catalogue and shares nothing with the others.
 */
#include "src/appconfig/permission_catalogue.h"

#include <gtest/gtest.h>

#include <set>

namespace kestro::appconfig {
namespace {

// Keeps the order and any duplicates, so callers can check the first key and detect a command that
// was listed twice.
std::vector<std::string> keys_of(const std::vector<AllowedCommand>& commands) {
  std::vector<std::string> keys;
  for (const auto& command : commands) keys.push_back(command.key);
  return keys;
}

TEST(PermissionCatalogue, HoldsEighteenManifestsWithTheirPermissionsAndDefaultSets) {
  const PermissionCatalogue catalogue = PermissionCatalogue::build();
  struct Case {
    const char* manifest;
    std::size_t permissions;
    std::size_t default_set;
  };
  // The columns are the manifest, its number of permissions and the size of its default set.
  // Permissions mostly come in allow and deny pairs, so core:window's 158 stand for 79 commands.
  // Opener has an odd 7 because its default URLs exist only as an allow. Core has no permissions
  // of its own, and its nine default members are sets of other manifests. Adding one command
  // raises its manifest's count by 2, and the total of 399 with it.
  const Case cases[] = {
      {"autostart", 6, 3},   {"core", 0, 9},        {"core:app", 32, 8},      {"core:event", 8, 4},
      {"core:image", 10, 5}, {"core:menu", 44, 22}, {"core:path", 16, 8},     {"core:resources", 2, 1},
      {"core:tray", 24, 12}, {"core:webview", 36, 4}, {"core:window", 158, 28}, {"deep-link", 8, 1},
      {"dialog", 10, 3},     {"global-shortcut", 10, 0}, {"opener", 7, 3},   {"os", 16, 7},
      {"sentry", 4, 2},      {"updater", 8, 4},
  };
  ASSERT_EQ(catalogue.manifests().size(), std::size(cases));
  EXPECT_EQ(catalogue.permission_count(), 399u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    const auto it = catalogue.manifests().find(c.manifest);
    ASSERT_NE(it, catalogue.manifests().end());
    const Manifest& manifest = it->second;
    EXPECT_EQ(manifest.permissions.size(), c.permissions);
    ASSERT_TRUE(manifest.default_set.has_value());
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->description, "");
    EXPECT_EQ(manifest.default_set->permissions.size(), c.default_set);
    EXPECT_TRUE(manifest.permission_sets.empty());
    for (const std::string& member : manifest.default_set->permissions) {
      // A member without a colon is relative to its own manifest: "allow-x" listed in "os" would
      // become "os:allow-x". One with a colon is already a full name and is used as it stands.
      const std::string full = member.find(':') == std::string::npos ? std::string(c.manifest) + ":" + member : member;
      // A member may name a permission or another set, so either lookup will do. What matters is
      // that no default set points at a name the catalogue lacks.
      EXPECT_TRUE(catalogue.find_permission(full) || catalogue.find_set(full)) << full;
    }
  }
}

TEST(PermissionCatalogue, MakesAnAllowAndADenyPermissionPerCommand) {
  const PermissionCatalogue catalogue = PermissionCatalogue::build();
  const Permission* allow = catalogue.find_permission("core:window:allow-set-title-bar-style");
  const Permission* deny = catalogue.find_permission("core:window:deny-set-title-bar-style");
  ASSERT_TRUE(allow && deny);
  // The permission's name uses hyphens while the command it covers uses underscores.
  EXPECT_EQ(allow->allowed_commands, std::vector<std::string>{"set_title_bar_style"});
  EXPECT_TRUE(allow->denied_commands.empty());
  EXPECT_EQ(deny->denied_commands, std::vector<std::string>{"set_title_bar_style"});
  EXPECT_TRUE(deny->allowed_commands.empty());
  EXPECT_FALSE(allow->scope || deny->scope);

  // Every permission of every manifest follows the rule, except the opener's default URLs.
  for (const auto& [name, manifest] : catalogue.manifests()) {
    for (const auto& [id, permission] : manifest.permissions) {
      EXPECT_EQ(permission.identifier, id);
      if (name == "opener" && id == "allow-default-urls") continue;
      // The sum must be 1, so a permission either allows one command or denies one, never both and
      // never neither.
      EXPECT_EQ(permission.allowed_commands.size() + permission.denied_commands.size(), 1u) << name << ":" << id;
    }
  }
}

TEST(PermissionCatalogue, AskAndConfirmDialogsAreMessages) {
  const PermissionCatalogue catalogue = PermissionCatalogue::build();
  // Three permission names lead to the same command, so granting any one of them allows "message"
  // as a whole.
  for (const char* name : {"dialog:allow-ask", "dialog:allow-confirm", "dialog:allow-message"}) {
    ASSERT_NE(catalogue.find_permission(name), nullptr) << name;
    EXPECT_EQ(catalogue.find_permission(name)->allowed_commands, std::vector<std::string>{"message"}) << name;
  }
  EXPECT_EQ(catalogue.find_permission("dialog:deny-confirm")->denied_commands,
            std::vector<std::string>{"message"});
}

TEST(PermissionCatalogue, OpenerDefaultUrlsAreAScopeWithoutCommands) {
  const PermissionCatalogue catalogue = PermissionCatalogue::build();
  const Permission* urls = catalogue.find_permission("opener:allow-default-urls");
  ASSERT_NE(urls, nullptr);
  EXPECT_TRUE(urls->allowed_commands.empty());
  ASSERT_TRUE(urls->scope.has_value());
  // The comparison is on the dumped text, so the order of the four patterns counts as well.
  EXPECT_EQ(json::Value(urls->scope->allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_TRUE(urls->scope->deny.empty());
  // The URL scope has no deny counterpart, unlike the command permissions.
  EXPECT_EQ(catalogue.find_permission("opener:deny-default-urls"), nullptr);
}

TEST(PermissionCatalogue, GlobalShortcutDefaultSetGrantsNothing) {
  const PermissionCatalogue catalogue = PermissionCatalogue::build();
  // An empty set resolves successfully to no commands, which differs from the error an unknown
  // name gives. Shortcut commands therefore have to be granted one by one, as the second half
  // shows.
  auto resolved = catalogue.resolve("global-shortcut:default");
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_TRUE(resolved->empty());
  auto single = catalogue.resolve("global-shortcut:allow-register");
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(keys_of(*single), std::vector<std::string>{"plugin:global-shortcut|register"});
}

TEST(PermissionCatalogue, ResolvesSetsIntoCommandKeys) {
  const PermissionCatalogue catalogue = PermissionCatalogue::build();
  // The framework's whole default: the nine module sets, 92 commands addressed by module name.
  auto core = catalogue.resolve("core:default");
  ASSERT_TRUE(core.ok()) << core.error();
  const std::vector<std::string> keys = keys_of(*core);
  // The total follows from the default-set sizes in the manifest table: 8 + 4 + 5 + 22 + 8 + 1 +
  // 12 + 4 + 28 = 92. Enlarging one of those sets means changing this number too.
  EXPECT_EQ(keys.size(), 92u);
  // A std::set drops duplicates, so an equal size proves that no command was resolved twice.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 92u);
  EXPECT_EQ(keys.front(), "plugin:path|resolve_directory");
  for (const char* key : {"plugin:app|framework_version", "plugin:window|internal_toggle_maximize",
                          "plugin:webview|internal_toggle_devtools", "plugin:tray|new", "plugin:resources|close"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  }
  // Resizing a window is outside the default set, so a window that needs it must be granted it
  // separately.
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "plugin:window|set_size"), keys.end());
}

TEST(PermissionCatalogue, RefusesUnknownNamesAndDenyPermissions) {
  const PermissionCatalogue catalogue = PermissionCatalogue::build();
  // Each name fails in its own way: an unknown command, an unknown manifest, a permission with no
  // manifest prefix, a manifest with no permission, a deny permission, and an opener name without
  // its "allow-". The deny permission does exist in the catalogue, but resolve lists what is
  // allowed and so refuses it.
  for (const char* name : {"core:window:allow-fly", "nothing:allow-x", "allow-close", "core:window",
                           "core:window:deny-close", "opener:default-urls"}) {
    EXPECT_FALSE(catalogue.resolve(name).ok()) << name;
  }
}

}  // namespace
}  // namespace kestro::appconfig
