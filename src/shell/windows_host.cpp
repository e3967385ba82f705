/*
 * Connects the menus and onboarding to the running application and the native layer. AppMenuHost
 * asks the desktop port for the application on each call instead of keeping it, so every method
 * copes with an application that is gone.
 */
#include "src/shell/windows_host.h"

#include <string>

#include "base/text/utf8.h"
#include "native/kestro_native.h"
#include "src/shell/shell.h"
#include "src/voice/audio/device_recovery.h"
#include "src/windows/app_menu.h"
#include "src/windows/errors.h"
#include "src/windows/menu_bar.h"

namespace kestro::app {

Status AppMenuHost::set_application_menu(std::shared_ptr<framework::tray::Menu> menu) {
  auto app = desktop_->app();
  if (!app) return Err(host::kApplicationGone);
  return app->set_menu(std::move(menu));
}

std::shared_ptr<framework::tray::TrayIcon> AppMenuHost::menu_bar_icon() {
  auto app = desktop_->app();
  // Null at any stage, whether application, tray or icon, ends as a null result.
  auto* tray = app ? app->try_state<framework::tray::Tray>() : nullptr;
  return tray ? tray->icon_by_id(windows::kMenuBarIcon) : nullptr;
}

// The pointer is borrowed from the application's state, so the caller must not delete it.
windows::WorkspaceMenus* AppMenuHost::workspace_menus() {
  auto app = desktop_->app();
  return app ? app->try_state<windows::WorkspaceMenus>() : nullptr;
}



std::shared_ptr<const windows::PermissionChecks> native_permission_checks() {
  auto checks = std::make_shared<windows::PermissionChecks>();
  checks->screen_allowed = [] { return kestro_screen_permission(); };
  checks->request_screen = [] { return kestro_request_screen_permission_status(); };
  // Success gives an empty status. A failure without native text gets a fixed message.
  checks->request_system_audio = []() -> Status {
    char* error = nullptr;
    if (kestro_request_system_audio_permission(&error)) return {};
    if (error == nullptr) return Err(windows::kCouldNotRequestSystemAudio);
    // Copied first, because the native text is gone once it is freed on the next line.
    std::string text = text::to_utf8_lossy(error);
    kestro_system_audio_free_error(error);
    return Err(voice::audio_failure_words(text, voice::AudioFailureMoment::kFailed));
  };
  // On this desktop the request is the check itself: nothing prompts the user.
  checks->system_audio_allowed = [] {
    char* error = nullptr;
    // Only the yes or no is kept; the error text is released unread.
    const bool allowed = kestro_request_system_audio_permission(&error);
    kestro_system_audio_free_error(error);
    return allowed;
  };
  return checks;
}

}  // namespace kestro::app
