#include "src/windows/menu_bar.h"

#include <cstdio>
#include <cstdlib>

#include "src/appearance.h"
#include "src/application.h"
#include "src/telemetry/reporting.h"
#include "src/windows/workspace_window.h"

namespace kestro::windows {

std::string tray_icon() {
  const std::string& png = app::light_application_icon_png();
  if (!framework::tray::is_png(png)) {
    std::fprintf(stderr, "kestro: %.*s\n", static_cast<int>(kMenuBarIconMustBePng.size()), kMenuBarIconMustBePng.data());
    std::exit(app::kFatalExitCode);
  }
  return png;
}

void on_menu_bar_event(framework::App& app, const std::string& item_id) {
  if (item_id == kQuitItem) {
    app.exit(0);
  } else if (item_id == kShowItem) {
    if (main_window_is_exposed(app)) {
      auto window = app.get_window(kWorkspaceWindow);
      const Status hidden = window ? window->hide() : Status{};
      if (!hidden.ok()) telemetry::log_error(std::string(kCouldNotHideFromMenuBar) + hidden.error());
    } else {
      const Status shown = restore_workspace_window(app, "menu_bar");
      if (!shown.ok()) telemetry::log_error(std::string(kCouldNotShowFromMenuBar) + shown.error());
    }
  } else if (item_id == kStealthItem) {
    if (app::stored_content_protection_enabled(app)) {
      const Status shown = restore_workspace_window(app, "menu_bar");
      if (!shown.ok()) telemetry::log_error(std::string(kCouldNotShowFromMenuBar) + shown.error());
      (void)app.emit_to(std::string(kWorkspaceWindow), std::string(kStealthDisableRequestEvent));
    } else {
      auto toggled = app::toggle_stealth_mode(app);
      if (!toggled.ok()) telemetry::log_error(std::string(kCouldNotToggleStealth) + toggled.error());
    }
  }
}

Status refresh_menu_bar_before_display(framework::tray::TrayIcon&) { return {}; }

}  // namespace kestro::windows
