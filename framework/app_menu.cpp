/*
 * Checks a menu's accelerators before installing it on the App, then on a key press searches the
 * same tree for a matching item and passes its id to the menu-event handler. Nothing is cached: a
 * key press reads the items' enabled state and parses their accelerators again.
 */
#include "framework/app_menu.h"

#include <string>
#include <utility>

#include "framework/addons/global_shortcut.h"

namespace kestro::framework {
namespace app_menu {
namespace {

namespace gs = global_shortcut;
// item_for_key compares the two sets of bits as plain numbers, so a changed value would make
// accelerators miss silently; here it stops the build.
static_assert(gs::kShift == 1 && gs::kControl == 2 && gs::kAlt == 4 && gs::kSuper == 8,
              "KeyPress modifiers are the accelerator's modifier bits");

}  // namespace

Status check_accelerators(const tray::Menu& menu) {
  for (const tray::MenuEntry& entry : menu.entries()) {
    if (entry.kind == tray::MenuEntry::Kind::kSubmenu && entry.submenu) {
      KESTRO_TRY(check_accelerators(*entry.submenu));
    } else if (entry.kind == tray::MenuEntry::Kind::kItem && entry.item && entry.item->accelerator()) {
      auto parsed = gs::parse_accelerator(*entry.item->accelerator());
      if (!parsed.ok()) return Err(std::move(parsed).error());
    }
  }
  return {};
}

std::shared_ptr<tray::MenuItem> item_for_key(const tray::Menu& menu, KeyPress key) {
  for (const tray::MenuEntry& entry : menu.entries()) {
    if (entry.kind == tray::MenuEntry::Kind::kSubmenu && entry.submenu) {
      // A submenu without a match does not end the search; the walk goes on with the entry after
      // it.
      if (auto found = item_for_key(*entry.submenu, key)) return found;
    } else if (entry.kind == tray::MenuEntry::Kind::kItem && entry.item && entry.item->accelerator() &&
               entry.item->enabled()) {
      auto parsed = gs::parse_accelerator(*entry.item->accelerator());
      // The modifiers must be equal, not merely included: Ctrl+Shift+S arrives as 3 and does not
      // fire an item with Ctrl+S, which is 2.
      if (parsed.ok() && parsed->modifiers == key.modifiers && parsed->keysym == key.keysym) return entry.item;
    }
  }
  return nullptr;
}

}  // namespace app_menu

Status App::set_menu(std::shared_ptr<tray::Menu> menu) {
  // Checked before the assignment, so a refused menu leaves the installed one in place. A null
  // menu skips the check and removes the current one.
  if (menu) KESTRO_TRY(app_menu::check_accelerators(*menu));
  menu_ = std::move(menu);
  return {};
}

bool App::key_pressed(const std::string& /*label*/, KeyPress key) {
  // Without a handler the key is not taken, so the page still gets it.
  if (!menu_ || !menu_event_handler_) return false;
  const auto item = app_menu::item_for_key(*menu_, key);
  if (!item) return false;
  // The handler may replace the menu; the id is ours.
  const std::string id = item->id();
  menu_event_handler_(*this, id);
  return true;
}

}  // namespace kestro::framework
