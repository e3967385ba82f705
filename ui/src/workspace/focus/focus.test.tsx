import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";

import { defaultSettings, type SettingsDocument } from "../../clients/settingsDocument";
import { modeToast } from "../../controls/modeToast";
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import { FocusModeControls } from "./FocusModeControls";
import { glowPhaseFor, StealthGlow } from "./StealthGlow";
import { FADE_ANSWER_LIMIT_MS, useFocusMode, type FocusEnv } from "./useFocusMode";
import { useStealth } from "./useStealth";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((done, fail) => ((resolve = done), (reject = fail)));
  return { promise, resolve, reject };
}

/** The page with instant frames and pauses; the 250 ms limit on the fade's answer never runs out. */
function testEnv(): FocusEnv & { animations: string[] } {
  const animations: string[] = [];
  return {
    animations,
    delay: (ms) => (ms === FADE_ANSWER_LIMIT_MS ? new Promise(() => {}) : Promise.resolve()),
    nextFrame: () => Promise.resolve(),
    reducedMotion: () => false,
    animateOpacity: async (_element, from, to, ms, easing) => void animations.push(`${from}→${to} ${ms} ${easing}`),
  };
}

function withSettings(change: (settings: SettingsDocument) => SettingsDocument = (s) => s) {
  const state = { settings: change(structuredClone(defaultSettings)) };
  const update = (apply: (current: SettingsDocument) => SettingsDocument) => {
    state.settings = apply(state.settings);
  };
  return { state, update };
}

function focusIpc(): FakeIpc {
  const ipc = installFakeIpc("main");
  ipc.reply("get_workspace_focus_mode", () => false);
  ipc.reply("set_workspace_focus_theme", () => null);
  ipc.reply("set_workspace_focus_appearance", () => null);
  return ipc;
}

