// The running application as the menus and onboarding see it: the application menu, the
// menu-bar icon and the registered menus, the window flows the menus start, and the native
// permission checks.
#pragma once

#include <memory>
#include <utility>

#include "framework/app.h"
#include "src/host/desktop.h"
#include "src/windows/menu_host.h"
#include "src/windows/onboarding.h"

namespace kestro::app {

class AppDesktop;

// Reaches the application through the shell's desktop port.
class AppMenuHost final : public windows::MenuHost {
 public:
  explicit AppMenuHost(std::shared_ptr<AppDesktop> desktop) : desktop_(std::move(desktop)) {}

  Status set_application_menu(std::shared_ptr<framework::tray::Menu> menu) override;
  std::shared_ptr<framework::tray::TrayIcon> menu_bar_icon() override;
  windows::WorkspaceMenus* workspace_menus() override;

 private:
  std::shared_ptr<AppDesktop> desktop_;
};

// The native layer's permission checks.
std::shared_ptr<const windows::PermissionChecks> native_permission_checks();

}  // namespace kestro::app
