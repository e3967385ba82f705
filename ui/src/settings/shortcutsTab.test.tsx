import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";

import { defaultSettings, type SettingsDocument } from "../clients/settingsDocument";
import { en, type Bundle } from "../locales/en";
import { installFakeIpc } from "../testing/fakeIpc";
import { ShortcutsTab, STATUS_READ_FAILED, type RegistrationFailure } from "./ShortcutsTab";

function Tab({ initial, saves }: { initial: SettingsDocument["shortcuts"]; saves: SettingsDocument["shortcuts"][] }) {
  const [settings, setSettings] = useState<SettingsDocument>({ ...defaultSettings, shortcuts: initial });
  return (
    <ShortcutsTab
      settings={settings}
      updateSettings={(change) =>
        setSettings((current) => {
          const next = change(current);
          saves.push(next.shortcuts);
          return next;
        })
      }
    />
  );
}

async function renderTab(initial: Partial<SettingsDocument["shortcuts"]> = {}) {
  const ipc = installFakeIpc("settings");
  const saves: SettingsDocument["shortcuts"][] = [];
  render(<Tab initial={{ ...defaultSettings.shortcuts, ...initial }} saves={saves} />);
  await waitFor(() => expect(ipc.emitted.map((e) => e.event)).toContain("shortcut-registration-status-requested"));
  return { ipc, saves };
}

const recorder = (label: string) => screen.getByRole("button", { name: `Set shortcut for ${label}` });
const key = (init: KeyboardEventInit) => fireEvent.keyDown(document.activeElement ?? window, init);

// Each language names an action the same in the Shortcuts tab as on the launcher that shows its keys.
describe("the names of the actions", () => {
  const bundles = import.meta.glob<{ default: Bundle }>("../locales/*.ts", { eager: true });
  const languages = Object.entries(bundles).map(([path, module]) => [path.replace(/^.*\/(\w+)\.ts$/, "$1"), module.default ?? en] as const);
  it.each(languages)("%s: one name per action", (_, bundle) => {
    const texts = bundle as typeof en;
    const { actions } = texts.settings.shortcuts;
    const { launcher } = texts.sessions;
    expect([actions.voiceAssistant, actions.autopilotScreenCapture, actions.autopilotCapture]).toEqual([launcher.listen, launcher.screen, launcher.select]);
    expect(texts.settings.shortcuts.description).not.toMatch(/prompt|suggeritore|プロンプター|프롬프터|提词器/i);
  });
});

