/*
 * Turns a built-in table of commands and default sets into a map of manifests, then looks up and
 * expands permissions by full name. build() passes each table row through make_manifest, which
 * generates the permissions and stores the default set as plain identifiers without checking that
 * they exist. resolve() follows those identifiers recursively down to command keys, and a name
 * that matches nothing shows up there as an error. Lookups split a full name at its last colon, so
 * a manifest name may contain a colon but an identifier may not.
 */
#include "src/appconfig/permission_catalogue.h"


#include "src/appconfig/errors.h"

namespace kestro::appconfig {
namespace {

using Names = std::vector<std::string_view>;

// "set_title_bar_style" -> "set-title-bar-style".
std::string kebab(std::string_view command) {
  // Only underscores change, so "emit" comes back as it was. Identifiers use this form, while
  // allowed_commands and denied_commands keep the underscore spelling that ends up in the command
  // key.
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// Must spell an identifier exactly as add_command_pair does, because a default set is tied to its
// permissions by this string alone: "is_enabled" gives "allow-is-enabled" in both places.
std::string allow_id(std::string_view command) { return "allow-" + kebab(command); }

// One manifest's description: its commands, and its default set as command names (turned into
// their allow permissions) or, for "core", as full set names.
struct ManifestSource {
  // The views point at string literals and a constant, so they stay valid after the table itself
  // is gone.
  std::string_view name;
  Names commands;
  // True with no default members still gives a set: "global-shortcut:default" resolves to an empty
  // list of commands, not to an unknown name.
  bool has_default_set;
  Names default_commands;
  // Copied into the set unchanged. Each name holds a colon, which is how resolve_into tells it
  // from one of the manifest's own identifiers.
  Names default_set_names = {};
};

// In ascending name order, as the catalogue is built.
std::vector<ManifestSource> manifest_sources() {
  // The order of default_commands is kept in the set and in what resolve() returns, while the
  // permissions map sorts by identifier. Every default command must also appear in its row's
  // commands, or resolving the set fails. A command left out of the defaults, such as "hostname"
  // in "os", is reached only through its own allow permission.
  return {
      {"autostart", {"disable", "enable", "is_enabled"}, true, {"enable", "disable", "is_enabled"}},
      {"core", {}, true, {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
        "fetch_data_store_identifiers", "identifier", "name", "register_listener",
        "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "supports_multiple_windows", "version", kFrameworkVersionCommand},
       true,
       {"version", "name", kFrameworkVersionCommand, "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, true,
       {"listen", "unlisten", "emit", "emit_to"}},
      {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, true,
       {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
        "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
        "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
       true,
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
        "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
        "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"},
       true,
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"core:resources", {"close"}, true, {"close"}},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
        "set_show_menu_on_left_click"},
       true,
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
        "set_show_menu_on_left_click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
        "webview_position", "webview_show", "webview_size"},
       true,
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"core:window",
       {"activity_name", "available_monitors", "center", "close", "create", "current_monitor",
        "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
        "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
        "is_minimized", "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point",
        "outer_position", "outer_size", "primary_monitor", "request_user_attention",
        "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top",
        "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
        "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
        "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus",
        "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon",
        "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
        "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable",
        "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints",
        "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
        "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
        "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
       true,
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
        "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
        "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible",
        "is_enabled", "title", "current_monitor", "primary_monitor", "monitor_from_point",
        "available_monitors", "cursor_position", "theme", "is_always_on_top", "activity_name",
        "scene_identifier", "internal_toggle_maximize"}},
      {"deep-link", {"get_current", "is_registered", "register", "unregister"}, true, {"get_current"}},
      {"dialog", {"message", "open", "save"}, true, {"message", "save", "open"}},
      {"global-shortcut", {"is_registered", "register", "register_all", "unregister", "unregister_all"},
       true, {}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}, true, {"open_url", "reveal_item_in_dir"}},
      {"os", {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"},
       true, {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
      {"sentry", {"breadcrumb", "envelope"}, true, {"envelope", "breadcrumb"}},
      {"updater", {"check", "download", "download_and_install", "install"}, true,
       {"check", "download", "install", "download_and_install"}},
  };
}

// Reserved identifier: find_set answers it from the manifest's default_set.
constexpr std::string_view kDefaultSet = "default";

// The scope starts out absent. resolve_into tests whether a scope is present, so attaching even an
// empty one would change how a permission without allowed commands is treated.
Permission make_permission(std::string identifier, std::vector<std::string> allowed,
                           std::vector<std::string> denied) {
  return Permission{std::move(identifier), std::move(allowed), std::move(denied), std::nullopt};
}

// Suffix and command are separate so that several permissions can share one command: "ask" with
// "message" gives "allow-ask" and "deny-ask", both about "message". emplace keeps the entry
// already there if an identifier comes up twice.
void add_command_pair(Manifest& manifest, std::string_view id_suffix, std::string_view command) {
  const std::string allow = "allow-" + std::string(id_suffix);
  const std::string deny = "deny-" + std::string(id_suffix);
  manifest.permissions.emplace(allow, make_permission(allow, {std::string(command)}, {}));
  manifest.permissions.emplace(deny, make_permission(deny, {}, {std::string(command)}));
}

Manifest make_manifest(const ManifestSource& source) {
  Manifest manifest;
  for (std::string_view command : source.commands) add_command_pair(manifest, kebab(command), command);

  // Filled in before the special cases below, because the opener case appends to it, and moved
  // into the manifest last.
  PermissionSet set{std::string(kDefaultSet), "", {}};
  for (std::string_view command : source.default_commands) set.permissions.push_back(allow_id(command));
  for (std::string_view name : source.default_set_names) set.permissions.emplace_back(name);

  // The two dialog aliases stay out of the default set, which already reaches "message" through
  // "allow-message".
  if (source.name == "dialog") {
    // Asking and confirming are message dialogs with other buttons.
    add_command_pair(manifest, "ask", "message");
    add_command_pair(manifest, "confirm", "message");
  } else if (source.name == "opener") {
    // Allows no command itself and only carries a scope. That scope keeps resolve_into from
    // refusing it as a deny permission, so "opener:default" still resolves, with no key added by
    // this member.
    Permission urls = make_permission("allow-default-urls", {}, {});
    PermissionScope scope;
    for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
      scope.allow.push_back(json::Value{{"url", pattern}});
    }
    urls.scope = std::move(scope);
    // Copy the identifier into the set while the permission still holds it; the next statement
    // moves the permission away.
    set.permissions.push_back(urls.identifier);
    manifest.permissions.emplace(urls.identifier, std::move(urls));
  }
  if (source.has_default_set) manifest.default_set = std::move(set);
  return manifest;
}

// "core:window:allow-set-size" -> {"core:window", "allow-set-size"}.
std::pair<std::string_view, std::string_view> split_full_name(std::string_view full_name) {
  // The last colon is the right one because names such as "core:window" hold a colon themselves.
  // Without a colon the manifest part is empty, which matches no manifest, so both finders return
  // nullptr. The returned views point into the argument and must not outlive its text.
  const auto colon = full_name.rfind(':');
  if (colon == std::string_view::npos) return {std::string_view(), full_name};
  return {full_name.substr(0, colon), full_name.substr(colon + 1)};
}

std::string unknown_permission(std::string_view name) {
  return std::string(kUnknownPermission) + " " + std::string(name);
}

}  // namespace

std::string_view plugin_of_manifest(std::string_view manifest) {
  constexpr std::string_view kCore = "core:";
  // substr stops at the end of the text, so a short name such as "os" can be compared too. The
  // prefix includes the colon, so "core" itself is returned whole. The result is a view into the
  // argument.
  if (manifest.substr(0, kCore.size()) == kCore) return manifest.substr(kCore.size());
  return manifest;
}

PermissionCatalogue PermissionCatalogue::build() {
  PermissionCatalogue catalogue;
  for (const ManifestSource& source : manifest_sources()) {
    // The map sorts by name whatever the table's order. Names must be unique there, since emplace
    // would drop a second row with the same name.
    catalogue.manifests_.emplace(std::string(source.name), make_manifest(source));
  }
  return catalogue;
}

// Allow and deny permissions count separately and default sets not at all: "dialog" adds ten, two
// for each of its three commands and two aliases.
std::size_t PermissionCatalogue::permission_count() const {
  std::size_t count = 0;
  for (const auto& [name, manifest] : manifests_) count += manifest.permissions.size();
  return count;
}

// The map's std::less<> comparator allows a search by string_view without building a string. The
// pointer refers to an entry the catalogue owns and must not be used after the catalogue is
// destroyed.
const Permission* PermissionCatalogue::find_permission(std::string_view full_name) const {
  const auto [manifest_name, identifier] = split_full_name(full_name);
  const auto manifest = manifests_.find(manifest_name);
  if (manifest == manifests_.end()) return nullptr;
  const auto permission = manifest->second.permissions.find(identifier);
  return permission == manifest->second.permissions.end() ? nullptr : &permission->second;
}

const PermissionSet* PermissionCatalogue::find_set(std::string_view full_name) const {
  const auto [manifest_name, identifier] = split_full_name(full_name);
  const auto manifest = manifests_.find(manifest_name);
  if (manifest == manifests_.end()) return nullptr;
  // The default set lives in its own optional, so this name has to be handled before the
  // permission_sets lookup.
  if (identifier == kDefaultSet) {
    return manifest->second.default_set ? &*manifest->second.default_set : nullptr;
  }
  const auto set = manifest->second.permission_sets.find(identifier);
  return set == manifest->second.permission_sets.end() ? nullptr : &set->second;
}

Result<std::vector<AllowedCommand>> PermissionCatalogue::resolve(std::string_view full_name) const {
  // One list collects the commands of the whole recursion and is given up if any member fails.
  // Duplicates are kept, so a caller that wants each key once must merge them. The entries hold
  // copies and do not depend on the catalogue's lifetime.
  std::vector<AllowedCommand> out;
  KESTRO_TRY(resolve_into(full_name, 0, out));
  return out;
}

// "core:default" enters at depth 0, its member "core:window:default" at 1 and that set's
// "core:window:allow-title" at 2, the deepest level accepted.
Status PermissionCatalogue::resolve_into(std::string_view full_name, int depth,
                                         std::vector<AllowedCommand>& out) const {
  // Sets name permissions or other sets; "core" is the only set of sets, so two levels suffice
  // and anything deeper is a cycle.
  if (depth > 2) return Err(unknown_permission(full_name));
  const auto [manifest_name, identifier] = split_full_name(full_name);
  // Permissions are tried before sets, so a permission would win over a set with the same full
  // name.
  if (const Permission* permission = find_permission(full_name)) {
    // Having neither allowed commands nor a scope marks a deny permission, such as
    // "core:window:deny-close". One of these inside a set makes the whole set fail.
    if (permission->allowed_commands.empty() && !permission->scope) {
      return Err(std::string(kDenyOnlyPermission) + ": " + std::string(full_name));
    }
    const std::string_view plugin = plugin_of_manifest(manifest_name);
    for (const std::string& command : permission->allowed_commands) {
      // The key uses the stored command, not the identifier: "dialog:allow-ask" gives
      // "plugin:dialog|message". Each key gets its own copy of the scope.
      out.push_back({"plugin:" + std::string(plugin) + "|" + command, permission->scope});
    }
    return {};
  }
  const PermissionSet* set = find_set(full_name);
  // A null set covers an unknown manifest, an unknown identifier and a manifest without a default
  // set alike.
  if (!set) return Err(unknown_permission(full_name));
  for (const std::string& member : set->permissions) {
    // Members of a manifest's own set are its permission identifiers; "core" lists full names.
    const std::string member_name =
        member.find(':') == std::string::npos ? std::string(manifest_name) + ":" + member : member;
    // "allow-close" in "core:window:default" arrives here as "core:window:allow-close". The callee
    // works on views into member_name, which therefore has to live until the call returns.
    KESTRO_TRY(resolve_into(member_name, depth + 1, out));
  }
  return {};
}

}  // namespace kestro::appconfig
