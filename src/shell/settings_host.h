// The running application as the settings commands see it: events and main-thread work through
// the desktop, launch at login through its add-on, and the window and appearance follow-ups.
#pragma once

#include <memory>

#include "src/host/desktop.h"
#include "src/settings/settings_commands.h"
#include "src/windows/windows_context.h"

namespace kestro::app {

class AppDesktop;

class AppSettingsHost final : public settings::SettingsHost {
 public:
  AppSettingsHost(std::shared_ptr<AppDesktop> desktop, windows::WindowsContext windows)
      : desktop_(std::move(desktop)), windows_(std::move(windows)) {}

  Status emit(std::string_view event, const json::Value& payload) override;
  Status post_to_main(std::function<void()> task) override;
  Result<bool> set_launch_at_login(bool enabled) override;

  Status apply_native_application_settings(const settings::ApplicationSettings& application,
                                           bool restore_icon) override;
  bool resolved_application_theme(std::string_view theme_preference) override;
  Status apply_resolved_window_backgrounds(bool dark) override;
  Status refresh_theme_surfaces(const settings::SettingsState& settings, bool dark) override;
  Status apply_workspace_window_profile(const settings::WorkspaceProfile& profile) override;

 private:
  std::shared_ptr<AppDesktop> desktop_;
  windows::WindowsContext windows_;
};

}  // namespace kestro::app
