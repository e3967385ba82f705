/*
 * Checks the application's built-in configuration from its separate parts up to the assembled
 * context. The early tests cover the main window declaration and its conversion to the framework's
 * form, the content security policy, the add-on sections and the shape of the deployment values.
 * The context tests then build everything from an asset provider and check that those parts arrive
 * in it and in the framework configuration derived from it. Expected text that depends on the
 * deployment is composed from deployment() at run time, while its format is checked separately
 * with patterns.
 */
#include "src/appconfig/app_config.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/codec/base64.h"
#include "src/appconfig/errors.h"
#include "src/deployment/deployment.h"
#include "src/names/version.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_folder.h"

namespace kestro::appconfig {
namespace {


// One page is enough here, because the tests check only that the provider is present and handed
// on, not what it serves. The pointer is to const, as build_context receives it.
std::shared_ptr<const framework::AssetProvider> some_assets() {
  return std::make_shared<framework::MemoryAssets>(
      std::map<std::string, std::string, std::less<>>{{"/index.html", "<!doctype html>"}});
}

// Turns an empty optional into JSON null, so that "not set" can stand in the same table as real
// values and stay distinct from false, 0 or an empty string.
template <class T>
json::Value optional_json(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

TEST(MainWindowDeclaration, HasTheDeclaredValues) {
  const WindowDeclaration main = main_window_declaration();
  // Holding both sides as json::Value lets strings, numbers, booleans and null share one table and
  // one comparison.
  struct Case {
    const char* key;
    json::Value actual;
    json::Value expected;
  };
  // Fields with no direct JSON form are reduced to a boolean: theme and backgroundColor state
  // whether a value is set, and titleBarStyle and scrollBarStyle whether the enum equals the named
  // constant. For those two enum rows, true means "as expected", not that a feature is on.
  const Case cases[] = {
      {"label", main.label, "main"},
      {"create", main.create, true},
      {"url", main.url, "index.html"},
      {"userAgent", optional_json(main.user_agent), nullptr},
      {"dragDropEnabled", main.drag_drop_enabled, false},
      {"center", main.center, true},
      {"x", optional_json(main.x), nullptr},
      {"y", optional_json(main.y), nullptr},
      {"width", main.width, 780},
      {"height", main.height, 520},
      {"minWidth", optional_json(main.min_width), 600},
      {"minHeight", optional_json(main.min_height), 400},
      {"maxWidth", optional_json(main.max_width), nullptr},
      {"maxHeight", optional_json(main.max_height), nullptr},
      {"preventOverflow", optional_json(main.prevent_overflow), nullptr},
      {"resizable", main.resizable, true},
      {"maximizable", main.maximizable, true},
      {"minimizable", main.minimizable, true},
      {"closable", main.closable, true},
      {"title", main.title, "Kestro"},
      {"fullscreen", main.fullscreen, false},
      {"focus", main.focus, true},
      {"focusable", main.focusable, true},
      {"transparent", main.transparent, true},
      {"maximized", main.maximized, false},
      {"visible", main.visible, false},
      {"decorations", main.decorations, true},
      {"alwaysOnBottom", main.always_on_bottom, false},
      {"alwaysOnTop", main.always_on_top, false},
      {"visibleOnAllWorkspaces", main.visible_on_all_workspaces, false},
      // Nothing here can keep a window out of screen capture: the window never claims it.
      {"contentProtected", main.content_protected, false},
      {"skipTaskbar", main.skip_taskbar, false},
      {"windowClassname", optional_json(main.window_classname), nullptr},
      {"noRedirectionBitmap", main.no_redirection_bitmap, false},
      {"theme", main.theme.has_value(), false},
      {"titleBarStyle", main.title_bar_style == TitleBarStyle::kOverlay, true},
      {"hiddenTitle", main.hidden_title, true},
      {"acceptFirstMouse", main.accept_first_mouse, false},
      {"tabbingIdentifier", optional_json(main.tabbing_identifier), nullptr},
      {"additionalBrowserArgs", optional_json(main.additional_browser_args), nullptr},
      {"shadow", optional_json(main.shadow), false},
      {"windowEffects", optional_json(main.window_effects), nullptr},
      {"incognito", main.incognito, false},
      {"parent", optional_json(main.parent), nullptr},
      {"proxyUrl", optional_json(main.proxy_url), nullptr},
      {"zoomHotkeysEnabled", main.zoom_hotkeys_enabled, false},
      {"browserExtensionsEnabled", main.browser_extensions_enabled, false},
      {"useHttpsScheme", main.use_https_scheme, false},
      {"devtools", main.devtools, false},
      {"backgroundColor", main.background_color.has_value(), false},
      {"backgroundThrottling", optional_json(main.background_throttling), nullptr},
      {"javascriptDisabled", main.javascript_disabled, false},
      {"allowLinkPreview", main.allow_link_preview, true},
      {"disableInputAccessoryView", main.disable_input_accessory_view, false},
      {"dataDirectory", optional_json(main.data_directory), nullptr},
      {"dataStoreIdentifier", optional_json(main.data_store_identifier), nullptr},
      {"scrollBarStyle", main.scroll_bar_style == ScrollBarStyle::kDefault, true},
      {"limitNavigationsToAppBoundDomains", main.limit_navigations_to_app_bound_domains, false},
      {"activityName", optional_json(main.activity_name), nullptr},
      {"createdByActivityName", optional_json(main.created_by_activity_name), nullptr},
      {"requestedBySceneIdentifier", optional_json(main.requested_by_scene_identifier), nullptr},
      {"generalAutofillEnabled", main.general_autofill_enabled, true},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every differing field, each
  // named by its key.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.key;
}

// The previous test covers the declaration itself; this one covers the conversion, where a field
// could be dropped or mapped to the wrong one. A new field that matters to the framework's window
// needs a check in both.
TEST(MainWindowDeclaration, BecomesAHiddenTransparentWindowWithoutInspector) {
  const framework::WindowConfig config = to_window_config(main_window_declaration());
  EXPECT_EQ(config.label, "main");
  EXPECT_EQ(config.url, "index.html");
  EXPECT_EQ(config.title, "Kestro");
  EXPECT_TRUE(config.create);
  EXPECT_FALSE(config.visible);
  EXPECT_TRUE(config.transparent);
  EXPECT_FALSE(config.devtools);
  EXPECT_TRUE(config.center);
  // The window is centred and has no position of its own, so neither coordinate may be set by the
  // conversion.
  EXPECT_FALSE(config.x || config.y);
  EXPECT_EQ(config.width, 780);
  EXPECT_EQ(config.height, 520);
  EXPECT_EQ(config.min_width, 600);
  EXPECT_EQ(config.min_height, 400);
  EXPECT_TRUE(config.resizable && config.focus && config.decorations);
  EXPECT_FALSE(config.maximized || config.always_on_top || config.skip_taskbar);
}

TEST(ContentSecurityPolicy, AdmitsOnlyTheAppItsIpcAndTheListedOrigins) {
  const DeploymentValues& values = deployment();
  // Each origin brings its own leading space, so the list can be added straight after "data:".
  // With no origins the string is empty and img-src ends at "data:".
  std::string avatars;
  for (std::string_view origin : values.avatar_image_origins) avatars += " " + std::string(origin);
  // The whole map is compared, so an added directive fails the test just as a missing or altered
  // one does. The order of sources inside a directive counts too, because each value is plain
  // text.
  const framework::ContentSecurityPolicy expected = {
      {"base-uri", "'self'"},
      {"connect-src", "ipc://localhost " + std::string(values.analytics_us_origin) + " " +
                          std::string(values.analytics_eu_origin)},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
      {"img-src", "'self' blob: data:" + avatars},
      {"media-src", "'self' data:"},
      {"object-src", "'none'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  const framework::ContentSecurityPolicy policy = content_security_policy();
  EXPECT_EQ(policy, expected);

  // Whatever the deployment values, no evaluation, no nonce that would switch 'unsafe-inline' off
  // for styles, and no source for a scheme this program does not serve.
  const std::string header = framework::csp_header_value(policy);
  for (const char* banned : {"unsafe-eval", "wasm-unsafe-eval", "nonce-", "asset:", "asset.localhost",
                             "customprotocol:", "ipc.localhost", "ipc: ", "http:", "*"}) {
    EXPECT_EQ(header.find(banned), std::string::npos) << banned << " in " << header;
  }
  // With no script-src, browsers fall back to default-src for scripts, which is 'self' here.
  // Adding the directive would replace that fallback rather than extend it.
  EXPECT_EQ(policy.count("script-src"), 0u);
}

TEST(AddOnSections, HoldThePlatformTheDeepLinkAndTheUpdaterSections) {
  const DeploymentValues& values = deployment();
  const AddOnSections sections = add_on_sections();
  ASSERT_EQ(sections.size(), 3u);
  // The expected text is parsed and dumped again so that both sides are written by the same
  // serialiser and spacing in the literal cannot matter. The deployment values are pasted in
  // unescaped, so they must not contain a quote or a backslash.
  EXPECT_EQ(sections.at("kestro-platform").dump(),
            json::Value::parse(R"({"authRedirectUri":"kestro://auth/callback","publishableKey":")" +
                        std::string(values.auth_publishable_key) + R"(","region":")" +
                        std::string(values.auth_region) + R"(","supabaseUrl":")" +
                        std::string(values.auth_service_url) + R"("})")
                .dump());
  // Offset 2 is the place right after the opening brace and quote, so this holds only if
  // authRedirectUri is the first key.
  EXPECT_EQ(sections.at("kestro-platform").dump().find("authRedirectUri"), 2u) << "keys keep their order";
  EXPECT_EQ(sections.at("deep-link").dump(), R"({"desktop":{"schemes":["kestro"]}})");
  EXPECT_EQ(sections.at("updater").dump(),
            R"({"pubkey":")" + std::string(values.update_public_key) + R"("})");

  // The platform loader requires the redirect's scheme among the deep-link schemes.
  const std::string redirect = sections.at("kestro-platform").at("authRedirectUri");
  const json::Value& schemes = sections.at("deep-link").at("desktop").at("schemes");
  EXPECT_NE(std::find(schemes.begin(), schemes.end(), redirect.substr(0, redirect.find(':'))), schemes.end());
}

// Checks form, not content: another deployment may use other values as long as they keep these
// shapes. Code that joins such values to paths or headers can then count on there being no stray
// slash, space or quote.
TEST(DeploymentValues, KeepTheirForms) {
  const DeploymentValues& v = deployment();
  // Lower-case host that starts and ends with a letter or digit, with an optional numeric port. A
  // path or even a trailing slash does not match, which matters where a path beginning with "/" is
  // appended, as in the update endpoint below.
  const std::regex https_origin("https://[a-z0-9]([a-z0-9.-]*[a-z0-9])?(:[0-9]+)?");
  struct Case {
    const char* name;
    std::string_view value;
    std::regex form;
  };
  // Some forms fix a length: the publishable key needs exactly 31 characters after its prefix, and
  // the dsn needs 32 lower-case hex digits before the @. The host entries take no scheme, and the
  // host suffix must begin with a dot.
  const Case cases[] = {
      {"identifier", v.identifier, std::regex("[a-z][a-z0-9-]*(\\.[a-z][a-z0-9-]*)+")},
      {"auth service", v.auth_service_url, https_origin},
      {"publishable key", v.auth_publishable_key, std::regex("sb_publishable_[A-Za-z0-9_]{31}")},
      {"region", v.auth_region, std::regex("[a-z]+(-[a-z]+)+-[0-9]+")},
      {"dsn", v.error_reporting_dsn, std::regex("https://[0-9a-f]{32}@[a-z0-9.-]+/[0-9]+")},
      {"analytics us", v.analytics_us_origin, https_origin},
      {"analytics eu", v.analytics_eu_origin, https_origin},
      {"website", v.website_origin, https_origin},
      {"support", v.support_email, std::regex("[A-Za-z0-9._%+-]+@[a-z0-9.-]+")},
      {"store listing", v.store_listing_id, std::regex("[A-Z0-9]+")},
      {"checkout host", v.billing_checkout_host, std::regex("[a-z0-9]([a-z0-9.-]*[a-z0-9])?")},
      {"portal host", v.billing_portal_host, std::regex("[a-z0-9]([a-z0-9.-]*[a-z0-9])?")},
      {"groq api", v.groq_api_origin, https_origin},
      {"openai api", v.openai_api_origin, https_origin},
      {"openrouter api", v.openrouter_api_origin, https_origin},
      {"gemini api", v.gemini_api_origin, https_origin},
      {"alibaba api host suffix", v.alibaba_api_host_suffix, std::regex("(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+")},
  };
  for (const Case& c : cases) {
    // regex_match must consume the whole value, so the patterns need no anchors and extra text at
    // either end fails. An empty value fails too, because every pattern requires at least one
    // character.
    EXPECT_TRUE(std::regex_match(c.value.begin(), c.value.end(), c.form)) << c.name << ": " << c.value;
  }
  // The list may be empty, in which case nothing is checked here and img-src simply gains no
  // origins.
  for (std::string_view origin : v.avatar_image_origins) {
    EXPECT_TRUE(std::regex_match(origin.begin(), origin.end(), https_origin)) << origin;
  }
  // The endpoint is tied to the auth service's origin, so moving that service means changing both
  // values together.
  EXPECT_EQ(v.update_endpoint,
            std::string(v.auth_service_url) + "/storage/v1/object/public/downloads/updates/latest.json");
}

TEST(DeploymentValues, UpdateKeyIsABase64MinisignPublicKey) {
  const std::string_view encoded = deployment().update_public_key;
  // 152 characters are 38 base64 groups of four, which decode to at most 114 bytes.
  EXPECT_EQ(encoded.size(), 152u);
  auto document = codec::base64_decode(encoded);
  ASSERT_TRUE(document.ok()) << document.error();
  // "untrusted comment: ...\n" + base64("Ed" + 8-byte key id + 32-byte Ed25519 key) + "\n"
  const std::string comment = "untrusted comment: ";
  // rfind with position 0 can match only at the very start, which makes it a prefix test that does
  // not search the rest of the text.
  ASSERT_EQ(document->rfind(comment, 0), 0u);
  const auto first_end = document->find('\n');
  // This has to stop the test: npos + 1 wraps round to 0, and the whole document would then be
  // taken for the key line.
  ASSERT_NE(first_end, std::string::npos);
  const std::string key_line = document->substr(first_end + 1);
  // Calling back() on an empty string is undefined, so the emptiness check must come first and
  // must also end the test.
  ASSERT_FALSE(key_line.empty());
  ASSERT_EQ(key_line.back(), '\n');
  // The final newline is cut off before decoding, because it belongs to the file's layout and not
  // to the base64 text.
  auto key = codec::base64_decode(std::string_view(key_line).substr(0, key_line.size() - 1));
  ASSERT_TRUE(key.ok()) << key.error();
  // 2 + 8 + 32 = 42 bytes, which is 14 groups of three and so takes 56 base64 characters with no
  // padding.
  EXPECT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
}

TEST(BuildContext, AssemblesTheWholeContext) {
  // Kept in a variable so that the pointer can be compared later with the one in the framework
  // configuration.
  const auto assets = some_assets();
  auto built = build_context(assets);
  ASSERT_TRUE(built.ok()) << built.error();
  // A reference into the result, so built has to outlive every use of context. The ASSERT above
  // ends the test before a failed result could be dereferenced.
  const AppContext& context = *built;

  EXPECT_EQ(context.identity.product_name, "Kestro");
  EXPECT_EQ(context.identity.version, names::kVersion);
  EXPECT_EQ(context.identity.identifier, deployment().identifier);

  EXPECT_EQ(context.package.name, "Kestro");
  EXPECT_EQ(context.package.version.to_string(), names::kVersion);
  // Rebuilding the text from the three numbers shows that the version was really split into its
  // parts. It also means the version constant has to be plain major.minor.patch: a pre-release or
  // build suffix would fail here and on the check that follows.
  EXPECT_EQ(std::to_string(context.package.version.major) + "." + std::to_string(context.package.version.minor) +
                "." + std::to_string(context.package.version.patch),
            names::kVersion);
  EXPECT_TRUE(context.package.version.pre_release.empty() && context.package.version.build.empty());
  EXPECT_EQ(context.package.authors, "Kestro");
  EXPECT_EQ(context.package.description, "Cross-platform Kestro desktop application");
  EXPECT_EQ(context.package.package_name, "kestro-app");

  EXPECT_EQ(context.plugins.size(), 3u);
  EXPECT_EQ(context.csp, content_security_policy());

  // The icon is stored in the program and handed out without a copy.
  EXPECT_EQ(context.default_window_icon.width, 32u);
  EXPECT_EQ(context.default_window_icon.height, 32u);
  // 32 × 32 pixels at four bytes each make 4096.
  EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
  // Equal addresses, not just equal bytes: the context and a separate call must both refer to the
  // same stored pixels.
  EXPECT_EQ(context.default_window_icon.rgba.data(), default_window_icon().rgba.data());
  // It is the drawn icon, whole: a rounded plate, clear in the corners and opaque down to its
  // bottom edge (a short pixel table would leave the last rows empty).
  const auto alpha = [&](std::size_t x, std::size_t y) { return context.default_window_icon.rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_EQ(alpha(16, 29), 255);

  ASSERT_NE(context.authority, nullptr);
  // The grant depends on the window: the same command is found for "main" and gives a null pointer
  // for "settings". Checking both catches an authority that ignores the label.
  EXPECT_NE(context.authority->find_grant("main", "plugin:global-shortcut|register"), nullptr);
  EXPECT_EQ(context.authority->find_grant("settings", "plugin:global-shortcut|register"), nullptr);

  // The framework configuration is derived from the finished context, so the checks below compare
  // it with the context's own fields as well as with constants.
  const framework::AppConfig config = context.framework_config();
  EXPECT_EQ(config.product_name, "Kestro");
  EXPECT_EQ(config.version, names::kVersion);
  EXPECT_EQ(config.identifier, deployment().identifier);
  ASSERT_EQ(config.windows.size(), 1u);
  EXPECT_EQ(config.windows[0].label, "main");
  EXPECT_FALSE(config.windows[0].visible);
  EXPECT_EQ(config.csp, context.csp);
  // Compares shared pointers, so the configuration must hold the very provider that was passed in,
  // not an equal copy. The same goes for the authority on the next line.
  EXPECT_EQ(config.assets, assets);
  EXPECT_EQ(config.authority, context.authority);
  EXPECT_FALSE(config.automation);
}

// The front end's package states the version as well: a release changes both.
TEST(BuildContext, TheFrontEndsPackageStatesTheSameVersion) {
  // Reads the file from the source tree at run time, so the test needs that directory to be
  // present where it runs.
  auto package = json::parse(test_support::read_text(std::filesystem::path(test_support::source_dir()) / "ui/package.json"));
  ASSERT_TRUE(package.ok()) << package.error();
  EXPECT_EQ(package->at("version"), std::string(names::kVersion));
}

TEST(BuildContext, FailsWithoutAssets) {
  // A null provider must come back as an ordinary error value, with neither a crash nor a context
  // that lacks its assets.
  auto built = build_context(nullptr);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), kMissingAssets);
}

}  // namespace
}  // namespace kestro::appconfig
