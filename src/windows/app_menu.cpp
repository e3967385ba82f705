#include "src/windows/app_menu.h"

#include "src/telemetry/reporting.h"

namespace kestro::windows {
namespace {

namespace tray = framework::tray;

// Shows the window `label` and gives it the focus, or creates it (shown and focused).
Status present_or_create(host::Desktop& desktop, const framework::WindowConfig& config) {
  if (auto window = desktop.window(config.label)) {
    KESTRO_TRY(window->show());
    return window->focus();
  }
  auto created = desktop.create_window(config);
  if (!created.ok()) return Err(std::move(created).error());
  return {};
}

}  // namespace

Result<std::shared_ptr<tray::Menu>> build_app_menu(const WorkspaceState& workspace) {
  auto menu = tray::Menu::create({tray::MenuItem::create(std::string(kAppMenuAboutItem), std::string(kAppMenuAboutText))});
  if (workspace.menu_authenticated.load()) {
    menu->append(tray::MenuEntry::of(tray::MenuItem::create(std::string(kAppMenuSettingsItem),
                                                            std::string(kAppMenuSettingsText), true,
                                                            std::string(kAppMenuSettingsAccelerator))));
  }
  return menu;
}

void on_app_menu_event(host::Desktop& desktop, const std::string& item_id) {
  if (item_id == kAppMenuSettingsItem) {
    if (Status opened = open_settings_from_menu(desktop); !opened.ok()) {
      telemetry::log_error(std::string(kCouldNotOpenSettingsFromAppMenu) + opened.error());
    }
  } else if (item_id == kAppMenuAboutItem) {
    if (Status opened = open_about_window(desktop); !opened.ok()) {
      telemetry::log_error(std::string(kCouldNotOpenAboutFromAppMenu) + opened.error());
    }
  }
}

Status open_settings_from_menu(host::Desktop& desktop) {
  framework::WindowConfig settings;
  settings.label = std::string(kSettingsWindow);
  settings.url = "index.html?view=settings";
  settings.title = "Kestro Settings";
  settings.width = 634;
  settings.height = 620;
  settings.min_width = 560;
  settings.min_height = 520;
  settings.center = true;
  return present_or_create(desktop, settings);
}

Status open_about_window(host::Desktop& desktop) {
  framework::WindowConfig about;
  about.label = std::string(kAboutWindow);
  about.url = "index.html?view=about";
  about.title = "About Kestro";
  about.width = 320;
  about.height = 270;
  about.center = true;
  about.resizable = false;
  return present_or_create(desktop, about);
}

}  // namespace kestro::windows
