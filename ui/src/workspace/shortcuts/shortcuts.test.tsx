import { act, render, renderHook, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { defaultSettings } from "../../clients/settingsDocument";
import { ModeToastController } from "../../controls/modeToast";
import { ModeToastHost } from "../../controls/ModeToastHost";
import type { RegistrationFailure } from "../../settings/ShortcutsTab";
import { installFakeIpc } from "../../testing/fakeIpc";
import { workspaceTakesEscape, useWorkspaceEscape, type EscapeTargets } from "./escapeKey";
import { useShortcutFailureNotice } from "./shortcutNotice";
import { registerShortcuts, UNREGISTER_FAILED, useGlobalShortcuts, type ShortcutMap, type ShortcutRegistry } from "./useGlobalShortcuts";

const NONE: ShortcutMap = { toggleFocusMode: null, toggleWindow: null, pinKestro: null, autopilotCapture: null, autopilotScreenCapture: null, voiceAssistant: null };

/** The add-on with the desktop's own grabs: registering one of `taken` fails as the X server refuses it. */
function fakeRegistry(taken: string[] = [], failing: string[] = []) {
  const presses = new Map<string, () => void>();
  const registry: ShortcutRegistry & { presses: typeof presses; log: string[] } = {
    presses,
    log: [],
    unregisterAll: vi.fn(async () => {
      registry.log.push("unregister_all");
      presses.clear();
    }),
    register: vi.fn(async (accelerator: string, onPress: () => void) => {
      registry.log.push(accelerator);
      if (taken.includes(accelerator)) throw `HotKey already registered: ${accelerator}`;
      if (failing.includes(accelerator)) throw "no key for this name";
      presses.set(accelerator, onPress);
    }),
  };
  return registry;
}

describe("registering the shortcuts", () => {
  it("registers by action name, reporting a repeated combination, a desktop grab and any other refusal", async () => {
    const registry = fakeRegistry(["Alt+CommandOrControl+C"], ["Alt+CommandOrControl+Q"]);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const pressed: string[] = [];
    const failures = await registerShortcuts(
      registry,
      { ...NONE, toggleWindow: "ctrl+alt+f", toggleFocusMode: "Alt+CommandOrControl+F", autopilotScreenCapture: "Alt+CommandOrControl+C", voiceAssistant: "Alt+CommandOrControl+Q", pinKestro: " " },
      (action) => pressed.push(action),
      () => true,
    );
    expect(registry.log).toEqual(["unregister_all", "Alt+CommandOrControl+C", "Alt+CommandOrControl+F", "Alt+CommandOrControl+Q"]);
    expect(failures).toEqual([
      { action: "autopilotScreenCapture", shortcut: "Alt+CommandOrControl+C", reason: "conflict" },
      { action: "toggleWindow", shortcut: "ctrl+alt+f", reason: "conflict" },
      { action: "voiceAssistant", shortcut: "Alt+CommandOrControl+Q", reason: "unavailable" },
    ]);
    expect(warn.mock.calls.map((call) => call[0])).toEqual([
      "Global shortcut Alt+CommandOrControl+C is already in use",
      "Global shortcut ctrl+alt+f is already assigned to another action",
    ]);
    expect(error).toHaveBeenCalledWith("Could not register global shortcut Alt+CommandOrControl+Q", "no key for this name");
    registry.presses.get("Alt+CommandOrControl+F")?.();
    expect(pressed).toEqual(["toggleFocusMode"]);
  });

  it("reports every shortcut unavailable when the old ones cannot be removed, and nothing for a stale map", async () => {
    const registry = fakeRegistry();
    registry.unregisterAll = () => Promise.reject("gone");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const map = { ...NONE, pinKestro: "Alt+CommandOrControl+P" };
    expect(await registerShortcuts(registry, map, () => {}, () => true)).toEqual([{ action: "pinKestro", shortcut: "Alt+CommandOrControl+P", reason: "unavailable" }]);
    expect(error).toHaveBeenCalledWith(UNREGISTER_FAILED, "gone");
    expect(registry.register).not.toHaveBeenCalled();
    expect(await registerShortcuts(fakeRegistry(), map, () => {}, () => false)).toBeNull();
  });

  it("publishes each pass and the latest report on request, and calls the newest handler", async () => {
    const ipc = installFakeIpc("main");
    const registry = fakeRegistry(["Alt+CommandOrControl+W"]);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const first = vi.fn();
    const second = vi.fn();
    const { result, rerender, unmount } = renderHook(({ handler }) => useGlobalShortcuts(defaultSettings.shortcuts, { pinKestro: handler }, registry), {
      initialProps: { handler: first },
    });
    const report = [{ action: "toggleWindow", shortcut: "Alt+CommandOrControl+W", reason: "conflict" }];
    await waitFor(() => expect(result.current).toEqual(report));
    expect(ipc.emitted).toEqual([{ event: "shortcut-registration-status", payload: report, target: null }]);
    rerender({ handler: second });
    registry.presses.get("Alt+CommandOrControl+P")?.();
    expect([first.mock.calls.length, second.mock.calls.length]).toEqual([0, 1]);
    // The map compares by value: a new object with the same entries registers nothing again.
    await act(async () => ipc.send("shortcut-registration-status-requested", null));
    await waitFor(() => expect(ipc.emitted).toHaveLength(2));
    expect(ipc.emitted[1].payload).toEqual(report);
    unmount();
    await waitFor(() => expect(registry.log.at(-1)).toBe("unregister_all"));
    expect(registry.log.filter((entry) => entry === "unregister_all")).toHaveLength(2);
  });

  it("drops a pass overtaken by a newer map and publishes only the newer one", async () => {
    const ipc = installFakeIpc("main");
    let release!: () => void;
    const registry = fakeRegistry();
    const slow = new Promise<void>((resolve) => (release = resolve));
    const plain = registry.register;
    registry.register = vi.fn(async (accelerator, onPress) => {
      if (accelerator === "Alt+F1") await slow;
      return plain(accelerator, onPress);
    });
    const { rerender } = renderHook(({ map }) => useGlobalShortcuts(map, {}, registry), { initialProps: { map: { ...NONE, pinKestro: "Alt+F1" } } });
    await waitFor(() => expect(registry.register).toHaveBeenCalledWith("Alt+F1", expect.any(Function)));
    rerender({ map: { ...NONE, pinKestro: "Alt+F2" } });
    release();
    await waitFor(() => expect(ipc.emitted).toHaveLength(1));
    expect(registry.log).toEqual(["unregister_all", "Alt+F1", "unregister_all", "unregister_all", "Alt+F2"]);
  });
});

describe("the shortcut notice", () => {
  function Notice({ failures, controller, open }: { failures: RegistrationFailure[]; controller: ModeToastController; open: () => void }) {
    useShortcutFailureNotice(failures, open, controller);
    return <ModeToastHost controller={controller} />;
  }

  it("names the failed shortcuts once, opens Settings from its action and goes when all registered", () => {
    const controller = new ModeToastController();
    const open = vi.fn();
    const failures: RegistrationFailure[] = [
      { action: "toggleWindow", shortcut: "Alt+CommandOrControl+W", reason: "conflict" },
      { action: "pinKestro", shortcut: "CommandOrControl+Space", reason: "unavailable" },
    ];
    const view = render(<Notice failures={failures} controller={controller} open={open} />);
    expect(screen.getByRole("alert").textContent).toContain("Shortcuts unavailable: Ctrl+Alt+W, Ctrl+Space. Choose other combinations in Settings.");
    expect(controller.getSnapshot()).toMatchObject({ kind: "shortcuts", tone: "error", durationMs: 10_000 });
    act(() => screen.getByRole("button", { name: "Kestro Settings" }).click());
    expect(open).toHaveBeenCalledOnce();
    // The same list again is not shown again.
    view.rerender(<Notice failures={[...failures]} controller={controller} open={open} />);
    act(() => controller.hide("shortcuts"));
    expect(controller.getSnapshot()?.exiting ?? true).toBe(true);
    view.rerender(<Notice failures={[failures[0]]} controller={controller} open={open} />);
    expect(controller.getSnapshot()?.kind).toBe("shortcuts");
    view.rerender(<Notice failures={[]} controller={controller} open={open} />);
    expect(controller.getSnapshot()?.exiting).toBe(true);
  });

  it("does not push another toast aside", () => {
    const controller = new ModeToastController();
    controller.show("pin");
    render(<Notice failures={[{ action: "pinKestro", shortcut: "Alt+P", reason: "conflict" }]} controller={controller} open={() => {}} />);
    expect(controller.getSnapshot()?.kind).toBe("pin");
  });
});

describe("Escape in the workspace", () => {
  function Escapes(targets: EscapeTargets) {
    useWorkspaceEscape(targets);
    return (
      <>
        <input aria-label="Field" />
        <div id="layer" />
      </>
    );
  }

  function pressEscape(target: EventTarget = document.body) {
    const event = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    target.dispatchEvent(event);
    return event;
  }

  it.each([
    ["a running capture is cancelled before Listen is stopped", { captureRunning: true, listenEngaged: true }, "capture"],
    ["Listen is stopped when no capture runs", { captureRunning: false, listenEngaged: true }, "listen"],
    ["nothing runs: the key passes on", { captureRunning: false, listenEngaged: false }, null],
    ["a multi-selection takes the key first", { captureRunning: true, listenEngaged: true, selection: true }, null],
  ])("%s", (_, state, acted) => {
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    const cancelCapture = vi.fn();
    const stopListen = vi.fn();
    render(<Escapes {...state} cancelCapture={cancelCapture} stopListen={stopListen} hasMultiSelection={() => "selection" in state} />);
    const event = pressEscape();
    expect(event.defaultPrevented).toBe(acted !== null);
    expect([cancelCapture.mock.calls.length, stopListen.mock.calls.length]).toEqual([acted === "capture" ? 1 : 0, acted === "listen" ? 1 : 0]);
  });

  it("leaves the key to an open dialog, a composition, an earlier handler and an unfocused window", () => {
    const focus = vi.spyOn(document, "hasFocus").mockReturnValue(true);
    const stopListen = vi.fn();
    render(<Escapes captureRunning={false} listenEngaged stopListen={stopListen} />);
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "alertdialog");
    document.body.append(dialog);
    pressEscape(dialog);
    pressEscape();
    dialog.remove();
    const composing = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, isComposing: true });
    document.body.dispatchEvent(composing);
    const handled = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    handled.preventDefault();
    document.body.dispatchEvent(handled);
    focus.mockReturnValue(false);
    pressEscape();
    expect(stopListen).not.toHaveBeenCalled();
  });

  it("acts on Escape from a field even with a multi-selection", () => {
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    const field = document.createElement("textarea");
    document.body.append(field);
    const event = new KeyboardEvent("keydown", { key: "Escape", bubbles: true });
    Object.defineProperty(event, "target", { value: field });
    expect(workspaceTakesEscape(event, true)).toBe(true);
    expect(workspaceTakesEscape(new KeyboardEvent("keydown", { key: "Escape" }), true)).toBe(false);
    field.remove();
  });
});
