// The workspace's three columns in a window the user resizes: the widths of the two sidebars and
// their limits, which sidebar is drawn over the main area in a narrow window, the sidebars the view
// closes and reopens by itself as the window narrows and widens, and the window sizes it saves.

export interface WidthLimits {
  defaultWidth: number;
  min: number;
  max: number;
}

export const SESSIONS_WIDTH: WidthLimits = { defaultWidth: 256, min: 210, max: 320 };
export const CONTEXT_WIDTH: WidthLimits = { defaultWidth: 304, min: 264, max: 420 };

/** The main area's narrowest width before a sidebar is drawn over it. */
export const MIN_MAIN_WIDTH = 420;
/** Below this the sessions sidebar is closed by the view. */
export const CLOSE_SESSIONS_BELOW = 320;
/** Room the main area needs before the view reopens a sidebar it closed. */
export const REOPEN_SESSIONS_FROM = 360;
export const REOPEN_CONTEXT_FROM = 460;

export interface SizeLimits {
  minWidth: number;
  maxWidth: number;
  minHeight: number;
  maxHeight: number;
}

export const WINDOW_SIZE: SizeLimits = { minWidth: 600, maxWidth: 5740, minHeight: 400, maxHeight: 3000 };
export const FOCUS_WINDOW_SIZE: SizeLimits = { minWidth: 400, maxWidth: 5740, minHeight: 300, maxHeight: 3000 };

export function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

/** A stored width, or the default when the stored one is not a number. */
export function storedWidth(value: unknown, limits: WidthLimits): number {
  return typeof value === "number" && Number.isFinite(value) ? clamp(value, limits.min, limits.max) : limits.defaultWidth;
}

/** A window size in logical pixels, rounded and held within `limits`. */
export function clampSize(width: number, height: number, limits: SizeLimits): { width: number; height: number } {
  return {
    width: Math.round(clamp(width, limits.minWidth, limits.maxWidth)),
    height: Math.round(clamp(height, limits.minHeight, limits.maxHeight)),
  };
}

export interface Columns {
  sessionsOpen: boolean;
  sessionsWidth: number;
  contextOpen: boolean;
  contextWidth: number;
}

/** Which open sidebar is drawn over the main area in a window `windowWidth` wide. */
export function overlayLayout(windowWidth: number, columns: Columns): { sessionsOverlay: boolean; contextOverlay: boolean } {
  const sessions = columns.sessionsOpen ? columns.sessionsWidth : 0;
  const context = columns.contextOpen ? columns.contextWidth : 0;
  return {
    contextOverlay: windowWidth - sessions - columns.contextWidth < MIN_MAIN_WIDTH,
    sessionsOverlay: windowWidth - columns.sessionsWidth - context < MIN_MAIN_WIDTH,
  };
}

export interface SidebarState {
  sessionsOpen: boolean;
  contextOpen: boolean;
  /** Set when the view closed the sidebar because the window got too narrow. */
  sessionsAutoClosed: boolean;
  contextAutoClosed: boolean;
}

/** The sidebars after the window became `windowWidth` wide: a sidebar that no longer fits is closed
 * and marked, and a marked one is reopened once there is room again. Widths count only for open
 * sidebars; a reopened one needs room for its stored width. */
export function resizeSidebars(windowWidth: number, state: SidebarState, widths: { sessions: number; context: number }): SidebarState {
  const next = { ...state };
  const open = () => ({ sessions: next.sessionsOpen ? widths.sessions : 0, context: next.contextOpen ? widths.context : 0 });
  let used = open();
  if (next.contextOpen && windowWidth - used.sessions - used.context < MIN_MAIN_WIDTH) {
    next.contextOpen = false;
    next.contextAutoClosed = true;
    used = open();
  }
  if (next.sessionsOpen && windowWidth - used.sessions - used.context < CLOSE_SESSIONS_BELOW) {
    next.sessionsOpen = false;
    next.sessionsAutoClosed = true;
    used = open();
  }
  if (next.sessionsAutoClosed && !next.sessionsOpen && windowWidth - used.context - widths.sessions >= REOPEN_SESSIONS_FROM) {
    next.sessionsOpen = true;
    next.sessionsAutoClosed = false;
    used = open();
  }
  if (next.contextAutoClosed && !next.contextOpen && windowWidth - used.sessions - widths.context >= REOPEN_CONTEXT_FROM) {
    next.contextOpen = true;
    next.contextAutoClosed = false;
  }
  return next;
}