describe("the Shortcuts tab", () => {
  it("records Ctrl+Shift+K, shown as text, and ignores Shift+K meanwhile", async () => {
    const { saves } = await renderTab();
    fireEvent.click(recorder("Pin Kestro"));
    screen.getByRole("button", { name: "Recording shortcut for Pin Kestro" });
    key({ key: "K", code: "KeyK", shiftKey: true });
    expect(screen.getByRole("button", { name: "Recording shortcut for Pin Kestro" }).textContent).toBe("Press keys…");
    key({ key: "K", code: "KeyK", shiftKey: true, ctrlKey: true });
    expect(saves.at(-1)?.pinKestro).toBe("CommandOrControl+Shift+K");
    expect(recorder("Pin Kestro").textContent).toBe("Ctrl+Shift+K");
  });

  it("clears another action holding the same combination in the same save", async () => {
    const { saves } = await renderTab({ toggleWindow: "ctrl+alt+f" });
    fireEvent.click(recorder("Toggle Focus Mode"));
    key({ key: "g", code: "KeyG", altKey: true, ctrlKey: true });
    fireEvent.click(recorder("Toggle Kestro Window"));
    key({ key: "f", code: "KeyF", altKey: true, ctrlKey: true });
    expect(saves).toHaveLength(2);
    expect(saves[1]).toMatchObject({ toggleFocusMode: "Alt+CommandOrControl+G", toggleWindow: "Alt+CommandOrControl+F" });
    fireEvent.click(recorder("Pin Kestro"));
    key({ key: "f", code: "KeyF", altKey: true, ctrlKey: true });
    expect(saves[2]).toMatchObject({ toggleWindow: null, pinKestro: "Alt+CommandOrControl+F" });
  });

  it.each([
    ["Escape leaves the shortcut", { key: "Escape", code: "Escape" }, "Alt+CommandOrControl+L", 0],
    ["Delete clears it", { key: "Delete", code: "Delete" }, null, 1],
    ["Backspace clears it", { key: "Backspace", code: "Backspace" }, null, 1],
  ])("while recording, %s", async (_, init, value, saveCount) => {
    const { saves } = await renderTab();
    fireEvent.click(recorder("Listen for Questions"));
    const event = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true });
    const reached = vi.fn();
    document.addEventListener("keydown", reached);
    act(() => void document.activeElement?.dispatchEvent(event));
    document.removeEventListener("keydown", reached);
    expect(reached).not.toHaveBeenCalled();
    expect(event.defaultPrevented).toBe(true);
    expect(saves).toHaveLength(saveCount);
    if (saveCount) expect(saves[0].voiceAssistant).toBe(value);
    screen.getByRole("button", { name: "Set shortcut for Listen for Questions" });
  });

  it("lets Tab leave a recorder without recording, and a press elsewhere stop it", async () => {
    const { saves } = await renderTab();
    fireEvent.click(recorder("Capture Entire Screen"));
    const tab = new KeyboardEvent("keydown", { key: "Tab", code: "Tab", bubbles: true, cancelable: true });
    act(() => void document.activeElement?.dispatchEvent(tab));
    expect(tab.defaultPrevented).toBe(false);
    screen.getByRole("button", { name: "Set shortcut for Capture Entire Screen" });
    fireEvent.click(recorder("Capture Entire Screen"));
    fireEvent.pointerDown(document.body);
    screen.getByRole("button", { name: "Set shortcut for Capture Entire Screen" });
    expect(saves).toHaveLength(0);
  });

  it("clears with the X button, which is disabled without a shortcut", async () => {
    const { saves } = await renderTab({ autopilotCapture: null });
    expect(screen.getByRole("button", { name: "Clear shortcut for Select Screen Area" })).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("button", { name: "Clear shortcut for Pin Kestro" }));
    expect(saves[0].pinKestro).toBeNull();
    expect(recorder("Pin Kestro").textContent).toBe("Record shortcut");
  });

  it("shows the workspace's report for the rows' current values only", async () => {
    const { ipc } = await renderTab();
    const report: RegistrationFailure[] = [
      { action: "toggleWindow", shortcut: "Alt+CommandOrControl+W", reason: "conflict" },
      { action: "pinKestro", shortcut: "Alt+CommandOrControl+P", reason: "unavailable" },
      { action: "voiceAssistant", shortcut: "Alt+CommandOrControl+X", reason: "conflict" },
    ];
    act(() => ipc.send("shortcut-registration-status", report));
    expect(screen.getAllByRole("alert").map((alert) => alert.textContent)).toEqual([
      "Already in use. Choose another shortcut.",
      "Could not activate this shortcut. Try another combination.",
    ]);
    fireEvent.click(recorder("Toggle Kestro Window"));
    key({ key: "y", code: "KeyY", altKey: true });
    expect(screen.getAllByRole("alert")).toHaveLength(1);
  });

  it("shows the stored accelerators with Ctrl first, as the desktop writes them", async () => {
    await renderTab();
    expect(recorder("Toggle Focus Mode").textContent).toBe("Ctrl+Alt+F");
    expect(recorder("Select Screen Area").textContent).toBe("Ctrl+Alt+S");
  });

  it("names Ctrl, Alt and Super in its note", async () => {
    await renderTab();
    screen.getByText(
      "Shortcuts work while other apps are in front. Each shortcut needs Ctrl, Alt, or Super; press Esc to cancel recording, or Delete to clear it.",
    );
  });

  it("logs a report it cannot ask for and shows no errors", async () => {
    // No program behind the page: neither the listener nor the request gets through.
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<Tab initial={defaultSettings.shortcuts} saves={[]} />);
    await waitFor(() => expect(error).toHaveBeenCalledWith(STATUS_READ_FAILED, expect.anything()));
    expect(screen.queryAllByRole("alert")).toHaveLength(0);
  });
});
