// The workspace's columns as the view draws them: the two width handles, which sidebars are open
// (never in Focus Mode), which are drawn over the main area, the user's toggles, and the window
// geometry saver with its automatic closing and reopening of sidebars.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";

import type { SettingsDocument } from "../../clients/settingsDocument";
import { trackEvent } from "../../shared/analytics";
import type { FocusTransition } from "../focus/useFocusMode";
import { CONTEXT_WIDTH, SESSIONS_WIDTH, overlayLayout, storedWidth } from "./layout";
import { useWidthHandle, type WidthHandle } from "./useWidthHandle";
import { frameworkWindow, watchWindowGeometry, type GeometryTimers, type WorkspaceWindowPort } from "./windowGeometry";

export interface LayoutOptions {
  settings: SettingsDocument;
  updateSettings: (change: (current: SettingsDocument) => SettingsDocument) => void;
  /** The Focus Mode controller's state; its live `transition` tells the switches' window moves from the user's. */
  focusMode?: { active: boolean; transitioning: boolean; transition?: RefObject<FocusTransition> };
  port?: WorkspaceWindowPort;
  timers?: GeometryTimers;
}

export interface WorkspaceLayout {
  sessions: WidthHandle & { open: boolean; overlay: boolean; toggle: () => void };
  context: WidthHandle & { open: boolean; overlay: boolean; toggle: () => void };
  nativeFullscreen: boolean;
}

const pageTimers: GeometryTimers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as number),
};

export function useWorkspaceLayout({ settings, updateSettings, focusMode, port = frameworkWindow, timers = pageTimers }: LayoutOptions): WorkspaceLayout {
  const layout = settings.rezadovi;
  const writeLayout = useCallback(
    (values: Partial<SettingsDocument["rezadovi"]>) => updateSettings((current) => ({ ...current, rezadovi: { ...current.rezadovi, ...values } })),
    [updateSettings],
  );
  const sessionsHandle = useWidthHandle({
    limits: SESSIONS_WIDTH,
    edge: "right",
    stored: storedWidth(layout.workspaceSidebarWidth, SESSIONS_WIDTH),
    commit: (width) => writeLayout({ workspaceSidebarWidth: width }),
  });
  const contextHandle = useWidthHandle({
    limits: CONTEXT_WIDTH,
    edge: "left",
    stored: storedWidth(layout.workspaceContextWidth, CONTEXT_WIDTH),
    commit: (width) => writeLayout({ workspaceContextWidth: width }),
  });
  const [nativeFullscreen, setNativeFullscreen] = useState(false);
  const [pageWidth, setPageWidth] = useState(() => port.pageWidth());
  const followsPage = !port.readsGeometry;
  useEffect(() => (followsPage ? port.onResized(() => setPageWidth(port.pageWidth())) : undefined), [port, followsPage]);
  const autoClosed = useRef({ sessions: false, context: false });

  // The saver reads the newest values when its debounce ends, not those of the render it began in.
  const latest = useRef({ settings, focusMode });
  latest.current.settings = settings;
  latest.current.focusMode = focusMode;

  useEffect(
    () =>
      watchWindowGeometry({
        port,
        timers,
        settings: () => latest.current.settings,
        update: updateSettings,
        focusModeActive: () => !!latest.current.focusMode?.active,
        focusTransition: () => {
          const live = latest.current.focusMode?.transition?.current;
          return live ? { ...live } : { active: !!latest.current.focusMode?.transitioning, count: 0 };
        },
        autoClosed: () => autoClosed.current,
        setAutoClosed: (flags) => {
          autoClosed.current = flags;
        },
        setNativeFullscreen,
      }),
    [port, timers, updateSettings],
  );

  const focusActive = !!focusMode?.active;
  const sessionsOpen = layout.workspaceSidebarOpen && !focusActive;
  const contextOpen = layout.workspaceContextSidebarOpen && !focusActive;
  // The stored width is the window's once the saver keeps it; a page that cannot read its window
  // lays itself out by its own width.
  const windowWidth = port.readsGeometry ? layout.workspaceWidth : pageWidth;
  const overlay = overlayLayout(windowWidth, {
    sessionsOpen,
    sessionsWidth: sessionsHandle.width,
    contextOpen,
    contextWidth: contextHandle.width,
  });

  const toggleSessions = useCallback(() => {
    trackEvent("workspace_action", { action: "sidebar_toggle" });
    autoClosed.current = { ...autoClosed.current, sessions: false };
    updateSettings((current) => ({ ...current, rezadovi: { ...current.rezadovi, workspaceSidebarOpen: !current.rezadovi.workspaceSidebarOpen } }));
  }, [updateSettings]);
  const toggleContext = useCallback(() => {
    trackEvent("workspace_action", { action: "context_toggle" });
    autoClosed.current = { ...autoClosed.current, context: false };
    updateSettings((current) => ({
      ...current,
      rezadovi: { ...current.rezadovi, workspaceContextSidebarOpen: !current.rezadovi.workspaceContextSidebarOpen },
    }));
  }, [updateSettings]);

  return {
    sessions: { ...sessionsHandle, open: sessionsOpen, overlay: sessionsOpen && overlay.sessionsOverlay, toggle: toggleSessions },
    context: { ...contextHandle, open: contextOpen, overlay: contextOpen && overlay.contextOverlay, toggle: toggleContext },
    nativeFullscreen,
  };
}