describe("the Focus Mode controller", () => {
  it("runs one switch for two quick presses and keeps the frame left in the matching section", async () => {
    const ipc = focusIpc();
    ipc.reply("fade_workspace_window", () => true);
    const reply = deferred<unknown>();
    const geometries: unknown[] = [];
    ipc.reply("set_workspace_focus_mode", (call) => {
      geometries.push(call.args);
      return reply.promise as never;
    });
    const { state, update } = withSettings((s) => ({
      ...s,
      focusMode: { ...s.focusMode, width: 520, height: 400, positionX: 10, positionY: 20 },
      rezadovi: { ...s.rezadovi, workspaceWidth: 1000, workspaceHeight: 700, workspacePositionX: 5, workspacePositionY: 6 },
    }));
    const env = testEnv();
    const { result } = renderHook(() => useFocusMode("linux", state.settings, 0, update, env));
    result.current.surfaceRef.current = document.createElement("section");
    await waitFor(() => expect(result.current.transitioning).toBe(false));

    let first!: Promise<void>;
    act(() => {
      first = result.current.toggle();
      void result.current.toggle();
    });
    await waitFor(() => expect(geometries).toHaveLength(1));
    expect(result.current).toMatchObject({ busy: true, transitioning: true });
    expect(result.current.transition.current).toEqual({ active: true, count: 1 });
    await act(async () => {
      void result.current.toggle();
      reply.resolve({ width: 1200, height: 800, positionX: 40, positionY: 50 });
      await first;
    });
    expect(geometries).toEqual([{ active: true, geometry: { width: 520, height: 400, positionX: 10, positionY: 20 }, blur: false }]);
    expect(result.current).toMatchObject({ active: true, busy: false, transitioning: false });
    expect(state.settings.rezadovi).toMatchObject({ workspaceWidth: 1200, workspaceHeight: 800, workspacePositionX: 40, workspacePositionY: 50 });
    expect(ipc.calls.filter((c) => c.command === "fade_workspace_window").map((c) => c.args)).toEqual([
      { durationMs: 0, visible: true },
      { durationMs: 140, visible: false },
      { durationMs: 200, visible: true },
    ]);
    expect(env.animations).toEqual([]);

    ipc.reply("set_workspace_focus_mode", (call) => {
      geometries.push(call.args);
      return { width: 480, height: 360, positionX: 1, positionY: 2 } as never;
    });
    await act(() => result.current.toggle());
    expect(geometries[1]).toEqual({ active: false, geometry: { width: 1200, height: 800, positionX: 40, positionY: 50 }, blur: false });
    expect(state.settings.focusMode).toEqual({ ...defaultSettings.focusMode, width: 480, height: 360, positionX: 1, positionY: 2 });
    expect(result.current.active).toBe(false);
  });

  it.each([
    ["the system cannot fade the window", "linux", false],
    ["the fade fails", "linux", "no window"],
    ["Windows", "windows", true],
  ])("fades the page's surface when %s", async (_, platform, fade) => {
    const ipc = focusIpc();
    ipc.reply("fade_workspace_window", () => (typeof fade === "string" ? Promise.reject(fade) : (fade as never)));
    ipc.reply("set_workspace_focus_mode", () => ({ width: 1, height: 1, positionX: null, positionY: null }) as never);
    const { state, update } = withSettings();
    const env = testEnv();
    const { result } = renderHook(() => useFocusMode(platform, state.settings, 0, update, env));
    const surface = document.createElement("section");
    result.current.surfaceRef.current = surface;
    await waitFor(() => expect(result.current.transitioning).toBe(false));
    await act(() => result.current.toggle());
    expect(env.animations).toEqual(["1→0 140 ease-in", "0→1 200 ease-out"]);
    expect(surface.style.opacity).toBe("");
    const faded = ipc.calls.filter((c) => c.command === "fade_workspace_window" && c.args.durationMs !== 0);
    expect(faded).toHaveLength(platform === "windows" ? 0 : 2);
  });

  it.each([
    ["Exit full screen first", "Exit full screen before changing Focus Mode"],
    ["window gone", "Could not change Focus Mode. Please try again"],
  ])("shows a failed switch (%s) and stays as it was", async (failure, text) => {
    const ipc = focusIpc();
    ipc.reply("set_workspace_focus_mode", () => Promise.reject(failure));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { state, update } = withSettings();
    const { result } = renderHook(() => useFocusMode("linux", state.settings, 0, update, testEnv()));
    await waitFor(() => expect(result.current.transitioning).toBe(false));
    await act(() => result.current.toggle());
    expect(error).toHaveBeenCalledWith("Could not change Focus Mode", failure);
    expect(modeToast.getSnapshot()).toMatchObject({ kind: "session", tone: "error", content: { type: "message", message: text } });
    expect(result.current).toMatchObject({ active: false, busy: false });
    expect(state.settings).toEqual(defaultSettings);
    act(() => modeToast.hide("session"));
  });

  it("takes the system's mode at mount and after a reset, and sends theme and blur", async () => {
    const ipc = focusIpc();
    let systemActive = true;
    ipc.reply("get_workspace_focus_mode", () => systemActive as never);
    ipc.reply("fade_workspace_window", () => true);
    const { state, update } = withSettings();
    const { result, rerender } = renderHook(({ reset, blur }) => useFocusMode("linux", { ...state.settings, focusMode: { ...state.settings.focusMode, blur } }, reset, update, testEnv()), {
      initialProps: { reset: 0, blur: false },
    });
    await waitFor(() => expect(result.current.active).toBe(true));
    expect(document.documentElement.getAttribute("data-theme") ?? "dark").toBe("dark");
    rerender({ reset: 0, blur: true });
    systemActive = false;
    rerender({ reset: 1, blur: true });
    await waitFor(() => expect(result.current.active).toBe(false));
    const sent = ipc.calls.filter((c) => c.command.startsWith("set_workspace_focus_")).map((c) => [c.command, c.args]);
    expect(sent).toEqual([
      ["set_workspace_focus_theme", { dark: true }],
      ["set_workspace_focus_appearance", { blur: false }],
      ["set_workspace_focus_appearance", { blur: true }],
    ]);
  });

  it("switches on the menu bar's request", async () => {
    const ipc = focusIpc();
    ipc.reply("fade_workspace_window", () => true);
    ipc.reply("set_workspace_focus_mode", () => ({ width: 1, height: 1, positionX: null, positionY: null }) as never);
    const { state, update } = withSettings();
    const { result } = renderHook(() => useFocusMode("linux", state.settings, 0, update, testEnv()));
    await waitFor(() => expect(result.current.transitioning).toBe(false));
    await act(async () => ipc.send("workspace-focus-toggle", null));
    await waitFor(() => expect(result.current.active).toBe(true));
  });
});

