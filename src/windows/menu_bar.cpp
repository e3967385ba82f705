#include "src/windows/menu_bar.h"

#include <cstdio>
#include <cstdlib>

#include "src/appearance/appearance.h"
#include "src/telemetry/reporting.h"
#include "src/windows/app_menu.h"
#include "src/windows/workspace_window.h"

namespace kestro::windows {

std::string tray_icon() {
  const std::string& png = app::light_application_icon_png();
  if (!framework::tray::is_png(png)) {
    std::fprintf(stderr, "kestro: %.*s\n", static_cast<int>(kTrayIconMustBePng.size()), kTrayIconMustBePng.data());
    std::exit(host::kFatalExitCode);
  }
  return png;
}

void on_menu_bar_event(const WindowsContext& context, const std::string& item_id) {
  if (item_id == kQuitItem) {
    context.desktop().exit(0);
  } else if (item_id == kShowItem) {
    if (main_window_is_exposed(context.desktop())) {
      auto window = context.desktop().window(kWorkspaceWindow);
      const Status hidden = window ? window->hide() : Status{};
      if (!hidden.ok()) telemetry::log_error(std::string(kCouldNotHideFromMenuBar) + hidden.error());
    } else {
      const Status shown = restore_workspace_window(context, "menu_bar");
      if (!shown.ok()) telemetry::log_error(std::string(kCouldNotShowFromMenuBar) + shown.error());
    }
  } else if (item_id == kAboutItem) {
    const Status opened = open_about_window(context.desktop());
    if (!opened.ok()) telemetry::log_error(std::string(kCouldNotOpenAboutFromMenuBar) + opened.error());
  } else if (item_id == kStealthItem) {
    if (app::stored_content_protection_enabled(*context.appearance.settings)) {
      const Status shown = restore_workspace_window(context, "menu_bar");
      if (!shown.ok()) telemetry::log_error(std::string(kCouldNotShowFromMenuBar) + shown.error());
      (void)context.desktop().emit_to(kWorkspaceWindow, kStealthDisableRequestEvent, nullptr);
    } else {
      auto toggled = app::toggle_stealth_mode(context.appearance);
      if (!toggled.ok()) telemetry::log_error(std::string(kCouldNotToggleStealth) + toggled.error());
    }
  }
}

void follow_workspace_visibility(const WorkspaceMenus& menus, bool shown) {
  if (auto show = menus.menus().show) show->set_text(std::string(shown ? kHideText : kShowText));
}

Status refresh_menu_bar_before_display(framework::tray::TrayIcon&) { return {}; }

}  // namespace kestro::windows
