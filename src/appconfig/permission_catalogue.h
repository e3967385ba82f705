// The catalogue of every permission the framework and its add-ons define: per manifest (an add-on,
// a framework module "core:<module>", or "core"), an allow and a deny permission for each command
// and the manifest's default permission set. Permissions are named in full as
// "<manifest>:<identifier>" ("core:window:allow-set-size", "opener:allow-default-urls"), default
// sets as "<manifest>:default".
//
// The windows' grant table (window_permissions.h) is resolved from names in this catalogue; the
// application's own commands have no entries here.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "framework/ipc/ipc.h"

namespace kestro::appconfig {

// The framework's own version query, a command of "core:app" like any other.
inline constexpr std::string_view kFrameworkVersionCommand = "framework_version";

// Values that narrow what a permission allows (for the opener, {"url": pattern}).
struct PermissionScope {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<PermissionScope> scope;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Identifiers of the manifest's own permissions, or full names of other sets ("core:path:default").
  std::vector<std::string> permissions;
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> permission_sets;
};

// A command a permission allows, as the command key the framework dispatches on
// ("plugin:window|set_size").
struct AllowedCommand {
  std::string key;
  std::optional<PermissionScope> scope;
};

class PermissionCatalogue {
 public:
  // Builds the catalogue, manifest by manifest in ascending name order.
  static PermissionCatalogue build();

  const std::map<std::string, Manifest, std::less<>>& manifests() const { return manifests_; }
  std::size_t permission_count() const;

  // A permission by its full name; nullptr when there is none.
  const Permission* find_permission(std::string_view full_name) const;
  // A default set by its full name ("core:default", "core:window:default"); nullptr when none.
  const PermissionSet* find_set(std::string_view full_name) const;

  // The commands a permission or default set allows, sets resolved recursively, in order.
  // Fails for an unknown name and for a permission that only denies.
  Result<std::vector<AllowedCommand>> resolve(std::string_view full_name) const;

 private:
  Status resolve_into(std::string_view full_name, int depth, std::vector<AllowedCommand>& out) const;

  std::map<std::string, Manifest, std::less<>> manifests_;
};

// The add-on name a manifest's commands are addressed by: "core:window" -> "window",
// "opener" -> "opener".
std::string_view plugin_of_manifest(std::string_view manifest);

}  // namespace kestro::appconfig
