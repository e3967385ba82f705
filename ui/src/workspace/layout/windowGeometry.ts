// Remembering the workspace window: 240 ms after the window stops moving or resizing, its position
// and size go into the settings document, in points, for the normal or the Focus Mode window, so
// that the program restores them at the next start. A resize of the normal window first closes or
// reopens the sidebars that no longer fit or fit again. Nothing is stored while the window is in
// full screen, hidden or minimised, nor from events of a Focus Mode switch.
import type { SettingsDocument } from "../../clients/settingsDocument";
import { invokeRaw, listenWindowNotice, type WindowNotice } from "../../shared/ipc";
import { CONTEXT_WIDTH, FOCUS_WINDOW_SIZE, SESSIONS_WIDTH, WINDOW_SIZE, clampSize, resizeSidebars, storedWidth, type SidebarState } from "./layout";

export const GEOMETRY_SAVE_DELAY_MS = 240;
/** At or below this on both axes a position is the system's mark of a minimised window. */
export const MINIMIZED_POSITION = -32_000;

export const FULLSCREEN_READ_FAILED = "Could not read the workspace fullscreen state";
export const POSITION_SAVE_FAILED = "Could not save the workspace window position";
export const SIZE_SAVE_FAILED = "Could not save the workspace window size";

/** The window as the system reports it; sizes and positions in physical pixels. */
export interface WindowState {
  fullscreen: boolean;
  maximized: boolean;
  visible: boolean;
  minimized: boolean;
  scaleFactor: number;
  width: number;
  height: number;
  x: number;
  y: number;
}

/** What the geometry saver reaches of its window; tests give their own. */
export interface WorkspaceWindowPort {
  /** Whether read() can report the window's state. */
  readsGeometry: boolean;
  onMoved(handler: () => void): () => void;
  onResized(handler: () => void): () => void;
  isFullscreen(): Promise<boolean>;
  /** The window's state, or null where the page cannot learn it: then only the sidebar rules run,
   * from the width `pageWidth` reports, and nothing is stored. */
  read(): Promise<WindowState | null>;
  pageWidth(): number;
}

export interface GeometryTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface GeometryHost {
  port: WorkspaceWindowPort;
  timers: GeometryTimers;
  settings(): SettingsDocument;
  update(change: (current: SettingsDocument) => SettingsDocument): void;
  focusModeActive(): boolean;
  /** Whether a Focus Mode switch is under way, and how many have begun. */
  focusTransition(): { active: boolean; count: number };
  /** The sidebar auto-close flags, kept by the view. */
  autoClosed(): { sessions: boolean; context: boolean };
  setAutoClosed(flags: { sessions: boolean; context: boolean }): void;
  setNativeFullscreen(fullscreen: boolean): void;
}

