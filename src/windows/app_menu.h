// The application menu: "About Kestro" always, "Settings…" (Ctrl+,) while the workspace reports a
// signed-in account, and what choosing them does. On this desktop the menu is not drawn; its
// Settings accelerator works in every window of the application.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "framework/addons/tray.h"
#include "src/host/desktop.h"
#include "src/names/names.h"
#include "src/windows/errors.h"
#include "src/windows/windows_context.h"

namespace kestro::windows {

inline constexpr std::string_view kAppMenuAboutItem = "kestro-app-menu-about";
inline constexpr std::string_view kAppMenuSettingsItem = "kestro-app-menu-settings";
inline constexpr std::string_view kAppMenuAboutText = "About Kestro";
inline constexpr std::string_view kAppMenuSettingsText = "Settings…";
inline constexpr std::string_view kAppMenuSettingsAccelerator = "CmdOrCtrl+,";

// The auxiliary windows the menu opens.
using names::kAboutWindow;
using names::kSettingsWindow;

// The application menu: About, then Settings while the workspace reports a signed-in account.
Result<std::shared_ptr<framework::tray::Menu>> build_app_menu(const WorkspaceState& workspace);

// The application's menu-event handler (main thread). Settings and About open their windows as
// their commands do and log a failure through log_error; other ids are left to the framework.
void on_app_menu_event(const WindowsContext& context, const std::string& item_id);

}  // namespace kestro::windows
