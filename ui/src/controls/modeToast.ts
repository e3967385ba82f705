// The toast controller: one short notice at a time at the top of the window. A new toast replaces
// the shown one at once; persistent toasts are remembered, one per kind, and come back when a
// shorter toast in front of them has gone. One controller per page.

export type ToastKind =
  | "update"
  | "session"
  | "credits"
  | "pass"
  | "shortcuts"
  | "offline"
  | "pin"
  | "unpin"
  | "listen"
  | "listenWarning"
  | "unstealth"
  | "stealth";

export type ToastContent = { type: "message"; message: string } | { type: "default" };
export type ToastTone = "default" | "error";

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface ToastOptions {
  content?: ToastContent;
  tone?: ToastTone;
  persistent?: boolean;
  durationMs?: number;
  action?: ToastAction;
}

export interface Toast {
  id: number;
  kind: ToastKind;
  content: ToastContent;
  tone: ToastTone;
  persistent: boolean;
  durationMs: number;
  action?: ToastAction;
  exiting: boolean;
}

export const TOAST_DURATION_MS = 3200;
export const TOAST_EXIT_MS = 180;

export interface ToastTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  now(): number;
}

const pageTimers: ToastTimers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as number),
  now: () => Date.now(),
};

function optionsOf(toast: Toast): ToastOptions {
  return { content: toast.content, tone: toast.tone, persistent: toast.persistent, durationMs: toast.durationMs, action: toast.action };
}

export class ModeToastController {
  readonly #timers: ToastTimers;
  #current: Toast | null = null;
  #subscribers = new Set<() => void>();
  #queue: { kind: ToastKind; options: ToastOptions }[] = [];
  #nextId = 0;
  #hideTimer: unknown = null;
  #hideAt = 0;
  #exitTimer: unknown = null;
  #remaining: number | null = null;
  #paused = false;

  constructor(timers: ToastTimers = pageTimers) {
    this.#timers = timers;
  }

  subscribe = (subscriber: () => void): (() => void) => {
    this.#subscribers.add(subscriber);
    return () => this.#subscribers.delete(subscriber);
  };

  getSnapshot = (): Toast | null => this.#current;

  show = (kind: ToastKind, options: ToastOptions = {}): void => {
    this.#remember(kind, options);
    this.#display(kind, options);
  };

  update = (kind: ToastKind, options: ToastOptions = {}): void => {
    const current = this.#current;
    if (!current || current.kind !== kind) {
      const queued = this.#queue.find((entry) => entry.kind === kind);
      this.show(kind, { ...queued?.options, ...options });
      return;
    }
    const next: Toast = {
      ...current,
      ...(options.content !== undefined && { content: options.content }),
      ...(options.tone !== undefined && { tone: options.tone }),
      ...(options.persistent !== undefined && { persistent: options.persistent }),
      ...(options.action !== undefined && { action: options.action }),
      durationMs: options.durationMs ?? TOAST_DURATION_MS,
      exiting: false,
    };
    this.#clearTimers();
    this.#remaining = null;
    this.#current = next;
    this.#remember(kind, optionsOf(next));
    this.#notify();
    if (!next.persistent) this.#armHide(next.durationMs);
  };

  hide = (kind: ToastKind): void => {
    this.#queue = this.#queue.filter((entry) => entry.kind !== kind);
    if (this.#current?.kind === kind) this.#exit();
  };

  /** The pointer entered toast `id`: its time stands still. */
  pause = (id: number): void => {
    if (this.#current?.id !== id) return;
    this.#paused = true;
    if (this.#hideTimer !== null) {
      this.#remaining = Math.max(0, this.#hideAt - this.#timers.now());
      this.#timers.clearTimeout(this.#hideTimer);
      this.#hideTimer = null;
    }
  };

  /** The pointer left toast `id`: its time runs on from where it stood. */
  resume = (id: number): void => {
    this.#paused = false;
    if (this.#current?.id !== id || this.#remaining === null) return;
    const remaining = this.#remaining;
    this.#remaining = null;
    this.#armHide(remaining);
  };

  #remember(kind: ToastKind, options: ToastOptions): void {
    this.#queue = this.#queue.filter((entry) => entry.kind !== kind);
    if (options.persistent) this.#queue.push({ kind, options });
  }

  #display(kind: ToastKind, options: ToastOptions): void {
    this.#clearTimers();
    this.#paused = false;
    this.#remaining = null;
    this.#nextId += 1;
    const toast: Toast = {
      id: this.#nextId,
      kind,
      content: options.content ?? { type: "default" },
      tone: options.tone ?? "default",
      persistent: options.persistent ?? false,
      durationMs: options.durationMs ?? TOAST_DURATION_MS,
      action: options.action,
      exiting: false,
    };
    this.#current = toast;
    this.#notify();
    if (!toast.persistent) this.#armHide(toast.durationMs);
  }

  #armHide(ms: number): void {
    if (this.#paused) {
      this.#remaining = ms;
      return;
    }
    this.#hideAt = this.#timers.now() + ms;
    this.#hideTimer = this.#timers.setTimeout(() => {
      this.#hideTimer = null;
      this.#exit();
    }, ms);
  }

  #exit(): void {
    const leaving = this.#current;
    if (!leaving) return;
    this.#clearTimers();
    this.#current = { ...leaving, exiting: true };
    this.#notify();
    this.#exitTimer = this.#timers.setTimeout(() => {
      this.#exitTimer = null;
      if (this.#current?.id === leaving.id) this.#current = null;
      const next = this.#queue.at(-1);
      if (next) this.#display(next.kind, next.options);
      else this.#notify();
    }, TOAST_EXIT_MS);
  }

  #clearTimers(): void {
    if (this.#hideTimer !== null) this.#timers.clearTimeout(this.#hideTimer);
    if (this.#exitTimer !== null) this.#timers.clearTimeout(this.#exitTimer);
    this.#hideTimer = null;
    this.#exitTimer = null;
  }

  #notify(): void {
    for (const subscriber of [...this.#subscribers]) subscriber();
  }
}

/** The page's toast controller, shared by every component of the window. */
export const modeToast = new ModeToastController();

/** A one-line toast message from an error: its message or text with white space made single, cut
 * to `maxLength` characters with "…" (at the last space when that lies in the last 30 %). */
export function toastMessageFromError(error: unknown, fallback: string, maxLength = 140): string {
  const raw =
    error instanceof Error
      ? error.message
      : typeof error === "string"
        ? error
        : typeof (error as { message?: unknown } | null)?.message === "string"
          ? (error as { message: string }).message
          : "";
  const text = raw.replace(/\s+/g, " ").trim() || fallback;
  if (text.length <= maxLength) return text;
  let cut = text.slice(0, maxLength - 1);
  const space = cut.lastIndexOf(" ");
  if (space >= maxLength * 0.7) cut = cut.slice(0, space);
  return `${cut.trimEnd()}…`;
}
