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
// The auxiliary windows' ready signals, from a window that is neither Settings nor About.
inline constexpr std::string_view kCannotPresentAuxiliary = "this window cannot be presented through the ready signal";
inline constexpr std::string_view kCannotRevealAuxiliary = "this window cannot be revealed through the ready signal";
// Settings brought forward without the focus, by a task on the main thread.
inline constexpr std::string_view kCouldNotShowSettings = "Could not show Settings: ";
// The upgrade-dialog commands that only the workspace may call.
inline constexpr std::string_view kInvalidWindow = "INVALID_WINDOW";
// The start-up fallback: what it logs, and the error when it cannot be scheduled because its
// scope is closed (the application is exiting).
inline constexpr std::string_view kCouldNotPostFallbackShow = "Could not schedule the workspace fallback show";
inline constexpr std::string_view kCouldNotShowAfterFallback = "Could not show the workspace after the start-up fallback: ";
inline constexpr std::string_view kFallbackScopeClosed = "the scope of the start-up fallbacks is closed";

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
