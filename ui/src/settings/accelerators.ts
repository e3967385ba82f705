// Accelerators as the Settings view and the workspace use them: a key press read as an accelerator,
// the comparison form of one, and its text for the user. On this desktop "CommandOrControl" is the
// Ctrl key and the Super key is the second modifier, as in the program's key grabs; two texts
// compare equal exactly when the program would grab the same combination for both.

/** The parts of a key press that an accelerator is read from. */
export interface KeyPress {
  key: string;
  code: string;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

const MODIFIER_KEYS = new Set(["Alt", "AltGraph", "Control", "Meta", "OS", "Super", "Shift"]);
const NAMED_CODES = new Set(["Equal", "Minus", "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp", "Space"]);

/** The accelerator a key press stands for, or null when the press is no usable shortcut: a
 * modifier alone, no Alt, Ctrl or Super held (Shift alone is not enough), or a key without a name. */
export function acceleratorFromKeyEvent(event: KeyPress): string | null {
  if (MODIFIER_KEYS.has(event.key)) return null;
  if (!event.altKey && !event.ctrlKey && !event.metaKey) return null;
  const key = keyToken(event);
  if (!key) return null;
  const modifiers = [event.altKey && "Alt", event.ctrlKey && "CommandOrControl", event.metaKey && "Super", event.shiftKey && "Shift"];
  return [...modifiers.filter(Boolean), key].join("+");
}

function keyToken({ code, key }: KeyPress): string | null {
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter) return letter[1];
  const digit = /^Digit([0-9])$/.exec(code);
  if (digit) return digit[1];
  if (NAMED_CODES.has(code) || /^F[0-9]{1,2}$/.test(code)) return code;
  return [...key].length === 1 ? key.toUpperCase() : null;
}

const MODIFIERS: Record<string, string> = {
  commandorcontrol: "Control",
  cmdorctrl: "Control",
  commandorctrl: "Control",
  cmdorcontrol: "Control",
  control: "Control",
  ctrl: "Control",
  alt: "Alt",
  option: "Alt",
  shift: "Shift",
  command: "Super",
  cmd: "Super",
  super: "Super",
  meta: "Super",
};
const MODIFIER_ORDER = ["Control", "Alt", "Shift", "Super"];

// Keys the program grabs under more than one name.
const KEY_NAMES: Record<string, string> = {
  "-": "MINUS",
  "=": "EQUAL",
  "`": "BACKQUOTE",
  "[": "BRACKETLEFT",
  "]": "BRACKETRIGHT",
  "\\": "BACKSLASH",
  ";": "SEMICOLON",
  "'": "QUOTE",
  ",": "COMMA",
  ".": "PERIOD",
  "/": "SLASH",
  UP: "ARROWUP",
  DOWN: "ARROWDOWN",
  LEFT: "ARROWLEFT",
  RIGHT: "ARROWRIGHT",
  ESC: "ESCAPE",
  RETURN: "ENTER",
  DEL: "DELETE",
};

/** The comparison form: modifiers unified and ordered Control, Alt, Shift, Super (others after,
 * by text), duplicates removed, the key upper-cased without a "Key" or "Digit" prefix. */
export function normalizeAccelerator(accelerator: string): string {
  const pieces = accelerator
    .split("+")
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
  if (pieces.length === 0) return "";
  const rawKey = pieces[pieces.length - 1];
  const modifiers = [...new Set(pieces.slice(0, -1).map((piece) => MODIFIERS[piece.toLowerCase()] ?? piece))];
  modifiers.sort((a, b) => {
    const [rankA, rankB] = [MODIFIER_ORDER.indexOf(a), MODIFIER_ORDER.indexOf(b)];
    if (rankA >= 0 || rankB >= 0) return (rankA < 0 ? 99 : rankA) - (rankB < 0 ? 99 : rankB);
    return a < b ? -1 : a > b ? 1 : 0;
  });
  const key = rawKey.replace(/^Key([A-Za-z])$/, "$1").replace(/^Digit([0-9])$/, "$1").toUpperCase();
  return [...modifiers, KEY_NAMES[key] ?? key].join("+");
}

/** Whether two accelerators name the same combination; an empty one never equals anything. */
export function sameAccelerator(a: string | null | undefined, b: string | null | undefined): boolean {
  if (!a || !b) return false;
  const [left, right] = [normalizeAccelerator(a), normalizeAccelerator(b)];
  return left !== "" && left === right;
}

const DISPLAY: Record<string, string> = {
  Alt: "Alt",
  Option: "Alt",
  CommandOrControl: "Ctrl",
  CmdOrCtrl: "Ctrl",
  Control: "Ctrl",
  Ctrl: "Ctrl",
  Shift: "Shift",
  Super: "Super",
  ArrowDown: "↓",
  ArrowLeft: "←",
  ArrowRight: "→",
  ArrowUp: "↑",
  Equal: "=",
  Minus: "−",
};

/** The text shown for one token of an accelerator, as the desktop names its keys. */
export function displayKey(token: string, spaceText = "Space"): string {
  return token === "Space" ? spaceText : (DISPLAY[token] ?? token.replace(/^Key/, ""));
}

/** The key caps of an accelerator as the desktop writes them: the modifiers first, in the order
 * Ctrl, Alt, Shift, Super (any other after them, as stored), then the key; none without one. */
export function acceleratorKeys(accelerator: string | null | undefined, spaceText = "Space"): string[] {
  if (!accelerator) return [];
  const tokens = accelerator.split("+").filter((token) => token !== "");
  if (tokens.length === 0) return [];
  const key = tokens[tokens.length - 1];
  const rank = (token: string) => {
    const at = MODIFIER_ORDER.indexOf(MODIFIERS[token.toLowerCase()] ?? "");
    return at < 0 ? MODIFIER_ORDER.length : at;
  };
  const modifiers = tokens
    .slice(0, -1)
    .map((token, index) => ({ token, index }))
    .sort((a, b) => rank(a.token) - rank(b.token) || a.index - b.index)
    .map(({ token }) => token);
  return [...modifiers, key].map((token) => displayKey(token, spaceText));
}

/** The text shown for an accelerator: its key caps joined by "+" ("Ctrl+Alt+F"); the empty text
 * when there is none. */
export function formatAccelerator(accelerator: string | null | undefined, emptyText: string, spaceText: string): string {
  const keys = acceleratorKeys(accelerator, spaceText);
  return keys.length === 0 ? emptyText : keys.join("+");
}

/** The modifiers of which each shortcut needs one. */
export function shortcutModifierSymbols(): string[] {
  return ["Ctrl", "Alt", "Super"];
}
