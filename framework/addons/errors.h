// The add-ons' error codes and fixed texts, in one place. Texts that end in ": " or " " are
// followed by the detail (a path, an accelerator, a URL, the system's error text).
#pragma once

#include <string_view>

namespace kestro::framework::addons {

// Private runtime folder ($XDG_RUNTIME_DIR/<identifier>).
inline constexpr std::string_view kNoRuntimeDir = "XDG_RUNTIME_DIR is not set";
inline constexpr std::string_view kRuntimeDirNotPrivate = "the runtime folder is not private to this user: ";

// Single instance.
inline constexpr std::string_view kSocketPathTooLong = "the single-instance socket path is too long: ";
inline constexpr std::string_view kHandOverRefused = "the running instance refused the hand-over";
inline constexpr std::string_view kHandOverTimedOut = "the running instance did not answer in time";
inline constexpr std::string_view kPeerNotSameUser = "the single-instance socket belongs to another user";

// Deep links.
inline constexpr std::string_view kArgumentsUnreadable = "the process arguments could not be read: ";

// Menu-bar icon and menus.
inline constexpr std::string_view kTrayIconExists = "a tray icon with this id already exists: ";
inline constexpr std::string_view kTrayIconImageInvalid = "the tray icon image is not a valid PNG";
inline constexpr std::string_view kTrayNoMenu = "a tray icon needs a menu";

// Dialogs.
inline constexpr std::string_view kNotALocalFile = " is not a local file";

// Opener. The address is never quoted: it is the page's text, and may carry credentials.
inline constexpr std::string_view kUrlNotAllowed = "not allowed to open this address";
inline constexpr std::string_view kUrlTooLong = "the address is too long to open";
inline constexpr std::string_view kCannotOpen = "could not open the address: ";

// Launch at login.
inline constexpr std::string_view kAutostartUnreadable = "the autostart entry could not be read: ";
inline constexpr std::string_view kAutostartUnwritable = "the autostart entry could not be written: ";
inline constexpr std::string_view kAutostartUnremovable = "the autostart entry could not be removed: ";

// Global shortcuts. The page tells a taken combination by the text "HotKey already registered".
inline constexpr std::string_view kShortcutTaken = "HotKey already registered: ";
inline constexpr std::string_view kShortcutNotX11 = "global shortcuts need an X11 display";
inline constexpr std::string_view kShortcutNoKey = "no key of this keyboard makes ";
inline constexpr std::string_view kShortcutGrabFailed = "the X server refused the shortcut ";
inline constexpr std::string_view kAcceleratorEmpty = "an empty accelerator";
inline constexpr std::string_view kAcceleratorNoKey = "the accelerator has no key: ";
inline constexpr std::string_view kAcceleratorUnknownToken = "unknown key or modifier in the accelerator: ";
inline constexpr std::string_view kHandlerNotChannel = "invalid type: expected a channel id";
inline constexpr std::string_view kExpectedAccelerator = "invalid type: expected an accelerator";
inline constexpr std::string_view kExpectedAccelerators = "invalid type: expected an accelerator or a list of them";

}  // namespace kestro::framework::addons
