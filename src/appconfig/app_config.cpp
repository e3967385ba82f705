/*
 * Assembles the application context from compiled-in constants and the deployment values.
 * build_context does the checking: it stops at the first problem and puts the context together
 * only after every part has succeeded. framework_config then translates the finished context into
 * the framework's own type, passing the window through to_window_config. The policy and the
 * address check read the same deployment values, so a changed origin reaches both.
 */
#include "src/appconfig/app_config.h"

#include "base/url/url.h"
#include "framework/ipc/origin.h"
#include "src/appconfig/errors.h"
#include "src/deployment/deployment.h"
#include "src/names/names.h"
#include "src/names/version.h"

namespace kestro::appconfig {
namespace {

// Four bytes a pixel make 32 * 32 * 4 = 4096 bytes. A longer pixel list would not compile, while a
// shorter one would be filled up with zeros, which are transparent pixels.
constexpr std::uint32_t kIconSize = 32;

// The default window icon: the application icon (the K on the blue plate) at 32 x 32, RGBA, as
// ui/scripts/render-artwork.sh renders it.
constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> kIconPixels = {
#include "src/appconfig/window_icon.inc"
};

// Joins policy sources with single spaces, as a directive's value needs them.
std::string join_sources(std::initializer_list<std::string_view> sources) {
  std::string out;
  for (std::string_view source : sources) {
    if (!out.empty()) out += ' ';
    out += source;
  }
  return out;
}

}  // namespace

// Many of these values equal the defaults of WindowDeclaration and are still written out, so a
// changed default there does not alter this window. Position and maximum size stay absent.
WindowDeclaration main_window_declaration() {
  WindowDeclaration main;
  main.label = std::string(kMainWindow);
  main.create = true;
  main.url = "index.html";
  main.drag_drop_enabled = false;
  main.center = true;
  main.width = 780;
  main.height = 520;
  main.min_width = 600;
  main.min_height = 400;
  main.resizable = true;
  main.maximizable = true;
  main.minimizable = true;
  main.closable = true;
  main.title = std::string(kProductName);
  main.fullscreen = false;
  main.focus = true;
  main.focusable = true;
  main.transparent = true;
  main.maximized = false;
  main.visible = false;
  main.decorations = true;
  main.always_on_bottom = false;
  main.always_on_top = false;
  main.visible_on_all_workspaces = false;
  // No desktop here can keep a window out of screen capture, so the window never claims to be.
  main.content_protected = false;
  main.skip_taskbar = false;
  main.no_redirection_bitmap = false;
  main.title_bar_style = TitleBarStyle::kOverlay;
  main.hidden_title = true;
  main.accept_first_mouse = false;
  main.shadow = false;
  main.incognito = false;
  main.zoom_hotkeys_enabled = false;
  main.browser_extensions_enabled = false;
  main.use_https_scheme = false;
  main.devtools = false;
  main.javascript_disabled = false;
  main.allow_link_preview = true;
  main.disable_input_accessory_view = false;
  main.scroll_bar_style = ScrollBarStyle::kDefault;
  main.limit_navigations_to_app_bound_domains = false;
  main.general_autofill_enabled = true;
  return main;
}

// Copies field by field, so a setting added to WindowDeclaration has no effect until it gets a
// line here. The minimum size is carried over, the maximum size is not.
framework::WindowConfig to_window_config(const WindowDeclaration& declaration) {
  framework::WindowConfig config;
  config.label = declaration.label;
  config.url = declaration.url;
  config.title = declaration.title;
  config.width = declaration.width;
  config.height = declaration.height;
  config.min_width = declaration.min_width;
  config.min_height = declaration.min_height;
  config.x = declaration.x;
  config.y = declaration.y;
  config.center = declaration.center;
  config.create = declaration.create;
  config.visible = declaration.visible;
  config.focus = declaration.focus;
  config.decorations = declaration.decorations;
  config.transparent = declaration.transparent;
  config.resizable = declaration.resizable;
  config.maximized = declaration.maximized;
  config.always_on_top = declaration.always_on_top;
  config.skip_taskbar = declaration.skip_taskbar;
  config.devtools = declaration.devtools;
  return config;
}

framework::ContentSecurityPolicy content_security_policy() {
  const DeploymentValues& values = deployment();
  const auto& avatars = values.avatar_image_origins;
  // There is no script-src, so scripts fall under default-src 'self', which refuses inline scripts
  // and eval; styles alone are allowed inline. base-uri, form-action and frame-ancestors do not
  // fall back to default-src and would be unrestricted if left out. The avatar origins are listed
  // by index, so a seventh one would need its own entry here, although build_context would already
  // check it.
  return {
      {"base-uri", "'self'"},
      {"connect-src", join_sources({framework::kIpcOrigin, values.analytics_us_origin,
                                    values.analytics_eu_origin})},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
      {"img-src", join_sources({"'self'", "blob:", "data:", avatars[0], avatars[1], avatars[2],
                                avatars[3], avatars[4], avatars[5]})},
      {"media-src", "'self' data:"},
      {"object-src", "'none'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
}

WindowIcon default_window_icon() {
  // The icon only views kIconPixels, which lives as long as the program, so copies of it stay
  // valid and own nothing.
  return WindowIcon{kIconSize, kIconSize, std::span<const std::uint8_t>(kIconPixels)};
}

// Leaves the context unchanged: the assets and the authority are shared with the result, the other
// values copied. The add-on sections, package information and window icon are not part of it and
// have to be read from the context itself.
framework::AppConfig AppContext::framework_config() const {
  framework::AppConfig config;
  config.product_name = identity.product_name;
  config.version = identity.version;
  config.identifier = identity.identifier;
  config.windows = {to_window_config(main_window)};
  config.csp = csp;
  config.assets = assets;
  config.authority = authority;
  return config;
}

Result<AppContext> build_context(std::shared_ptr<const framework::AssetProvider> assets) {
  // Checked first, so a context that exists has assets to serve.
  if (!assets) return Err(kMissingAssets);
  const DeploymentValues& values = deployment();

  Identity identity{std::string(kProductName), std::string(names::kVersion), std::string(values.identifier)};
  WindowDeclaration main_window = main_window_declaration();

  framework::ContentSecurityPolicy csp = content_security_policy();

  // Every address the context hands out must parse; the deployment values were checked for their
  // form when the program was built, this checks them by the URL standard the readers use.
  std::vector<std::string_view> addresses = {kAuthRedirectUri,           values.auth_service_url,
                                             values.update_endpoint,     values.analytics_us_origin,
                                             values.analytics_eu_origin, values.website_origin,
                                             values.download_url};
  addresses.insert(addresses.end(), values.avatar_image_origins.begin(),
                   values.avatar_image_origins.end());
  for (std::string_view address : addresses) {
    // The first address that does not parse ends the build, and the message carries it, so the
    // faulty deployment value can be found.
    if (!url::parse(address).ok()) return Err(std::string(kInvalidBuiltInUrl) + ": " + std::string(address));
  }
  AddOnSections plugins = add_on_sections();

  // The identity keeps the version as plain text, while the package needs it parsed; a version
  // that is not valid semver ends the build here.
  PackageInfo package{std::string(kProductName), KESTRO_TRY(semver::Version::parse(names::kVersion)),
                      kProductName, "Cross-platform Kestro desktop application", "kestro-app"};

  std::shared_ptr<const RuntimeAuthority> authority = KESTRO_TRY(build_runtime_authority());

  // Designated initializers must follow the order in which AppContext declares its members, so a
  // member moved there has to move here too.
  return AppContext{
      .identity = std::move(identity),
      .main_window = std::move(main_window),
      .csp = std::move(csp),
      .plugins = std::move(plugins),
      .package = std::move(package),
      .authority = std::move(authority),
      .default_window_icon = default_window_icon(),
      .assets = std::move(assets),
  };
}

}  // namespace kestro::appconfig
