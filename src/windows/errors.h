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
inline constexpr std::string_view kCouldNotKeepSettingsAbove = "Could not keep Settings above the workspace: ";
// The upgrade-dialog commands that only the workspace may call.
inline constexpr std::string_view kInvalidWindow = "INVALID_WINDOW";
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
// What choosing an item of the menu-bar menu logs when it fails.
inline constexpr std::string_view kCouldNotToggleFromMenuBar = "Could not toggle Kestro from the menu bar: ";
inline constexpr std::string_view kCouldNotTogglePin = "Could not toggle Kestro's Pin state: ";
inline constexpr std::string_view kCouldNotShowForFocusMode = "Could not show Kestro for Focus Mode: ";
inline constexpr std::string_view kCouldNotToggleFocusMode = "Could not toggle Focus Mode: ";
inline constexpr std::string_view kCouldNotShowToConfirmStealth = "Could not show Kestro to confirm Stealth: ";
inline constexpr std::string_view kCouldNotAskStealthOff = "Could not ask to turn Stealth off: ";
inline constexpr std::string_view kCouldNotToggleStealth = "Could not toggle Stealth: ";
inline constexpr std::string_view kCouldNotOpenSettingsFromMenuBar = "Could not open Settings from the menu bar: ";
inline constexpr std::string_view kCouldNotOpenAboutFromMenuBar = "Could not open About from the menu bar: ";
// What refreshing the item texts logs when the settings document cannot be read.
inline constexpr std::string_view kCouldNotRefreshStealth = "Could not refresh Kestro's Stealth action: ";
inline constexpr std::string_view kCouldNotRefreshPin = "Could not refresh Kestro's Pin action: ";
// set_workspace_menu_authenticated from another window than "main".
inline constexpr std::string_view kMainWindowRequired = "Main window required";

// The application menu.
inline constexpr std::string_view kCouldNotOpenSettingsFromAppMenu = "Could not open Settings from the app menu: ";
inline constexpr std::string_view kCouldNotOpenAboutFromAppMenu = "Could not open About from the app menu: ";

// Onboarding.
inline constexpr std::string_view kInvalidOnboardingStep = "Invalid onboarding step";
inline constexpr std::string_view kSetupStillRunning = "Setup is still running";
inline constexpr std::string_view kPermissionsBeforeFinishing = "Request the required permissions before finishing setup";
inline constexpr std::string_view kInvalidOnboardingDirectory = "Invalid onboarding directory";
inline constexpr std::string_view kOnlyInDebugBuilds = "Only available in debug builds";
inline constexpr std::string_view kOnboardingSetAside = "Set aside an onboarding file that did not parse: ";
inline constexpr std::string_view kCouldNotAnnounceOnboarding = "Could not announce the onboarding progress: ";
// The permission requests.
inline constexpr std::string_view kScreenRequestTimedOut = "Screen Recording request timed out. Try again.";
inline constexpr std::string_view kCouldNotRequestSystemAudio = "Could not request system audio access";

// Store review.
inline constexpr std::string_view kDebugDisabled = "DEBUG_DISABLED";

}  // namespace kestro::windows
