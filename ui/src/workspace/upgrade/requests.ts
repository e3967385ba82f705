// Asking the program for the upgrade dialog, from this window or another.
import { invokeCommand } from "../../shared/ipc";

export type ProReason = "welcome" | "credits" | "upgrade";

export function openProWindow(owner: string, reason: ProReason | string): Promise<unknown> {
  return invokeCommand("open_pro_window", { owner, reason });
}
