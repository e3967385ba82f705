import { describe, expect, it } from "vitest";

import { acceleratorFromKeyEvent, acceleratorKeys, formatAccelerator, normalizeAccelerator, sameAccelerator, type KeyPress } from "./accelerators";

function press(code: string, key: string, held: string[] = []): KeyPress {
  return {
    code,
    key,
    altKey: held.includes("alt"),
    ctrlKey: held.includes("ctrl"),
    metaKey: held.includes("super"),
    shiftKey: held.includes("shift"),
  };
}

describe("reading a key press", () => {
  it.each([
    [press("KeyK", "K", ["ctrl", "shift"]), "CommandOrControl+Shift+K"],
    [press("KeyF", "ƒ", ["alt", "ctrl"]), "Alt+CommandOrControl+F"],
    [press("Digit1", "!", ["super", "shift"]), "Super+Shift+1"],
    [press("F5", "F5", ["ctrl"]), "CommandOrControl+F5"],
    [press("F12", "F12", ["alt"]), "Alt+F12"],
    [press("Space", " ", ["ctrl"]), "CommandOrControl+Space"],
    [press("ArrowUp", "ArrowUp", ["alt"]), "Alt+ArrowUp"],
    [press("Equal", "=", ["ctrl"]), "CommandOrControl+Equal"],
    [press("Minus", "-", ["ctrl"]), "CommandOrControl+Minus"],
    [press("Semicolon", "ö", ["ctrl"]), "CommandOrControl+Ö"],
    // Shift alone, a bare key, a modifier by itself and a key without a name are no shortcut.
    [press("KeyK", "K", ["shift"]), null],
    [press("KeyK", "k"), null],
    [press("ControlLeft", "Control", ["ctrl"]), null],
    [press("ShiftLeft", "Shift", ["ctrl", "shift"]), null],
    [press("MetaLeft", "Meta", ["super"]), null],
    [press("Enter", "Enter", ["ctrl"]), null],
    [press("Quote", "Dead", ["alt"]), null],
  ])("%o → %s", (event, expected) => {
    expect(acceleratorFromKeyEvent(event)).toBe(expected);
  });
});

describe("comparing accelerators", () => {
  it.each([
    ["Alt+CommandOrControl+F", "Control+Alt+F"],
    ["alt+cmdorctrl+f", "Control+Alt+F"],
    ["option+cmd+f", "Alt+Super+F"],
    ["Shift+Meta+Ctrl+Ctrl+KeyK", "Control+Shift+Super+K"],
    [" Hyper + Shift + Digit2 ", "Shift+Hyper+2"],
    ["Zeta+Alpha+Alt+x", "Alt+Alpha+Zeta+X"],
    ["CommandOrControl+-", "Control+MINUS"],
    ["Alt+Space", "Alt+SPACE"],
    ["", ""],
  ])("%s → %s", (text, normalized) => {
    expect(normalizeAccelerator(text)).toBe(normalized);
  });

  it("counts the Ctrl spellings as one key and Super as another, as the key grab does", () => {
    expect(sameAccelerator("Alt+CommandOrControl+F", "ctrl+option+f")).toBe(true);
    expect(sameAccelerator("CommandOrControl+Minus", "Control+-")).toBe(true);
    expect(sameAccelerator("Alt+CommandOrControl+F", "option+cmd+f")).toBe(false);
    expect(sameAccelerator(null, null)).toBe(false);
    expect(sameAccelerator("", "")).toBe(false);
  });
});

describe("showing an accelerator", () => {
  it.each([
    ["Alt+CommandOrControl+F", "Ctrl+Alt+F"],
    ["CommandOrControl+Shift+K", "Ctrl+Shift+K"],
    ["Shift+Super+Alt+Control+K", "Ctrl+Alt+Shift+Super+K"],
    ["Super+Space", "Super+Space"],
    ["Control+ArrowLeft", "Ctrl+←"],
    ["Alt+Minus", "Alt+−"],
    ["Alt+KeyQ", "Alt+Q"],
  ])("%s as %s", (accelerator, text) => {
    expect(formatAccelerator(accelerator, "Record shortcut", "Space")).toBe(text);
  });

  it("gives the launcher's key caps in the same order", () => {
    expect(acceleratorKeys("Alt+CommandOrControl+L", "Space")).toEqual(["Ctrl", "Alt", "L"]);
    expect(acceleratorKeys(null, "Space")).toEqual([]);
  });

  it("shows the empty text without a shortcut", () => {
    expect(formatAccelerator(null, "Record shortcut", "Space")).toBe("Record shortcut");
    expect(formatAccelerator("", "Record shortcut", "Space")).toBe("Record shortcut");
  });
});
