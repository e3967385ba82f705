// What the menus ask of the running application: its application menu, the menu-bar icon and the
// registered menus. The shell implements it over the application object; every operation runs on
// the main thread.
#pragma once

#include <memory>

#include "base/core/result.h"
#include "framework/addons/tray.h"
#include "src/windows/workspace_menus.h"

namespace kestro::windows {

class MenuHost {
 public:
  virtual ~MenuHost() = default;

  // Makes `menu` the application menu (its accelerators with it).
  virtual Status set_application_menu(std::shared_ptr<framework::tray::Menu> menu) = 0;
  // The menu-bar icon "kestro-menu-bar"; nullptr until setup installs it.
  virtual std::shared_ptr<framework::tray::TrayIcon> menu_bar_icon() = 0;
  // The registered WorkspaceMenus; nullptr until setup installs the icon.
  virtual WorkspaceMenus* workspace_menus() = 0;
};

}  // namespace kestro::windows
