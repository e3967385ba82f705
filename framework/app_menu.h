// The application menu: a menu model the application installs on its App, whose items fire the
// application's menu-event handler.
//
// Most Linux desktops show no global menu bar, so no menu is drawn: the menu is a data model, and
// the accelerators of its enabled items work in every window of the application (Ctrl+, for an
// item with "CmdOrCtrl+,"). A key taken by an accelerator does not reach the page.
//
//   auto app = AppBuilder(config)
//                  .menu([](App& app) -> Result<std::shared_ptr<tray::Menu>> { return build_menu(app); })
//                  .on_menu_event([](App& app, const std::string& id) { ... })
//                  .build();
//   (*app)->set_menu(rebuilt);  // later, on the main thread
#pragma once

#include <memory>

#include "base/core/result.h"
#include "framework/addons/tray.h"
#include "framework/app.h"
#include "framework/backend.h"

namespace kestro::framework::app_menu {

// Fails with the parser's text for the first item, in this menu or its submenus, whose
// accelerator does not parse.
Status check_accelerators(const tray::Menu& menu);

// The enabled item whose accelerator is `key`, in this menu or its submenus, first in reading
// order; nullptr when there is none.
std::shared_ptr<tray::MenuItem> item_for_key(const tray::Menu& menu, KeyPress key);

}  // namespace kestro::framework::app_menu
