// Closing the page's own window (which the program hides instead for the workspace and Settings).
import { invokeRaw } from "./ipc";

export const CLOSE_WINDOW_FAILED = "Could not close window";

function closeWindow(): Promise<unknown> {
  return invokeRaw("plugin:window|close");
}

/** Asks the program to close this window; a failure is logged, never thrown. */
export function closeCurrentWindow(close: () => Promise<unknown> = closeWindow): void {
  close().catch((error: unknown) => console.error(CLOSE_WINDOW_FAILED, error));
}
