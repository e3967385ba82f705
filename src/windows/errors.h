// Fixed texts of the workspace window and its menus: the replies of the window commands and the
// messages of their logs. Texts that end in ": " are followed by the error. The menus' labels stay
// with their items (menu_bar.h, app_menu.h).
#pragma once

#include <string_view>

namespace kestro::windows {

// The workspace window.
inline constexpr std::string_view kNoWorkspaceWindow = "Could not find Kestro's main window";
inline constexpr std::string_view kGeometryBelongsToMain = "workspace geometry belongs to the main window";
// The workspace page's first-render handshake.
inline constexpr std::string_view kOnlyWorkspacePresents = "only the workspace can signal its first render";
inline constexpr std::string_view kOnlyWorkspaceReveals = "only the workspace can reveal itself";
// The start-up fallback: what it logs, and the error when it cannot be scheduled because its
// scope is closed (the application is exiting).
inline constexpr std::string_view kCouldNotPostFallbackShow = "Could not schedule the workspace fallback show";
inline constexpr std::string_view kCouldNotThemeBeforeFallback = "Could not theme the workspace before its fallback show: ";
inline constexpr std::string_view kCouldNotShowAfterFallback =
    "Could not show the workspace after its first render timed out: ";
inline constexpr std::string_view kFallbackScopeClosed = "the scope of the start-up fallbacks is closed";
// The pin: the event that announces a new pin could not be sent (the pin is in force and saved).
inline constexpr std::string_view kCouldNotAnnouncePin = "Could not announce the workspace pin: ";
// Saving the window's frame on a worker.
inline constexpr std::string_view kCouldNotSaveWindowFrame = "Could not save the Kestro window frame: ";

// Focus Mode.
inline constexpr std::string_view kFocusModeBelongsToMain = "Focus Mode belongs to the main window";
inline constexpr std::string_view kExitFullScreenFirst = "Exit full screen before changing Focus Mode";
// Joins the transition's error and the rollback's.
inline constexpr std::string_view kCouldNotRestoreWindow = "; could not restore window: ";
// Focus Mode was left, but the workspace could not be maximized again.
inline constexpr std::string_view kCouldNotRemaximize = "Could not maximize the workspace after Focus Mode: ";

// The tray icon. An icon image that is not a PNG stops the program with kTrayIconMustBePng.
inline constexpr std::string_view kTrayIconMustBePng = "the tray icon must be a valid PNG";
inline constexpr std::string_view kCouldNotToggleStealth = "Could not turn on stealth mode from the tray menu: ";
inline constexpr std::string_view kCouldNotShowFromMenuBar = "Could not show Kestro from the tray menu: ";
inline constexpr std::string_view kCouldNotHideFromMenuBar = "Could not hide Kestro from the tray menu: ";
inline constexpr std::string_view kCouldNotOpenAboutFromMenuBar = "Could not open About from the tray menu: ";

// The application menu.
inline constexpr std::string_view kCouldNotOpenSettingsFromAppMenu = "Could not open Settings from the app menu: ";
inline constexpr std::string_view kCouldNotOpenAboutFromAppMenu = "Could not open About from the app menu: ";

}  // namespace kestro::windows
