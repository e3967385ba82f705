// The page-wide guards: no context menu, no default drop, none of the browser's own shortcuts
// (reload, print, find, zoom, the inspector, history), and Ctrl+W (Command+W on a Mac) closes the
// window, which the program hides instead for the workspace and Settings.
import { closeCurrentWindow } from "../shared/closeWindow";

export function isMacPlatform(nav: Pick<Navigator, "platform" | "userAgent"> = navigator): boolean {
  return /Mac|iPhone|iPad|iPod/.test(`${nav.platform} ${nav.userAgent}`);
}

const ALWAYS_BLOCKED = new Set(["F3", "F5", "F7", "F12", "BrowserBack", "BrowserForward"]);
const PRIMARY_KEYS = new Set(["p", "f", "g", "0", "-", "=", "+"]);
const PRIMARY_CODES = new Set(["KeyP", "KeyF", "KeyG", "Digit0", "Minus", "Equal", "Numpad0", "NumpadAdd", "NumpadSubtract"]);

/** Whether the browser's own action of this key press is blocked. */
export function isBrowserShortcut(event: KeyboardEvent, mac: boolean): boolean {
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  const primary = mac ? event.metaKey : event.ctrlKey;
  const commandOrControl = event.metaKey || event.ctrlKey;
  if (ALWAYS_BLOCKED.has(event.key)) return true;
  if (commandOrControl && key === "r") return true;
  if (primary && !event.altKey && (PRIMARY_KEYS.has(key) || PRIMARY_CODES.has(event.code))) return true;
  const isI = key === "i" || event.code === "KeyI";
  if (commandOrControl && event.altKey && isI) return true;
  if (event.ctrlKey && event.shiftKey && isI) return true;
  if (!mac && event.altKey && !event.metaKey && !event.ctrlKey && !event.shiftKey) {
    return event.key === "ArrowLeft" || event.key === "ArrowRight";
  }
  return false;
}

/** Whether this key press closes the window: the primary modifier with W alone, not repeated. */
export function isCloseShortcut(event: KeyboardEvent, mac: boolean): boolean {
  const primary = mac ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey;
  return primary && !event.altKey && !event.shiftKey && !event.repeat && (event.key.toLowerCase() === "w" || event.code === "KeyW");
}

/** Installs the guards on `target` (the page's window), once. */
export function installPageGuards(target: Window = window, mac: boolean = isMacPlatform(), close?: () => Promise<unknown>): void {
  for (const type of ["contextmenu", "dragover", "drop"]) {
    target.addEventListener(type, (event) => event.preventDefault());
  }
  target.addEventListener(
    "keydown",
    (event) => {
      if (isBrowserShortcut(event, mac)) event.preventDefault();
    },
    { capture: true },
  );
  target.addEventListener(
    "keydown",
    (event) => {
      if (!isCloseShortcut(event, mac)) return;
      event.preventDefault();
      closeCurrentWindow(close);
    },
    { capture: true },
  );
}
