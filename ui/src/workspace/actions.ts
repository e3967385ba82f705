// The workspace's menu actions: each is one command, and a failure is logged with a sentence naming
// the action. The pin shows whether the window now stays on top.
import type { TFunction } from "i18next";

import { modeToast, toastMessageFromError } from "../controls/modeToast";
import { errorMessage } from "../shared/failures";
import { invokeCommand } from "../shared/ipc";
import { SESSION_TOAST_MS } from "./errors";

export type MenuAction = "settings" | "about" | "quit" | "toggleWindow";

const MENU_COMMANDS = {
  settings: ["open_settings_window", "Could not open Settings"],
  about: ["open_about_window", "Could not open About Kestro"],
  quit: ["quit_app", "Could not quit Kestro"],
  toggleWindow: ["toggle_workspace_window", "Could not toggle Kestro window"],
} as const;

export async function runMenuAction(action: MenuAction): Promise<void> {
  const [command, failure] = MENU_COMMANDS[action];
  try {
    await invokeCommand(command);
  } catch (error) {
    console.error(failure, error);
  }
}

export const PIN_FAILED = "Could not update the workspace pin state";

/** The toast text of a failed pin toggle. */
export function pinErrorText(t: TFunction): (error: unknown) => string {
  return (error) => errorMessage(toastMessageFromError(error, t("focusMode.failed")), t);
}

/** Toggles the pin; the toast says the new state, or the failure. */
export async function togglePin(errorText: (error: unknown) => string): Promise<void> {
  try {
    const pinned = await invokeCommand("toggle_workspace_pin");
    modeToast.show(pinned === true ? "pin" : "unpin");
  } catch (error) {
    console.error(PIN_FAILED, error);
    modeToast.show("session", { content: { type: "message", message: errorText(error) }, tone: "error", durationMs: SESSION_TOAST_MS });
  }
}
