import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { defaultSettings, type SettingsDocument } from "../../clients/settingsDocument";
import {
  GEOMETRY_SAVE_DELAY_MS,
  POSITION_SAVE_FAILED,
  watchWindowGeometry,
  type GeometryHost,
  type WindowState,
  type WorkspaceWindowPort,
} from "./windowGeometry";

const NORMAL: WindowState = { fullscreen: false, maximized: false, visible: true, minimized: false, scaleFactor: 2, width: 2000, height: 1400, x: 200, y: 100 };

class FakeWindow implements WorkspaceWindowPort {
  readsGeometry = true;
  state: WindowState | Error = NORMAL;
  fullscreen = false;
  width = 1000;
  #moved = new Set<() => void>();
  #resized = new Set<() => void>();
  onMoved = (handler: () => void) => (this.#moved.add(handler), () => void this.#moved.delete(handler));
  onResized = (handler: () => void) => (this.#resized.add(handler), () => void this.#resized.delete(handler));
  isFullscreen = () => Promise.resolve(this.fullscreen);
  read = () => (this.state instanceof Error ? Promise.reject(this.state) : Promise.resolve(this.state));
  pageWidth = () => this.width;
  move = () => this.#moved.forEach((handler) => handler());
  resize = () => this.#resized.forEach((handler) => handler());
}

let port: FakeWindow;
let settings: SettingsDocument;
let focus: { active: boolean; transitioning: boolean; count: number };
let flags: { sessions: boolean; context: boolean };
let fullscreenShown: boolean[];
let stop: () => void;

beforeEach(() => {
  vi.useFakeTimers();
  port = new FakeWindow();
  settings = structuredClone(defaultSettings);
  focus = { active: false, transitioning: false, count: 0 };
  flags = { sessions: false, context: false };
  fullscreenShown = [];
  const host: GeometryHost = {
    port,
    timers: { setTimeout: (callback, ms) => setTimeout(callback, ms), clearTimeout: (handle) => clearTimeout(handle as number) },
    settings: () => settings,
    update: (change) => {
      settings = change(settings);
    },
    focusModeActive: () => focus.active,
    focusTransition: () => ({ active: focus.transitioning, count: focus.count }),
    autoClosed: () => flags,
    setAutoClosed: (next) => {
      flags = next;
    },
    setNativeFullscreen: (value) => fullscreenShown.push(value),
  };
  stop = watchWindowGeometry(host);
});

afterEach(() => stop());

const settle = () => vi.advanceTimersByTimeAsync(GEOMETRY_SAVE_DELAY_MS);

describe("the window's position", () => {
  it("is stored in points 240 ms after the last move, for the normal or the Focus Mode window", async () => {
    port.move();
    await vi.advanceTimersByTimeAsync(200);
    port.move();
    await vi.advanceTimersByTimeAsync(200);
    expect(settings.rezadovi.workspacePositionX).toBeNull();
    await vi.advanceTimersByTimeAsync(40);
    expect([settings.rezadovi.workspacePositionX, settings.rezadovi.workspacePositionY]).toEqual([100, 50]);

    focus.active = true;
    port.state = { ...NORMAL, x: 600, y: 40 };
    port.move();
    await settle();
    expect([settings.focusMode.positionX, settings.focusMode.positionY]).toEqual([300, 20]);
    expect(settings.rezadovi.workspacePositionX).toBe(100);
  });

  it.each([
    ["minimised", { minimized: true }],
    ["in full screen", { fullscreen: true }],
    ["maximised", { maximized: true }],
    ["hidden", { visible: false }],
    ["parked off screen", { x: -32000, y: -32000 }],
  ])("is not stored while the window is %s", async (_, change) => {
    port.state = { ...NORMAL, ...change };
    port.move();
    await settle();
    expect(settings).toEqual(defaultSettings);
  });

  it("ignores moves during a Focus Mode switch, and a move whose wait ends after a switch began", async () => {
    focus.transitioning = true;
    port.move();
    await settle();
    focus.transitioning = false;
    port.move();
    focus.count += 1;
    await settle();
    expect(settings).toEqual(defaultSettings);
  });

  it("logs a failed read", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    port.state = new Error("gone");
    port.move();
    await settle();
    expect(logged).toHaveBeenCalledWith(POSITION_SAVE_FAILED, port.state);
  });
});

describe("the window's size", () => {
  it("is stored in points within the limits, and the sidebars follow the new width", async () => {
    port.state = { ...NORMAL, width: 1900, height: 700 };
    port.resize();
    await settle();
    expect(settings.rezadovi).toMatchObject({ workspaceWidth: 950, workspaceHeight: 400, workspaceContextSidebarOpen: false, workspaceSidebarOpen: true });
    expect(flags).toEqual({ sessions: false, context: true });

    port.state = { ...NORMAL, width: 20000, height: 9000 };
    port.resize();
    await settle();
    expect(settings.rezadovi).toMatchObject({ workspaceWidth: 5740, workspaceHeight: 3000, workspaceContextSidebarOpen: true });
    expect(flags).toEqual({ sessions: false, context: false });
  });

  it("of a maximised window only marks it maximised; in Focus Mode it goes to the compact window's size", async () => {
    port.state = { ...NORMAL, maximized: true };
    port.resize();
    await settle();
    expect(settings.rezadovi).toMatchObject({ workspaceMaximized: true, workspaceWidth: 1168 });

    focus.active = true;
    port.state = { ...NORMAL, width: 600, height: 500 };
    port.resize();
    await settle();
    expect(settings.focusMode).toMatchObject({ width: 400, height: 300 });
    expect(settings.rezadovi).toMatchObject({ workspaceMaximized: true, workspaceWidth: 1168, workspaceContextSidebarOpen: true });
  });

  it("reads native full screen at the start and on every resize, and stores nothing in full screen", async () => {
    port.fullscreen = true;
    port.state = { ...NORMAL, fullscreen: true };
    port.resize();
    await settle();
    expect(fullscreenShown).toEqual([false, true]);
    expect(settings).toEqual(defaultSettings);
  });

  it("where the page cannot read its window, only the sidebars follow the page's width", async () => {
    port.state = null as unknown as WindowState;
    port.width = 700;
    port.resize();
    await settle();
    expect(settings.rezadovi).toMatchObject({ workspaceWidth: 1168, workspaceContextSidebarOpen: false, workspaceSidebarOpen: true });
  });
});
