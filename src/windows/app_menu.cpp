/*
 * Builds the application menu and answers its events; the items get at build time the ids that the
 * handler compares, so both sides depend on the same constants.
 */
#include "src/windows/app_menu.h"

#include "src/telemetry/reporting.h"
#include "src/windows/auxiliary_windows.h"

namespace kestro::windows {

namespace tray = framework::tray;
Result<std::shared_ptr<tray::Menu>> build_app_menu(const WorkspaceState& workspace) {
  auto menu = tray::Menu::create({tray::MenuItem::create(std::string(kAppMenuAboutItem), std::string(kAppMenuAboutText))});
  // Read once per build: a later change of the flag does not alter a menu already returned from
  // here.
  if (workspace.menu_authenticated.load()) {
    menu->append(tray::MenuEntry::of(tray::MenuItem::create(std::string(kAppMenuSettingsItem),
                                                            std::string(kAppMenuSettingsText), true,
                                                            std::string(kAppMenuSettingsAccelerator))));
  }
  return menu;
}

void on_app_menu_event(const WindowsContext& context, const std::string& item_id) {
  if (item_id == kAppMenuSettingsItem) {
    // False asks for Settings without its account tab.
    if (Status opened = open_settings_window_at(context, false); !opened.ok()) {
      telemetry::log_error(std::string(kCouldNotOpenSettingsFromAppMenu) + opened.error());
    }
  } else if (item_id == kAppMenuAboutItem) {
    if (Status opened = open_about_window_inner(context); !opened.ok()) {
      telemetry::log_error(std::string(kCouldNotOpenAboutFromAppMenu) + opened.error());
    }
  }
}

}  // namespace kestro::windows
