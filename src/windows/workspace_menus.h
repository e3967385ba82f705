// The menu-bar menus of the workspace.
#pragma once

namespace kestro::windows {

// State object registered by setup, once the menu-bar icon and its menus exist.
class WorkspaceMenus {};

}  // namespace kestro::windows