const surfaceElement = () => document.createElement("section");

function Controls({
  initial,
  active = false,
  onSettings,
  surface = surfaceElement(),
}: {
  initial: SettingsDocument;
  active?: boolean;
  onSettings: (s: SettingsDocument) => void;
  surface?: HTMLElement;
}) {
  const [settings, setSettings] = useState(initial);
  const update = (change: (current: SettingsDocument) => SettingsDocument) =>
    setSettings((current) => {
      const next = change(current);
      onSettings(next);
      return next;
    });
  const stealth = useStealth(settings, update);
  const [surfaceRef] = useState(() => ({ current: surface }));
  return (
    <>
      <FocusModeControls
        focus={{ active, busy: false, toggle: async () => {}, surfaceRef }}
        stealth={stealth}
        settings={settings}
        updateSettings={update}
        blurOffered
      />
      {stealth.dialog}
    </>
  );
}

describe("the Focus Mode controls", () => {
  it("shows the toggle with its shortcut and the settings only in Focus Mode", () => {
    installFakeIpc("main");
    const view = render(<Controls initial={defaultSettings} onSettings={() => {}} />);
    const toggle = screen.getByRole("button", { name: "Enter Focus Mode" });
    expect(toggle.getAttribute("aria-pressed")).toBe("false");
    expect(screen.queryByRole("button", { name: "Focus Mode settings" })).toBeNull();
    view.unmount();
    render(<Controls initial={defaultSettings} active onSettings={() => {}} />);
    expect(screen.getByRole("button", { name: "Exit Focus Mode" }).getAttribute("aria-pressed")).toBe("true");
    const names = [...document.querySelectorAll(".workspace-focus-controls > button")].map((b) => b.getAttribute("aria-label"));
    expect(names).toEqual(["Activate Stealth", "Focus Mode settings", "Exit Focus Mode"]);
  });

  it("previews the transparency while dragging and saves it on release", async () => {
    installFakeIpc("main");
    const saved: SettingsDocument[] = [];
    const surface = surfaceElement();
    const preview = () => surface.style.getPropertyValue("--focus-preview-opacity");
    render(<Controls initial={defaultSettings} active onSettings={(s) => saved.push(s)} surface={surface} />);
    fireEvent.click(screen.getByRole("button", { name: "Focus Mode settings" }));
    await screen.findByText("Transparency");
    screen.getByText("30%");
    const control = document.querySelector(".focus-mode-slider-control") as HTMLElement;
    const rect = { left: 0, top: 0, right: 90, bottom: 10, width: 90, height: 10, x: 0, y: 0, toJSON: () => ({}) };
    control.getBoundingClientRect = () => rect as DOMRect;
    control.querySelector<HTMLElement>(".focus-mode-slider-track")!.getBoundingClientRect = () => rect as DOMRect;
    control.setPointerCapture = () => {};
    control.hasPointerCapture = () => false;
    control.releasePointerCapture = () => {};
    const pointer = (type: string, target: EventTarget, clientX: number, buttons: number) =>
      act(() => void target.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: 1, button: 0, buttons, clientX, clientY: 5 })));
    pointer("pointerdown", control, 60, 1);
    expect(preview()).toBe("0.4");
    pointer("pointermove", document, 66, 1);
    pointer("pointermove", document, 71, 1);
    screen.getByText("70%");
    expect(preview()).toBe(String(1 - 70 / 100));
    expect(saved).toHaveLength(0);
    pointer("pointerup", document, 71, 0);
    await waitFor(() => expect(saved).toHaveLength(1));
    expect(saved[0].focusMode.transparency).toBe(70);
    expect(preview()).toBe("");
  });
  it("resets the look to its defaults, keeps the frame and unpins a pinned window", async () => {
    const ipc = installFakeIpc("main");
    ipc.reply("toggle_workspace_pin", () => false as never);
    const saved: SettingsDocument[] = [];
    const initial = {
      ...defaultSettings,
      focusMode: { ...defaultSettings.focusMode, transparency: 60, blur: true, darkMode: false, width: 500 },
      rezadovi: { ...defaultSettings.rezadovi, workspacePinned: true },
    };
    render(<Controls initial={initial} active onSettings={(s) => saved.push(s)} />);
    fireEvent.click(screen.getByRole("button", { name: "Focus Mode settings" }));
    screen.getByText("60%");
    fireEvent.click(await screen.findByRole("button", { name: "Reset settings" }));
    expect(saved.at(-1)?.focusMode).toEqual({ ...initial.focusMode, transparency: 30, blur: false, darkMode: true });
    await waitFor(() => expect(ipc.commands().filter((name) => !name.startsWith("plugin:"))).toEqual(["toggle_workspace_pin"]));
    screen.getByText("30%");
    act(() => modeToast.hide("unpin"));
  });
});