/** Starts listening; the returned function stops listening and drops armed saves. */
export function watchWindowGeometry(host: GeometryHost): () => void {
  let ended = false;
  const timers: { move: unknown; resize: unknown } = { move: null, resize: null };

  const readFullscreen = () => {
    host.port.isFullscreen().then(
      (fullscreen) => !ended && host.setNativeFullscreen(fullscreen),
      (error) => console.error(FULLSCREEN_READ_FAILED, error),
    );
  };

  const debounce = (which: "move" | "resize", run: (focusMode: boolean) => Promise<void>, failure: string) => {
    const transition = host.focusTransition();
    if (transition.active) return;
    const focusMode = host.focusModeActive();
    if (timers[which] !== null) host.timers.clearTimeout(timers[which]);
    timers[which] = host.timers.setTimeout(() => {
      timers[which] = null;
      const now = host.focusTransition();
      if (ended || now.active || now.count !== transition.count) return;
      run(focusMode).catch((error) => console.error(failure, error));
    }, GEOMETRY_SAVE_DELAY_MS);
  };

  const saveMove = async (focusMode: boolean) => {
    const state = await host.port.read();
    if (ended || !state) return;
    if (state.fullscreen || state.maximized || !state.visible || state.minimized) return;
    if (state.x <= MINIMIZED_POSITION && state.y <= MINIMIZED_POSITION) return;
    const scale = state.scaleFactor > 0 ? state.scaleFactor : 1;
    const x = Math.round(state.x / scale);
    const y = Math.round(state.y / scale);
    host.update((current) => {
      if (focusMode) {
        if (current.focusMode.positionX === x && current.focusMode.positionY === y) return current;
        return { ...current, focusMode: { ...current.focusMode, positionX: x, positionY: y } };
      }
      if (current.rezadovi.workspacePositionX === x && current.rezadovi.workspacePositionY === y) return current;
      return { ...current, rezadovi: { ...current.rezadovi, workspacePositionX: x, workspacePositionY: y } };
    });
  };

  const applySidebars = (width: number) => {
    const settings = host.settings();
    const flags = host.autoClosed();
    const before: SidebarState = {
      sessionsOpen: settings.rezadovi.workspaceSidebarOpen,
      contextOpen: settings.rezadovi.workspaceContextSidebarOpen,
      sessionsAutoClosed: flags.sessions,
      contextAutoClosed: flags.context,
    };
    const after = resizeSidebars(width, before, {
      sessions: storedWidth(settings.rezadovi.workspaceSidebarWidth, SESSIONS_WIDTH),
      context: storedWidth(settings.rezadovi.workspaceContextWidth, CONTEXT_WIDTH),
    });
    if (after.sessionsAutoClosed !== flags.sessions || after.contextAutoClosed !== flags.context) {
      host.setAutoClosed({ sessions: after.sessionsAutoClosed, context: after.contextAutoClosed });
    }
    if (after.sessionsOpen === before.sessionsOpen && after.contextOpen === before.contextOpen) return;
    host.update((current) => ({
      ...current,
      rezadovi: { ...current.rezadovi, workspaceSidebarOpen: after.sessionsOpen, workspaceContextSidebarOpen: after.contextOpen },
    }));
  };

  const saveSize = async (focusMode: boolean) => {
    const state = await host.port.read();
    if (ended) return;
    if (!state) {
      if (!focusMode) applySidebars(host.port.pageWidth());
      return;
    }
    if (state.fullscreen || !state.visible || state.minimized) return;
    if (state.maximized) {
      if (focusMode) return;
      host.update((current) => (current.rezadovi.workspaceMaximized ? current : { ...current, rezadovi: { ...current.rezadovi, workspaceMaximized: true } }));
      return;
    }
    const scale = state.scaleFactor > 0 ? state.scaleFactor : 1;
    const width = state.width / scale;
    const height = state.height / scale;
    if (!Number.isFinite(width) || !Number.isFinite(height) || width <= 0 || height <= 0) return;
    if (focusMode) {
      const size = clampSize(width, height, FOCUS_WINDOW_SIZE);
      host.update((current) =>
        current.focusMode.width === size.width && current.focusMode.height === size.height
          ? current
          : { ...current, focusMode: { ...current.focusMode, ...size } },
      );
      return;
    }
    applySidebars(width);
    const size = clampSize(width, height, WINDOW_SIZE);
    host.update((current) => {
      const layout = current.rezadovi;
      if (layout.workspaceWidth === size.width && layout.workspaceHeight === size.height && !layout.workspaceMaximized) return current;
      return { ...current, rezadovi: { ...layout, workspaceWidth: size.width, workspaceHeight: size.height, workspaceMaximized: false } };
    });
  };

  readFullscreen();
  const stopMoved = host.port.onMoved(() => debounce("move", saveMove, POSITION_SAVE_FAILED));
  const stopResized = host.port.onResized(() => {
    readFullscreen();
    debounce("resize", saveSize, SIZE_SAVE_FAILED);
  });
  return () => {
    ended = true;
    stopMoved();
    stopResized();
    for (const handle of [timers.move, timers.resize]) if (handle !== null) host.timers.clearTimeout(handle);
  };
}

export const WINDOW_FOLLOW_FAILED = "Could not follow the workspace window";

/** A subscription that may end before the framework confirmed it. */
function follow(event: WindowNotice, handler: () => void): () => void {
  let ended = false;
  let stop: (() => void) | null = null;
  listenWindowNotice(event, handler).then(
    (unlisten) => {
      if (ended) unlisten();
      else stop = unlisten;
    },
    (error: unknown) => console.error(WINDOW_FOLLOW_FAILED, error),
  );
  return () => {
    ended = true;
    stop?.();
  };
}

/** The workspace's window as the framework reports it to its page: moves, resizes and its state. */
export const frameworkWindow: WorkspaceWindowPort = {
  readsGeometry: true,
  onMoved: (handler) => follow("kestro://window-moved", handler),
  onResized: (handler) => follow("kestro://window-resized", handler),
  isFullscreen: () => invokeRaw<boolean>("plugin:window|is_fullscreen"),
  read: async () => {
    const [fullscreen, maximized, visible, minimized, scaleFactor, size, position] = await Promise.all([
      invokeRaw<boolean>("plugin:window|is_fullscreen"),
      invokeRaw<boolean>("plugin:window|is_maximized"),
      invokeRaw<boolean>("plugin:window|is_visible"),
      invokeRaw<boolean>("plugin:window|is_minimized"),
      invokeRaw<number>("plugin:window|scale_factor"),
      invokeRaw<{ width: number; height: number }>("plugin:window|inner_size"),
      invokeRaw<{ x: number; y: number }>("plugin:window|outer_position"),
    ]);
    return { fullscreen, maximized, visible, minimized, scaleFactor, width: size.width, height: size.height, x: position.x, y: position.y };
  },
  pageWidth: () => window.innerWidth,
};

/** The page's own view of its window: resize events and the page's width in points, for pages that
 * cannot read their window's state (they store no geometry). */
export const pageWindow: WorkspaceWindowPort = {
  readsGeometry: false,
  onMoved: () => () => {},
  onResized: (handler) => {
    window.addEventListener("resize", handler);
    return () => window.removeEventListener("resize", handler);
  },
  isFullscreen: () => Promise.resolve(false),
  read: () => Promise.resolve(null),
  pageWidth: () => window.innerWidth,
};
