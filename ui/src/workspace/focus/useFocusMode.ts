// The Focus Mode controller: switches the workspace window between its normal frame and the compact
// Focus Mode panel, fading the window (or, where the system cannot, the page's surface) around each
// switch, and keeps the frame being left in the settings so the next switch restores it.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { flushSync } from "react-dom";
import { useTranslation } from "react-i18next";

import type { SettingsDocument } from "../../clients/settingsDocument";
import { modeToast } from "../../controls/modeToast";
import { setThemeOverride } from "../../shared/theme";
import { trackEvent } from "../../shared/analytics";
import type { WindowGeometry } from "../../shared/commands";
import { invokeCommand, listen } from "../../shared/ipc";
import { SESSION_TOAST_MS } from "../errors";

export const FOCUS_CHANGE_FAILED = "Could not change Focus Mode";
export const FADE_OUT_MS = 140;
export const FADE_IN_MS = 200;
export const FADE_ANSWER_LIMIT_MS = 250;

/** What the controller needs of the page, replaceable in tests. */
export interface FocusEnv {
  delay(ms: number): Promise<void>;
  nextFrame(): Promise<void>;
  reducedMotion(): boolean;
  /** Animates the element's opacity; resolves when done. */
  animateOpacity(element: HTMLElement, from: number, to: number, ms: number, easing: string): Promise<void>;
}

export const pageEnv: FocusEnv = {
  delay: (ms) => new Promise((resolve) => globalThis.setTimeout(resolve, ms)),
  nextFrame: () => new Promise((resolve) => requestAnimationFrame(() => resolve())),
  reducedMotion: () => typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches,
  animateOpacity: async (element, from, to, ms, easing) => {
    if (typeof element.animate !== "function") return;
    await element.animate([{ opacity: from }, { opacity: to }], { duration: ms, easing, fill: "forwards" }).finished.catch(() => {});
  },
};

/** Whether the window is being switched or checked, and how many switches have begun. */
export interface FocusTransition {
  active: boolean;
  count: number;
}

export interface FocusModeController {
  active: boolean;
  busy: boolean;
  /** Read when needed, for whoever must tell a switch's window moves from the user's. */
  transition: RefObject<FocusTransition>;
  surfaceRef: RefObject<HTMLElement | null>;
  toggle: () => Promise<void>;
  transitioning: boolean;
}

type Update = (change: (current: SettingsDocument) => SettingsDocument) => void;

export function useFocusMode(platform: string, settings: SettingsDocument, resetRevision: number, updateSettings: Update, env: FocusEnv = pageEnv): FocusModeController {
  const { t } = useTranslation();
  const [active, setActive] = useState(false);
  const [busy, setBusy] = useState(false);
  const [transitioning, setTransitioning] = useState(false);
  const activeRef = useRef(false);
  const transitionRef = useRef<FocusTransition>({ active: false, count: 0 });
  const surfaceRef = useRef<HTMLElement | null>(null);
  const latest = useRef(settings);
  latest.current = settings;

  const report = useCallback(
    (error: unknown) => {
      console.error(FOCUS_CHANGE_FAILED, error);
      const text = typeof error === "string" ? error : error instanceof Error ? error.message : JSON.stringify(error ?? "");
      const message = t(text.includes("Exit full screen") ? "focusMode.exitFullScreen" : "focusMode.failed");
      modeToast.show("session", { content: { type: "message", message }, tone: "error", durationMs: SESSION_TOAST_MS });
    },
    [t],
  );

  const reportRef = useRef(report);
  reportRef.current = report;

  const setFlag = (on: boolean) => {
    transitionRef.current.active = on;
    setTransitioning(on);
  };

  const fade = useCallback(
    async (visible: boolean, ms: number) => {
      const surface = surfaceRef.current;
      if (!surface || env.reducedMotion()) return;
      if (platform !== "windows") {
        const answer = invokeCommand("fade_workspace_window", { durationMs: ms, visible }).then(
          (reply) => reply === true,
          () => false,
        );
        const animated = await Promise.race([answer, env.delay(FADE_ANSWER_LIMIT_MS).then(() => false)]);
        if (animated) {
          await env.delay(ms);
          return;
        }
      }
      await env.animateOpacity(surface, visible ? 0 : 1, visible ? 1 : 0, ms, visible ? "ease-out" : "ease-in");
      surface.style.opacity = visible ? "1" : "0";
    },
    [env, platform],
  );

  const toggle = useCallback(async () => {
    if (transitionRef.current.active) return;
    setFlag(true);
    transitionRef.current.count += 1;
    setBusy(true);
    const entering = !activeRef.current;
    const { focusMode, rezadovi } = latest.current;
    const geometry: WindowGeometry = entering
      ? { width: focusMode.width, height: focusMode.height, positionX: focusMode.positionX, positionY: focusMode.positionY }
      : { width: rezadovi.workspaceWidth, height: rezadovi.workspaceHeight, positionX: rezadovi.workspacePositionX, positionY: rezadovi.workspacePositionY };
    try {
      await fade(false, FADE_OUT_MS);
      const left = await invokeCommand("set_workspace_focus_mode", { active: entering, geometry, blur: focusMode.blur });
      trackEvent("mode_toggled", { mode: "focus", enabled: entering });
      flushSync(() => {
        activeRef.current = entering;
        setActive(entering);
      });
      updateSettings((current) =>
        entering
          ? {
              ...current,
              rezadovi: {
                ...current.rezadovi,
                workspaceWidth: left.width,
                workspaceHeight: left.height,
                workspacePositionX: left.positionX,
                workspacePositionY: left.positionY,
              },
            }
          : { ...current, focusMode: { ...current.focusMode, ...left } },
      );
    } catch (error) {
      report(error);
    } finally {
      await env.nextFrame();
      await env.nextFrame();
      await fade(true, FADE_IN_MS);
      surfaceRef.current?.style.removeProperty("opacity");
      setBusy(false);
      setFlag(false);
    }
  }, [env, fade, report, updateSettings]);

  // At mount and after every reset of the settings: the window shown, the mode the system is in.
  useEffect(() => {
    let current = true;
    setFlag(true);
    invokeCommand("fade_workspace_window", { durationMs: 0, visible: true }).catch(() => {});
    invokeCommand("get_workspace_focus_mode")
      .then(
        (reply) => {
          if (!current) return;
          activeRef.current = reply === true;
          setActive(reply === true);
        },
        (error: unknown) => current && reportRef.current(error),
      )
      .finally(() => current && setFlag(false));
    return () => {
      current = false;
    };
  }, [resetRevision]);

  const latestToggle = useRef(toggle);
  latestToggle.current = toggle;
  useEffect(() => {
    const unlisten = listen("workspace-focus-toggle", () => void latestToggle.current());
    return () => void unlisten.then((stop) => stop()).catch(() => {});
  }, []);

  const { darkMode, blur } = settings.focusMode;
  useEffect(() => {
    setThemeOverride(active && darkMode ? "dark" : null);
  }, [active, darkMode]);
  useEffect(() => () => setThemeOverride(null), []);
  useEffect(() => {
    invokeCommand("set_workspace_focus_theme", { dark: darkMode }).catch(report);
  }, [darkMode, report]);
  useEffect(() => {
    if (active) invokeCommand("set_workspace_focus_appearance", { blur }).catch(report);
  }, [active, blur, report]);

  return { active, busy, transition: transitionRef, surfaceRef, toggle, transitioning };
}
