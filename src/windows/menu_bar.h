// The menu-bar icon "kestro-menu-bar" and its menus: ids and texts of the items, the icon image,
// and what choosing an item does.
#pragma once

#include <string>
#include <string_view>

#include "base/core/result.h"
#include "framework/addons/tray.h"
#include "src/windows/errors.h"
#include "src/windows/menu_host.h"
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

inline constexpr std::string_view kExitFocusModeText = "Exit Focus Mode";

inline constexpr std::string_view kStealthDisableRequestEvent = "workspace-stealth-disable-request";
inline constexpr std::string_view kFocusToggleEvent = "workspace-focus-toggle";
// The restore source of the show item.
inline constexpr std::string_view kMenuBarRestoreSource = "tray";

// The icon image, a 36 x 36 PNG compiled into the program; an image that is not a PNG stops the
// program with kTrayIconMustBePng.
std::string tray_icon();

// The menu-event handler of the menu-bar menu (main thread). Show hides or restores the
// workspace; Pin flips the pin; Focus Mode shows the workspace and asks the page to toggle it
// (kFocusToggleEvent); Stealth turns stealth on, or, while it is on, shows the workspace and asks
// the page to confirm turning it off (kStealthDisableRequestEvent); Settings and About present
// their windows; Quit asks the application to exit. Pin, Focus Mode, Stealth and Settings do
// nothing while the workspace reports no signed-in account. Failures are logged with their
// sentence (errors.h); unknown ids are ignored.
void handle_tray_menu_event(const WindowsContext& context, const std::string& item_id);

// The Show/Hide item follows the workspace window: kHideText while "main" is shown, kShowText
// while it is hidden. Called on every change of its visibility, whatever made it. Any thread.
void follow_workspace_visibility(const WorkspaceMenus& menus, bool shown);

// Main thread. Sets the texts of Show, Focus Mode, Stealth and Pin from the current state (the
// window, the Focus Mode flag, the stored settings; defaults when they cannot be read). Nothing
// happens before the menus are installed. This desktop has no moment just before a menu opens:
// it is called whenever that state changes (a settings change, a change of Focus Mode, a switch
// of menu).
void refresh_menu_bar_items(const WindowsContext& context);

// Nothing to install on this desktop (see refresh_menu_bar_items).
Status refresh_menu_bar_before_display(framework::tray::TrayIcon& icon);

// The command `set_workspace_menu_authenticated` from window `caller` (only "main":
// kMainWindowRequired): stores the flag, installs the application menu built for it, gives the
// icon the signed-in or signed-out menu, and on a sign-out (the flag was set) forgets the
// step-aside and closes the Settings window. The workspace also reports "not signed in" while it
// first loads and during onboarding: that closes no Settings window, which may have been asked for
// before the workspace had rendered.
Status set_workspace_menu_authenticated(const WindowsContext& context, bool authenticated, std::string_view caller);

}  // namespace kestro::windows
