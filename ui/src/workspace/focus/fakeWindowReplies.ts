// For tests of views that mount the whole workspace: the program's quiet answers to the Focus Mode
// read at mount and to the global-shortcut registration.
import type { FakeIpc } from "../../testing/fakeIpc";

export function replyFocusAndShortcuts(ipc: FakeIpc): void {
  ipc.reply("fade_workspace_window", () => true);
  ipc.reply("get_workspace_focus_mode", () => false);
  ipc.reply("set_workspace_focus_theme", () => null);
  ipc.reply("set_workspace_focus_appearance", () => null);
  ipc.handle("plugin:global-shortcut|unregister_all", () => null);
  ipc.handle("plugin:global-shortcut|register", () => null);
}
