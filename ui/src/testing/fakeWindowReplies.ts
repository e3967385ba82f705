// For tests of views that mount the whole workspace: the program's quiet answers to the Focus Mode
// read at mount, to the global-shortcut registration and to the window state queries, and a window
// that never moves or resizes.
import type { WorkspaceWindowPort } from "../workspace/layout/windowGeometry";
import type { FakeIpc } from "./fakeIpc";

export const stillWindow: WorkspaceWindowPort = {
  readsGeometry: true,
  onMoved: () => () => {},
  onResized: () => () => {},
  isFullscreen: () => Promise.resolve(false),
  read: () => Promise.resolve(null),
  pageWidth: () => 0,
};

export function replyFocusAndShortcuts(ipc: FakeIpc): void {
  ipc.reply("fade_workspace_window", () => true);
  ipc.reply("get_workspace_focus_mode", () => false);
  ipc.reply("set_workspace_focus_theme", () => null);
  ipc.reply("set_workspace_focus_appearance", () => null);
  ipc.handle("plugin:global-shortcut|unregister_all", () => null);
  ipc.handle("plugin:global-shortcut|register", () => null);
  // The window's own state, read by the geometry saver.
  ipc.handle("plugin:window|is_fullscreen", () => false);
  ipc.handle("plugin:window|is_maximized", () => false);
  ipc.handle("plugin:window|is_minimized", () => false);
  ipc.handle("plugin:window|is_visible", () => true);
  ipc.handle("plugin:window|scale_factor", () => 1);
  ipc.handle("plugin:window|inner_size", () => ({ width: 1168, height: 780 }));
  ipc.handle("plugin:window|outer_position", () => ({ x: 0, y: 0 }));
}