describe("Stealth in the workspace", () => {
  it("turns on at once and off only after the confirmation, also when the menu bar asks", async () => {
    const ipc = installFakeIpc("main");
    const saved: boolean[] = [];
    render(<Controls initial={defaultSettings} onSettings={(s) => saved.push(s.application.stealthMode)} />);
    fireEvent.click(screen.getByRole("button", { name: "Activate Stealth" }));
    expect(saved).toEqual([true]);
    expect(modeToast.getSnapshot()?.kind).toBe("stealth");
    const on = screen.getByRole("button", { name: "Deactivate Stealth" });
    expect([on.className, on.getAttribute("aria-pressed")]).toEqual(["workspace-stealth-toggle is-active", "true"]);

    fireEvent.click(on);
    fireEvent.click(await screen.findByRole("button", { name: "Keep Stealth" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(saved).toEqual([true]);

    await act(async () => ipc.send("workspace-stealth-disable-request", null));
    fireEvent.click(await screen.findByRole("button", { name: "Turn Off" }));
    await waitFor(() => expect(saved).toEqual([true, false]));
    expect(modeToast.getSnapshot()?.kind).toBe("unstealth");
    act(() => modeToast.hide("unstealth"));
  });
});

describe("the Stealth glow", () => {
  it.each([
    ["hidden", true, "enter"],
    ["exit", true, "enter"],
    ["enter", true, "enter"],
    ["idle", true, "idle"],
    ["enter", false, "exit"],
    ["idle", false, "exit"],
    ["hidden", false, "hidden"],
  ] as const)("from %s with Stealth %s goes to %s", (phase, stealth, next) => {
    expect(glowPhaseFor(phase, stealth)).toBe(next);
  });

  it("mounts idle when Stealth is on, and leaves after its exit animation", () => {
    const view = render(<StealthGlow stealth />);
    const glow = () => document.querySelector(".stealth-glow.stealth-glow-free");
    expect(glow()?.getAttribute("data-phase")).toBe("idle");
    view.rerender(<StealthGlow stealth={false} />);
    expect(glow()?.getAttribute("data-phase")).toBe("exit");
    fireEvent.animationEnd(glow()!);
    expect(glow()).toBeNull();
    view.rerender(<StealthGlow stealth />);
    expect(glow()?.getAttribute("data-phase")).toBe("enter");
    fireEvent.animationEnd(glow()!);
    expect(glow()?.getAttribute("data-phase")).toBe("idle");
  });
});
