// Failures of the context panel are shown in the session's toast.
import { modeToast } from "../../controls/modeToast";
import { TOAST_ERROR_MS } from "./projectContext";

export function showSessionError(message: string): void {
  modeToast.show("session", { content: { type: "message", message }, tone: "error", durationMs: TOAST_ERROR_MS });
}
