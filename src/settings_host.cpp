/*
 * Carries out what the settings code asks of the running application. Each host method locks
 * `app_` for the length of one call, so the host does not itself keep the application alive, and
 * then passes the request on. Once the application is gone, the calls that can report an error
 * return kApplicationGone. settings_context bundles such a host with the settings store and the
 * data directory for one command.
 */
#include "src/settings_host.h"

#include "framework/addons/autostart.h"
#include "src/app_paths.h"
#include "src/appearance.h"
#include "src/windows/workspace_window.h"

namespace kestro::app {
namespace {

constexpr const char* kApplicationGone = "The application has shut down";

}  // namespace

Status AppSettingsHost::emit(std::string_view event, const json::Value& payload) {
  auto app = app_.lock();
  if (!app) return Err(kApplicationGone);
  return app->emit(std::string(event), payload);
}

Status AppSettingsHost::post_to_main(std::function<void()> task) {
  auto app = app_.lock();
  if (!app) return Err(kApplicationGone);
  return app->post_to_main(std::move(task));
}

Result<bool> AppSettingsHost::set_launch_at_login(bool enabled) {
  auto app = app_.lock();
  if (!app) return Err(kApplicationGone);
  auto* manager = app->try_state<framework::autostart::LaunchAtLogin>();
  if (manager == nullptr) return Err("Launch at login is not available");
  // A failed switch returns here; otherwise the answer is the state read back from the manager,
  // not the value asked for.
  KESTRO_TRY(enabled ? manager->enable() : manager->disable());
  return manager->is_enabled();
}

Status AppSettingsHost::apply_native_application_settings_with_dock(
    const settings::ApplicationSettings& application, bool restore_dock) {
  auto app = app_.lock();
  if (!app) return Err(kApplicationGone);
  // The `app::` is needed: unqualified, the name would find this member function first. A name
  // before `::` is never looked up as a variable, so the local `app` does not interfere.
  return app::apply_native_application_settings_with_dock(*app, application, restore_dock);
}

bool AppSettingsHost::resolved_application_theme(std::string_view theme_preference) {
  auto app = app_.lock();
  // False also stands for an application that is gone, since a bool leaves no room for an error.
  return app && app::resolved_application_theme(*app, theme_preference);
}

Status AppSettingsHost::apply_resolved_window_backgrounds(bool dark) {
  auto app = app_.lock();
  if (!app) return Err(kApplicationGone);
  return app::apply_resolved_window_backgrounds(*app, dark);
}

Status AppSettingsHost::refresh_macos_theme_surfaces(const settings::SettingsState& settings,
                                                     bool dark) {
  auto app = app_.lock();
  if (!app) return Err(kApplicationGone);
  return app::refresh_macos_theme_surfaces(*app, settings, dark);
}

Status AppSettingsHost::apply_workspace_window_profile(const settings::WorkspaceProfile& profile) {
  auto app = app_.lock();
  if (!app) return Err(kApplicationGone);
  auto main = app->get_window("main");
  // Without a main window there is nothing to apply the profile to, which counts as success.
  if (!main) return {};
  return windows::apply_workspace_window_profile(*app, *main, profile);
}

Result<settings::SettingsContext> settings_context(const std::shared_ptr<framework::App>& app) {
  auto directory = KESTRO_TRY(app_data_directory(app->config().identifier));
  // The store lives in the application's state registry; the aliasing pointer keeps the
  // application alive for as long as a command holds the context.
  std::shared_ptr<settings::SettingsStore> store(app, &app->state<settings::SettingsStore>());
  return settings::SettingsContext{std::move(store), std::make_shared<AppSettingsHost>(app),
                                   std::move(directory)};
}

}  // namespace kestro::app
