// The two auxiliary windows, created at run time on first request: Settings ("settings") and
// About ("about"). Both load the embedded front end and stay hidden until their page reports its
// first render (present_auxiliary_window); an existing window is brought forward instead of being
// created again. Closing Settings only hides it; closing About destroys it.
//
// Everything here runs on the main thread. The present-or-create of both windows is serialised,
// from the look-up to the end of the creation, by WindowFlows::creation.
#pragma once

#include <string_view>

#include "base/core/result.h"
#include "framework/config.h"
#include "framework/window.h"
#include "src/names/names.h"
#include "src/windows/windows_context.h"

namespace kestro::windows {

using names::kAboutWindow;
using names::kSettingsWindow;

// The pages the windows load; the account request adds kAccountTabParameter to Settings'.
inline constexpr std::string_view kSettingsWindowAddress = "index.html?view=settings&customTitlebar=1&nativeGlass=1";
inline constexpr std::string_view kAccountTabParameter = "&tab=account";
inline constexpr std::string_view kAboutWindowAddress = "index.html?view=about&customTitlebar=1";

inline constexpr std::string_view kSettingsWindowTitle = "Kestro Settings";
inline constexpr std::string_view kAboutWindowTitle = "About Kestro";

// Sent to every window when the account settings are asked for while Settings is open.
inline constexpr std::string_view kSettingsAccountRequestedEvent = "settings-account-requested";

// How each window is created (hidden, centred). Each draws its own title bar, the page's, with the
// window buttons it allows laid over it (neither can be maximized, About not minimized either), and
// runs its page in the workspace's web process. `stealth` keeps it off the taskbar and the pager,
// the half of stealth mode this desktop has.
framework::WindowConfig settings_window_config(bool account, bool stealth);
framework::WindowConfig about_window_config(bool stealth);

// Shows the window and gives it the keyboard focus.
Status activate_auxiliary_window(framework::Window& window);

// The user asks for Settings (commands, menus): the step-aside forgets a dialog that is up, then
// Settings is presented or created. With `account` an open Settings view switches to its account
// tab (kSettingsAccountRequestedEvent) and a new one opens on it.
Status open_settings_window_at(const WindowsContext& context, bool account);

// Presents the Settings window, or creates it hidden from the stored settings (an unreadable file
// creates nothing and is the reply).
Status present_or_create_settings_window(const WindowsContext& context, bool account);

// Focuses the About window, or creates it hidden.
Status open_about_window_inner(const WindowsContext& context);

// The page of window `caller` reports its first render: Settings goes through the step-aside,
// About is shown and focused, any other window fails with kCannotPresentAuxiliary.
Status present_auxiliary_window(const WindowsContext& context, std::string_view caller);

// The page's reveal, two frames after presenting: nothing more to do for Settings and About; any
// other window fails with kCannotRevealAuxiliary.
Status reveal_auxiliary_window(std::string_view caller);

}  // namespace kestro::windows
