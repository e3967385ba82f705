// The built-in application configuration: everything the framework needs before the first window
// opens, as one immutable value, the application context. It holds the identity, the declaration
// of the workspace window "main", the content security policy, the add-on sections
// ("kestro-platform", "deep-link", "updater"), the package information, the default window icon,
// the front-end assets and the runtime authority with the windows' grant table. Nothing in it is
// read from disk and nothing changes while the program runs.
//
//   auto context = build_context_or_exit([&] { return build_context(assets); });
//   auto app = AppBuilder(context.framework_config())...build();
//
// The windows "settings" and "about" are not declared here: they are created at run time.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/semver/semver.h"
#include "framework/config.h"
#include "framework/ipc/ipc.h"
#include "framework/window.h"
#include "src/appconfig/window_permissions.h"
#include "src/deployment/deployment.h"

namespace kestro::appconfig {

inline constexpr std::string_view kProductName = "Kestro";

struct Identity {
  std::string product_name;
  std::string version;
  // Reverse-DNS identifier; names the data and cache directories ($XDG_DATA_HOME/<identifier>).
  std::string identifier;
};

// The framework's description of the running package.
struct PackageInfo {
  std::string name;
  semver::Version version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

enum class TitleBarStyle { kVisible, kTransparent, kOverlay };
enum class ScrollBarStyle { kDefault, kFluentOverlay };

// A window declaration with every setting the framework's declarations know, including those that
// mean something on other systems only: those are kept, and have no effect here (see
// to_window_config). std::nullopt means the setting is absent. Sizes and positions are logical
// pixels.
struct WindowDeclaration {
  std::string label;
  bool create = true;
  std::string url;
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<bool> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  bool no_redirection_bitmap = false;
  std::optional<framework::Theme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::kVisible;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  std::optional<bool> shadow;
  std::optional<std::string> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool devtools = false;
  std::optional<std::array<std::uint8_t, 4>> background_color;
  std::optional<std::string> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::kDefault;
  bool limit_navigations_to_app_bound_domains = false;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
  bool general_autofill_enabled = true;
};

// An RGBA image stored in the program.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

struct AppContext {
  Identity identity;
  WindowDeclaration main_window;
  framework::ContentSecurityPolicy csp;
  AddOnSections plugins;
  PackageInfo package;
  std::shared_ptr<const RuntimeAuthority> authority;
  WindowIcon default_window_icon;
  std::shared_ptr<const framework::AssetProvider> assets;

  // What the framework is built with: the identity, window "main", the policy, the assets and the
  // authority.
  framework::AppConfig framework_config() const;
};

// The declaration of the workspace window "main": created hidden (the workspace shows it),
// transparent, 780 x 520 and at least 600 x 400, centred, without the web inspector.
WindowDeclaration main_window_declaration();

// What a declaration means here. Settings the framework has no place for either mean something on
// other systems only (title-bar style, hidden title, link preview, scroll bars, ...) or ask for
// what the framework always does (no file-drop handling, persistent web data, windows closable,
// minimisable and maximisable, the system theme); they are not carried over.
framework::WindowConfig to_window_config(const WindowDeclaration& declaration);

// The content security policy of every page: only the application's own origin, its IPC origin and
// the listed https origins; no script evaluation, no plugins, no framing, no form submission.
framework::ContentSecurityPolicy content_security_policy();

// The 32 x 32 RGBA default window icon.
WindowIcon default_window_icon();

// Builds the context around the embedded front-end assets. Fails when a built-in URL, the version
// or a window pattern does not parse, or when no assets are given; no partial context is returned.
Result<AppContext> build_context(std::shared_ptr<const framework::AssetProvider> assets);

}  // namespace kestro::appconfig
