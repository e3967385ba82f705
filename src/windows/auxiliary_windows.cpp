/*
 * Opens the Settings and About windows and shows them once their pages are ready. A request looks
 * its window up by label under the creation lock; a window that exists is brought forward, and
 * otherwise one is created hidden, using the stored theme and stealth setting. The new window's
 * page later calls present_auxiliary_window, which makes it appear. Settings passes through
 * settings_aside when it is opened and presented, while About is shown and focused directly.
 */
#include "src/windows/auxiliary_windows.h"

#include <optional>
#include <string>

#include "src/appearance/appearance.h"
#include "src/appearance/window_chrome.h"
#include "src/settings/settings_document.h"
#include "src/windows/errors.h"
#include "src/windows/settings_aside.h"
#include "src/windows/workspace_window.h"

namespace kestro::windows {
namespace {

// The stored settings document (the defaults without a file); an unreadable file is an error.
Result<settings::SettingsState> stored_settings(const WindowsContext& context) {
  // Two cases are kept apart: a failed read returns its error from here, while a successful read
  // without a document gives a default state.
  auto stored = KESTRO_TRY(context.appearance.settings->read());
  return stored.value_or(settings::SettingsState{});
}

// Stealth that was never set counts as off.
bool stealth_of(const settings::SettingsState& document) { return document.application.stealth_mode.value_or(false); }

Result<std::shared_ptr<framework::Window>> create_settings_window(const WindowsContext& context, bool account) {
  const settings::SettingsState document = KESTRO_TRY(stored_settings(context));
  const bool dark = app::resolved_application_theme(context.desktop(), document.application.theme);
  auto window = KESTRO_TRY(context.desktop().create_window(settings_window_config(account, stealth_of(document))));
  KESTRO_TRY(app::window_chrome::apply_auxiliary_glass(*window, !dark));
  // Tied to the workspace from its first appearance on, so that the window manager knows it as
  // the workspace's.
  if (auto workspace = context.desktop().window(kWorkspaceWindow)) {
    // Without a workspace window this step is skipped and Settings is created untied.
    KESTRO_TRY(app::window_chrome::keep_above(*workspace, *window));
  }
  return window;
}

}  // namespace

framework::WindowConfig settings_window_config(bool account, bool stealth) {
  framework::WindowConfig config;
  config.label = std::string(kSettingsWindow);
  config.url = std::string(kSettingsWindowAddress);
  // The address already has its query, so the parameter is simply appended and the result ends in
  // "nativeGlass=1&tab=account".
  if (account) config.url += kAccountTabParameter;
  config.title = std::string(kSettingsWindowTitle);
  config.width = 634;
  config.height = 620;
  config.min_width = 560;
  config.min_height = 520;
  config.center = true;
  config.create = false;
  config.visible = false;
  config.transparent = true;
  config.maximizable = false;
  config.title_bar = framework::TitleBar::kOverlay;
  config.skip_taskbar = stealth;
  config.shares_web_process_with = std::string(kWorkspaceWindow);
  return config;
}

framework::WindowConfig about_window_config(bool stealth) {
  framework::WindowConfig config;
  config.label = std::string(kAboutWindow);
  config.url = std::string(kAboutWindowAddress);
  config.title = std::string(kAboutWindowTitle);
  config.width = 320;
  config.height = 270;
  config.center = true;
  config.create = false;
  config.visible = false;
  config.resizable = false;
  config.minimizable = false;
  config.maximizable = false;
  config.title_bar = framework::TitleBar::kOverlay;
  config.skip_taskbar = stealth;
  config.shares_web_process_with = std::string(kWorkspaceWindow);
  return config;
}

Status activate_auxiliary_window(framework::Window& window) {
  // Shown first, since a hidden window cannot take the focus; if showing fails, focusing is not
  // tried.
  KESTRO_TRY(window.show());
  return window.focus();
}

Status open_settings_window_at(const WindowsContext& context, bool account) {
  settings_aside::opened_by_user(context);
  return present_or_create_settings_window(context, account);
}

Status present_or_create_settings_window(const WindowsContext& context, bool account) {
  // Held until the function returns, so that a second request waiting here finds the window the
  // first one created instead of creating another under the same label.
  ThreadLock creating(context.flows->creation);
  if (auto settings = context.desktop().window(kSettingsWindow)) {
    // Sent before the window comes forward; if sending fails, its error is the reply and this call
    // does not show Settings.
    if (account) KESTRO_TRY(context.desktop().emit(kSettingsAccountRequestedEvent, nullptr));
    return settings_aside::show(context, *settings, true);
  }
  // Set before the creation starts and taken back here only when it fails; after a success the
  // mark still stands on return.
  settings_aside::mark_creating(context);
  auto created = create_settings_window(context, account);
  if (!created.ok()) {
    settings_aside::clear_creating(context);
    return Err(std::move(created).error());
  }
  return {};
}

Status open_about_window_inner(const WindowsContext& context) {
  ThreadLock creating(context.flows->creation);
  if (auto about = context.desktop().window(kAboutWindow)) return activate_auxiliary_window(*about);
  const settings::SettingsState document = KESTRO_TRY(stored_settings(context));
  const bool dark = app::resolved_application_theme(context.desktop(), document.application.theme);
  KESTRO_TRY(context.desktop().create_window(about_window_config(stealth_of(document))));
  return app::apply_resolved_window_backgrounds(context.desktop(), dark);
}

Status present_auxiliary_window(const WindowsContext& context, std::string_view caller) {
  if (caller != kSettingsWindow && caller != kAboutWindow) return Err(kCannotPresentAuxiliary);
  auto window = context.desktop().window(caller);
  // The page's request can arrive when its window is already gone, so the look-up may find
  // nothing.
  if (!window) return Err(std::string(framework::kWindowDestroyed));
  if (caller == kSettingsWindow) return settings_aside::present(context, *window);
  return activate_auxiliary_window(*window);
}

Status reveal_auxiliary_window(std::string_view caller) {
  if (caller != kSettingsWindow && caller != kAboutWindow) return Err(kCannotRevealAuxiliary);
  return {};
}

}  // namespace kestro::windows
