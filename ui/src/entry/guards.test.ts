import { describe, expect, it, vi } from "vitest";

import { installPageGuards, isBrowserShortcut, isCloseShortcut } from "./guards";

type Keys = Partial<Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey" | "repeat">>;

function press(keys: Keys): KeyboardEvent {
  return new KeyboardEvent("keydown", { code: "", ...keys, bubbles: true, cancelable: true });
}

describe("browser shortcuts", () => {
  it("blocks the browser's own keys and lets the rest through", () => {
    const cases: [Keys, boolean, boolean][] = [
      // keys, Mac, blocked
      [{ key: "F5" }, false, true],
      [{ key: "F12" }, false, true],
      [{ key: "BrowserBack" }, false, true],
      [{ key: "r", ctrlKey: true }, false, true],
      [{ key: "R", metaKey: true }, false, true],
      [{ key: "p", ctrlKey: true }, false, true],
      [{ key: "+", ctrlKey: true, shiftKey: true }, false, true],
      [{ key: "ü", code: "Minus", ctrlKey: true }, false, true],
      [{ key: "0", code: "Numpad0", ctrlKey: true }, false, true],
      [{ key: "f", metaKey: true }, true, true],
      [{ key: "f", metaKey: true }, false, false],
      [{ key: "f", ctrlKey: true, altKey: true }, false, false],
      [{ key: "i", ctrlKey: true, altKey: true }, false, true],
      [{ key: "I", ctrlKey: true, shiftKey: true }, false, true],
      [{ key: "ArrowLeft", altKey: true }, false, true],
      [{ key: "ArrowLeft", altKey: true }, true, false],
      [{ key: "ArrowLeft", altKey: true, shiftKey: true }, false, false],
      [{ key: "c", ctrlKey: true }, false, false],
      [{ key: "Enter" }, false, false],
    ];
    for (const [keys, mac, blocked] of cases) {
      expect(isBrowserShortcut(press(keys), mac), `${JSON.stringify(keys)} mac=${mac}`).toBe(blocked);
    }
  });

  it("closes on the primary modifier with W alone", () => {
    const cases: [Keys, boolean, boolean][] = [
      [{ key: "w", ctrlKey: true }, false, true],
      [{ key: "w", metaKey: true }, true, true],
      [{ key: "w", metaKey: true }, false, false],
      [{ key: "w", ctrlKey: true, altKey: true }, false, false],
      [{ key: "W", ctrlKey: true, shiftKey: true }, false, false],
      [{ key: "w", ctrlKey: true, repeat: true }, false, false],
      [{ key: "w", metaKey: true, ctrlKey: true }, true, false],
    ];
    for (const [keys, mac, closes] of cases) {
      expect(isCloseShortcut(press(keys), mac), `${JSON.stringify(keys)} mac=${mac}`).toBe(closes);
    }
  });
});

describe("the installed guards", () => {
  it("close the window on Ctrl+W, prevent the browser's defaults, and leave the key to the views", async () => {
    const target = new EventTarget() as Window;
    const close = vi.fn(() => Promise.reject("window destroyed"));
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    installPageGuards(target, false, close);
    const seen: string[] = [];
    target.addEventListener("keydown", (event) => seen.push((event as KeyboardEvent).key));

    const reload = press({ key: "r", ctrlKey: true });
    target.dispatchEvent(reload);
    expect(reload.defaultPrevented).toBe(true);
    expect(close).not.toHaveBeenCalled();

    const closing = press({ key: "w", ctrlKey: true });
    target.dispatchEvent(closing);
    expect(closing.defaultPrevented).toBe(true);
    expect(close).toHaveBeenCalledOnce();
    await vi.waitFor(() => expect(logged).toHaveBeenCalledWith("Could not close window", "window destroyed"));

    const typing = press({ key: "a" });
    target.dispatchEvent(typing);
    expect(typing.defaultPrevented).toBe(false);
    expect(seen).toEqual(["r", "w", "a"]);

    for (const type of ["contextmenu", "dragover", "drop"]) {
      const event = new Event(type, { cancelable: true });
      target.dispatchEvent(event);
      expect(event.defaultPrevented, type).toBe(true);
    }
  });
});
