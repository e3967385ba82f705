// The page's half of showing a window. The page presents its window when it is ready and reveals
// it two drawn frames later: the workspace as soon as its theme is applied, the Settings and About
// windows when their view is ready and the interface font has loaded (or 300 ms have passed).
import { useEffect, useRef } from "react";

import { launchKind, trackEvent, type AnalyticsProperties } from "./analytics";
import { invokeCommand } from "./ipc";

export type PresentKind = "workspace" | "auxiliary";

/** The font of the interface, as the style sheets name it. */
export const UI_FONT = "Inter Variable";
export const UI_FONT_WAIT_MS = 300;

export const FIRST_FRAME_MARK = "kestro-workspace-first-frame";

function nextFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

async function twoFrames(): Promise<void> {
  await nextFrame();
  await nextFrame();
}

/** How long the handshake waits for the page's first contentful paint at most. */
export const CONTENTFUL_PAINT_WAIT_MS = 1000;

/** Resolves once the page has painted content (its first contentful paint: text, an image, a
 * picture), at once where the engine cannot tell, and after `limitMs` at most. */
export function contentfulPaint(limitMs = CONTENTFUL_PAINT_WAIT_MS): Promise<void> {
  const Observer = (globalThis as { PerformanceObserver?: typeof PerformanceObserver }).PerformanceObserver;
  if (!Observer?.supportedEntryTypes?.includes("paint")) return Promise.resolve();
  return new Promise((resolve) => {
    const observer = new Observer((entries) => {
      if (entries.getEntriesByName("first-contentful-paint").length) finish();
    });
    const timer = setTimeout(finish, limitMs);
    function finish() {
      clearTimeout(timer);
      observer.disconnect();
      resolve();
    }
    observer.observe({ type: "paint", buffered: true });
  });
}

/** The workspace handshake: present, two frames, reveal. A failed present reveals nothing. Resolves
 * to the present's reply: true only for the first presentation of the workspace in this process,
 * which is recorded (window_presented) with the launch kind and the start-up timings. `drawn` is
 * called once the window is on the screen: the program puts it there when the page has painted
 * content and two frames have passed, which is when the two frames are counted from, so that the
 * work `drawn` starts does not hold those frames back. */
export async function presentWorkspaceWindow(track: typeof trackEvent = trackEvent, drawn?: () => void): Promise<boolean> {
  const first = await invokeCommand("present_workspace_window");
  await contentfulPaint();
  await twoFrames();
  // The first frame of the shown window, which tests wait for.
  performance.mark(FIRST_FRAME_MARK);
  drawn?.();
  await invokeCommand("reveal_workspace_window");
  if (first) await recordPresented(track);
  return first;
}

/** Start-up timings and the names they are recorded under. */
const TIMINGS = [
  ["setupMs", "setup_ms"],
  ["readyMs", "ready_ms"],
  ["pageLoadedMs", "page_ms"],
  ["presentedMs", "presented_ms"],
  ["elapsedMs", "startup_ms"],
] as const;

async function recordPresented(track: typeof trackEvent): Promise<void> {
  const properties: AnalyticsProperties = { window: "main" };
  const launch = launchKind();
  if (launch) properties.launch = launch;
  const timings = await invokeCommand("startup_timings").catch(() => null);
  for (const [from, to] of TIMINGS) {
    const value = timings?.[from];
    if (typeof value === "number") properties[to] = value;
  }
  track("window_presented", properties);
}

/** The Settings and About handshake: the font (at most 300 ms), present, two frames, reveal. */
export async function presentAuxiliaryWindow(): Promise<void> {
  await waitForUiFont();
  await invokeCommand("present_auxiliary_window");
  await twoFrames();
  await invokeCommand("reveal_auxiliary_window");
}

let fontLoad: Promise<unknown> | null = null;

/** Starts loading the interface font, once per page; a failed load counts as done. */
export function loadUiFont(): Promise<unknown> {
  if (!fontLoad) {
    const fonts = (document as { fonts?: FontFaceSet }).fonts;
    fontLoad = fonts ? fonts.load(`1em "${UI_FONT}"`).catch(() => undefined) : Promise.resolve();
  }
  return fontLoad;
}

/** Resolves when the interface font has loaded or `limitMs` have passed, whichever comes first. */
export function waitForUiFont(limitMs = UI_FONT_WAIT_MS): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, limitMs);
    void loadUiFont().then(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

export const IDLE_LIMIT_MS = 5000;
export const IDLE_FALLBACK_MS = 1000;

/** Runs `task` when the page is next idle (within 5 s), or after 1 s where the page cannot say. */
export function whenIdle(task: () => void): void {
  if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(() => task(), { timeout: IDLE_LIMIT_MS });
  else setTimeout(task, IDLE_FALLBACK_MS);
}

/** Runs the handshake of `kind` the first time `ready` is true, once for the life of the component,
 * then `afterPresent` once the window is shown. */
export function usePresentWindow(ready: boolean, kind: PresentKind = "auxiliary", afterPresent?: () => void): void {
  const presented = useRef(false);
  const after = useRef(afterPresent);
  after.current = afterPresent;
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  useEffect(() => {
    if (!ready || presented.current) return;
    presented.current = true;
    const handshake = kind === "workspace" ? presentWorkspaceWindow() : presentAuxiliaryWindow();
    handshake.then(
      () => mounted.current && after.current?.(),
      (error: unknown) => console.error("Could not present Kestro window", error),
    );
  }, [ready, kind]);
}
