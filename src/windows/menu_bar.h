// The menu-bar icon "kestro-menu-bar" and its menus: ids and texts of the items, the icon image,
// and what choosing an item does.
#pragma once

#include <string>
#include <string_view>

#include "base/core/result.h"
#include "framework/addons/tray.h"
#include "src/windows/errors.h"
#include "src/windows/windows_context.h"
#include "src/windows/workspace_menus.h"

namespace kestro::windows {

inline constexpr std::string_view kMenuBarIcon = "kestro-menu-bar";
inline constexpr std::string_view kMenuBarTooltip = "Kestro";

inline constexpr std::string_view kShowItem = "kestro-menu-bar-show";
inline constexpr std::string_view kStealthItem = "kestro-menu-bar-stealth";
inline constexpr std::string_view kPinItem = "kestro-menu-bar-pin";
inline constexpr std::string_view kFocusItem = "kestro-menu-bar-focus";
inline constexpr std::string_view kSettingsItem = "kestro-menu-bar-settings";
inline constexpr std::string_view kAboutItem = "kestro-menu-bar-about";
inline constexpr std::string_view kQuitItem = "kestro-menu-bar-quit";

inline constexpr std::string_view kShowText = "Show Kestro";
inline constexpr std::string_view kHideText = "Hide Kestro";
inline constexpr std::string_view kActivateStealthText = "Activate Stealth";
inline constexpr std::string_view kDeactivateStealthText = "Deactivate Stealth";
inline constexpr std::string_view kPinText = "Pin Kestro";
inline constexpr std::string_view kUnpinText = "Unpin";
inline constexpr std::string_view kEnterFocusModeText = "Enter Focus Mode";
inline constexpr std::string_view kSettingsText = "Settings…";
inline constexpr std::string_view kAboutText = "About Kestro";
inline constexpr std::string_view kQuitText = "Quit";

inline constexpr std::string_view kStealthDisableRequestEvent = "workspace-stealth-disable-request";

// The icon image, PNG bytes compiled into the program; an image that is not a PNG stops the
// program with kTrayIconMustBePng.
std::string tray_icon();

// The menu-event handler of the menu-bar menu (main thread): Show/Hide toggles the workspace,
// Activate Stealth turns stealth mode on, Deactivate Stealth shows the workspace and asks the front
// end to confirm (kStealthDisableRequestEvent to "main"), About presents the About window (as the
// application menu does), Quit asks the application to exit. Pin, Focus Mode and Settings arrive
// with their windows.
void on_menu_bar_event(const WindowsContext& context, const std::string& item_id);

// The Show/Hide item follows the workspace window: kHideText while "main" is shown, kShowText
// while it is hidden. Called on every change of its visibility, whatever made it. Any thread.
void follow_workspace_visibility(const WorkspaceMenus& menus, bool shown);

// This desktop has no moment just before a menu opens: item texts are refreshed when the state
// they show changes. Nothing to install.
Status refresh_menu_bar_before_display(framework::tray::TrayIcon& icon);

}  // namespace kestro::windows
