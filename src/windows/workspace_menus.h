// The menu-bar menus of the workspace.
#pragma once

#include <memory>

#include "base/core/thread_mutex.h"
#include "framework/addons/tray.h"

namespace kestro::windows {

// State object registered by setup, once the menu-bar icon and its menus exist: the full menu
// (signed in), the short menu (signed out) and the items whose texts change.
class WorkspaceMenus {
 public:
  struct Menus {
    std::shared_ptr<framework::tray::Menu> full;
    std::shared_ptr<framework::tray::Menu> short_menu;
    std::shared_ptr<framework::tray::MenuItem> show;
    std::shared_ptr<framework::tray::MenuItem> pin;
    std::shared_ptr<framework::tray::MenuItem> focus;
    std::shared_ptr<framework::tray::MenuItem> stealth;
  };

  explicit WorkspaceMenus(Menus menus) : menus_(std::move(menus)) {}

  Menus menus() const {
    ThreadLock lock(mutex_);
    return menus_;
  }

 private:
  mutable ThreadMutex mutex_;
  Menus menus_ KESTRO_GUARDED_BY(mutex_);
};

}  // namespace kestro::windows
