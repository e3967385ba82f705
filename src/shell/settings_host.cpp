/*
 * Carries the settings commands' effects over to the running application, adding the desktop and
 * window context the settings code does not have. The application and its windows are looked up
 * anew in each call, because either may be gone by then.
 */
#include "src/shell/settings_host.h"

#include "framework/addons/autostart.h"
#include "src/appearance/appearance.h"
#include "src/shell/shell.h"
#include "src/windows/workspace_window.h"

namespace kestro::app {
Status AppSettingsHost::emit(std::string_view event, const json::Value& payload) {
  return desktop_->emit(event, payload);
}

Status AppSettingsHost::post_to_main(std::function<void()> task) { return desktop_->post_to_main(std::move(task)); }

Result<bool> AppSettingsHost::set_launch_at_login(bool enabled) {
  auto app = desktop_->app();
  if (!app) return Err(host::kApplicationGone);
  auto* manager = app->try_state<framework::autostart::LaunchAtLogin>();
  if (manager == nullptr) return Err("Launch at login is not available");
  // A failed switch returns its error here; otherwise the answer is read back from the add-on, not
  // echoed from `enabled`.
  KESTRO_TRY(enabled ? manager->enable() : manager->disable());
  return manager->is_enabled();
}

Status AppSettingsHost::apply_native_application_settings(const settings::ApplicationSettings& application,
                                                          bool restore_icon) {
  // The app:: qualifier is needed: the bare name would find this member instead of the free
  // function.
  return app::apply_native_application_settings(*desktop_, windows_.appearance.taskbar, application, restore_icon);
}

bool AppSettingsHost::resolved_application_theme(std::string_view theme_preference) {
  return app::resolved_application_theme(*desktop_, theme_preference);
}

Status AppSettingsHost::apply_resolved_window_backgrounds(bool dark) {
  return app::apply_resolved_window_backgrounds(*desktop_, dark);
}

Status AppSettingsHost::refresh_theme_surfaces(const settings::SettingsState& settings, bool dark) {
  return app::refresh_theme_surfaces(*desktop_, *windows_.appearance.focus_mode, settings, dark);
}

Status AppSettingsHost::apply_workspace_window_profile(const settings::WorkspaceProfile& profile) {
  auto main = desktop_->window(windows::kWorkspaceWindow);
  // No workspace window means nothing to apply, which counts as success.
  if (!main) return {};
  return windows::apply_workspace_window_profile(windows_, *main, profile);
}

}  // namespace kestro::app
