/*
 * Acts on choices from the menu-bar menu and keeps the item texts in step with the window, Focus
 * Mode and the stored settings. handle_tray_menu_event maps an item id to an action; the show, pin
 * and stealth choices rewrite their own item's text once the action has succeeded.
 * refresh_menu_bar_items recomputes the changing texts from current state instead.
 * set_workspace_menu_authenticated stores the signed-in flag that the dispatcher reads, then swaps
 * the menus and refreshes their texts.
 */
#include "src/windows/menu_bar.h"

#include <cstdio>
#include <cstdlib>

#include "src/appearance/appearance.h"
#include "src/settings/settings_document.h"
#include "src/settings/settings_storage.h"
#include "src/telemetry/reporting.h"
#include "src/windows/app_menu.h"
#include "src/windows/auxiliary_windows.h"
#include "src/windows/settings_aside.h"
#include "src/windows/workspace_window.h"

namespace kestro::windows {
namespace {

// The tray icon: the application icon (the K on the blue plate) as a 36 x 36 PNG, as
// ui/scripts/render-artwork.sh renders it.
constexpr unsigned char kTrayIconPng[] = {
#include "src/windows/tray_icon.inc"
};

// Success logs nothing, so callers can pass the result of an action straight in without testing it
// first.
void log_failure(std::string_view sentence, const Status& status) {
  if (!status.ok()) telemetry::log_error(std::string(sentence) + status.error());
}

std::string_view stealth_text(bool stealth) { return stealth ? kDeactivateStealthText : kActivateStealthText; }
std::string_view pin_text(bool pinned) { return pinned ? kUnpinText : kPinText; }

// A null item is skipped: that is what callers hold while no menus are installed.
void set_text(const std::shared_ptr<framework::tray::MenuItem>& item, std::string_view text) {
  if (item) item->set_text(std::string(text));
}

// Without a host or registered menus this gives an empty set, so callers can hand its items to
// set_text unchecked.
WorkspaceMenus::Menus installed_menus(const WindowsContext& context) {
  WorkspaceMenus* menus = context.menus ? context.menus->workspace_menus() : nullptr;
  return menus ? menus->menus() : WorkspaceMenus::Menus{};
}

// The stored document; the defaults when it is missing or cannot be read.
settings::SettingsState settings_or_defaults(const WindowsContext& context) {
  auto stored = context.appearance.settings->read();
  if (stored.ok() && stored->has_value()) return std::move(**stored);
  return {};
}

void choose_show(const WindowsContext& context) {
  // Sampled before the action, because hiding or restoring changes the answer. The new text names
  // the opposite action: an exposed window is hidden and the item then reads "Show Kestro".
  const bool exposed = main_window_is_exposed(context.desktop());
  Status done;
  if (exposed) {
    auto window = context.desktop().window(kWorkspaceWindow);
    done = window ? window->hide() : Status(Err(kNoWorkspaceWindow));
  } else {
    done = restore_workspace_window(context, kMenuBarRestoreSource);
  }
  if (!done.ok()) return log_failure(kCouldNotToggleFromMenuBar, done);
  set_text(installed_menus(context).show, exposed ? kShowText : kHideText);
}

void choose_pin(const WindowsContext& context) {
  // The text follows the state the toggle returns, not a guess made beforehand: a result of true
  // gives "Unpin".
  auto pinned = toggle_workspace_pin_now(context);
  if (!pinned.ok()) return log_failure(kCouldNotTogglePin, Err(pinned.error()));
  set_text(installed_menus(context).pin, pin_text(*pinned));
}

void choose_focus(const WindowsContext& context) {
  if (Status shown = show_workspace_window(context); !shown.ok()) return log_failure(kCouldNotShowForFocusMode, shown);
  // A successful show is not taken as proof that the window exists; without it the choice ends
  // quietly. The item's text is left alone here, since the event only asks for the change and
  // refresh_menu_bar_items takes the text from the Focus Mode flag.
  if (!context.desktop().window(kWorkspaceWindow)) return;
  log_failure(kCouldNotToggleFocusMode, context.desktop().emit(kFocusToggleEvent, nullptr));
}

void choose_stealth(const WindowsContext& context) {
  // An unset or unreadable setting counts as off, so the choice then goes on to the toggle below.
  if (settings_or_defaults(context).application.stealth_mode.value_or(false)) {
    // Turning stealth off is the page's to confirm; the setting stays as it is here.
    if (Status shown = show_workspace_window(context); !shown.ok()) {
      return log_failure(kCouldNotShowToConfirmStealth, shown);
    }
    if (!context.desktop().window(kWorkspaceWindow)) return;
    log_failure(kCouldNotAskStealthOff, context.desktop().emit(kStealthDisableRequestEvent, nullptr));
    return;
  }
  auto stealth = app::toggle_stealth_mode(context.appearance);
  if (!stealth.ok()) return log_failure(kCouldNotToggleStealth, Err(stealth.error()));
  set_text(installed_menus(context).stealth, stealth_text(*stealth));
}

}  // namespace

std::string tray_icon() {
  // The length is given explicitly because PNG data contains zero bytes, at which a plain C string
  // would end.
  const std::string png(reinterpret_cast<const char*>(kTrayIconPng), sizeof kTrayIconPng);
  if (!framework::tray::is_png(png)) {
    // The precision bounds the print, since a string_view need not end in a null character.
    std::fprintf(stderr, "kestro: %.*s\n", static_cast<int>(kTrayIconMustBePng.size()), kTrayIconMustBePng.data());
    std::exit(host::kFatalExitCode);
  }
  return png;
}

void handle_tray_menu_event(const WindowsContext& context, const std::string& item_id) {
  // Read once per choice. The order of the branches matters: Show, About and Quit are matched
  // before the signed-in test and so work signed out, while every item below it needs the flag.
  const bool signed_in = context.workspace->menu_authenticated.load(std::memory_order_acquire);
  if (item_id == kShowItem) {
    choose_show(context);
  } else if (item_id == kAboutItem) {
    log_failure(kCouldNotOpenAboutFromMenuBar, open_about_window_inner(context));
  } else if (item_id == kQuitItem) {
    context.desktop().exit(0);
  } else if (!signed_in) {
    // The signed-out menu does not show the other items.
  } else if (item_id == kPinItem) {
    choose_pin(context);
  } else if (item_id == kFocusItem) {
    choose_focus(context);
  } else if (item_id == kStealthItem) {
    choose_stealth(context);
  } else if (item_id == kSettingsItem) {
    log_failure(kCouldNotOpenSettingsFromMenuBar, open_settings_window_at(context, false));
  }
}

void follow_workspace_visibility(const WorkspaceMenus& menus, bool shown) {
  // Relies on the caller's `shown` rather than querying the window, so it needs no desktop.
  if (auto show = menus.menus().show) show->set_text(std::string(shown ? kHideText : kShowText));
}

void refresh_menu_bar_items(const WindowsContext& context) {
  const WorkspaceMenus::Menus menus = installed_menus(context);
  // The show item stands for the whole set: when it is null, no menus are installed.
  if (!menus.show) return;
  // These two texts do not depend on the settings document, so they are set before the read and
  // stay current even if it fails.
  set_text(menus.focus, context.appearance.focus_mode->active() ? kExitFocusModeText : kEnterFocusModeText);
  set_text(menus.show, main_window_is_exposed(context.desktop()) ? kHideText : kShowText);
  auto read = context.appearance.settings->read();
  if (!read.ok()) {
    // The two items keep their texts until the document reads again.
    telemetry::log_error(std::string(kCouldNotRefreshStealth) + read.error());
    telemetry::log_error(std::string(kCouldNotRefreshPin) + read.error());
    return;
  }
  const settings::SettingsState stored = read->value_or(settings::SettingsState{});
  set_text(menus.stealth, stealth_text(stored.application.stealth_mode.value_or(false)));
  set_text(menus.pin, pin_text(stored.workspace_layout.workspace_pinned));
}

Status refresh_menu_bar_before_display(framework::tray::TrayIcon&) { return {}; }

Status set_workspace_menu_authenticated(const WindowsContext& context, bool authenticated, std::string_view caller) {
  if (caller != kWorkspaceWindow) return Err(kMainWindowRequired);
  // exchange returns the previous flag, so only true to false counts as a sign-out; false to
  // false, as during loading, does not. It comes before build_app_menu, which is given the same
  // workspace state.
  const bool signed_out = context.workspace->menu_authenticated.exchange(authenticated) && !authenticated;
  auto menu = KESTRO_TRY(build_app_menu(*context.workspace));
  KESTRO_TRY(context.menus->set_application_menu(std::move(menu)));

  WorkspaceMenus* menus = context.menus->workspace_menus();
  // Until setup has installed both the icon and the menus, only the application menu changes.
  if (auto icon = context.menus->menu_bar_icon(); icon && menus) {
    const WorkspaceMenus::Menus installed = menus->menus();
    KESTRO_TRY(icon->set_menu(authenticated ? installed.full : installed.short_menu));
    KESTRO_TRY(refresh_menu_bar_before_display(*icon));
    refresh_menu_bar_items(context);
  }

  if (signed_out) {
    settings_aside::reset(context);
    if (auto settings = context.desktop().window(kSettingsWindow)) KESTRO_TRY(settings->destroy());
  }
  return {};
}

}  // namespace kestro::windows
