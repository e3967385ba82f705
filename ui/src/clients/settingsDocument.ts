// The settings document client: the window's copy of the program's settings document. Edits show
// at once, reach the other windows as previews, and are saved as small patches once the window has
// been quiet for 100 ms, one save at a time. The program owns the document: every snapshot it sends
// carries an increasing revision, and an older snapshot never replaces a newer one.
import { useEffect, useState, useSyncExternalStore } from "react";

import type { SettingsDocument, SettingsPatch, SettingsSnapshot } from "../shared/commands";
import { ExternalStore } from "../shared/externalStore";
import type { Events, SettingsPreview } from "../shared/events";
import { emit, invokeCommand, listen, type UnlistenFn } from "../shared/ipc";

export type { SettingsDocument, Shortcut } from "../shared/commands";

/** The focus-mode appearance the program starts with. */
export const focusModeAppearanceDefaults = { transparency: 30, blur: false, darkMode: true } as const;
/** The widest the workspace may be laid out. */
export const maxWorkspaceWidth = 5740;
/** The current version of the workspace's saved layout. */
export const workspaceLayoutVersion = 3;

/** The program's defaults, shown until its first snapshot arrives. */
export const defaultSettings: SettingsDocument = {
  focusMode: { ...focusModeAppearanceDefaults, width: 560, height: 440, positionX: null, positionY: null },
  application: {
    automaticallyDownloadUpdates: true,
    language: "auto",
    stealthMode: false,
    stealthIntroductionSeen: false,
    contextHintDismissed: false,
    theme: "system",
    voiceCloudDisclosureAccepted: false,
  },
  rezadovi: {
    workspaceContextSidebarOpen: true,
    workspaceContextWidth: 304,
    workspaceHeight: 660,
    workspaceLayoutVersion,
    workspacePinned: false,
    workspaceSidebarOpen: true,
    workspaceSidebarWidth: 256,
    workspaceWidth: 1168,
    workspacePositionX: null,
    workspacePositionY: null,
    workspaceMaximized: false,
  },
  shortcuts: {
    toggleFocusMode: "Alt+CommandOrControl+F",
    toggleWindow: "Alt+CommandOrControl+W",
    pinKestro: "Alt+CommandOrControl+P",
    autopilotCapture: "Alt+CommandOrControl+S",
    autopilotScreenCapture: "Alt+CommandOrControl+C",
    voiceAssistant: "Alt+CommandOrControl+L",
  },
};

type Sections = { readonly [section: string]: { readonly [key: string]: unknown } };
type Patch = { [section: string]: { [key: string]: unknown } };

/** For each section of `next`, the keys whose value is not the very same as in `previous`. */
export function difference(previous: object, next: object): Patch {
  const before = previous as Sections;
  const patch: Patch = {};
  for (const [section, values] of Object.entries(next as Sections)) {
    if (!values || typeof values !== "object") continue;
    for (const [key, value] of Object.entries(values)) {
      if (Object.is(before[section]?.[key], value)) continue;
      (patch[section] ??= {})[key] = value;
    }
  }
  return patch;
}

/** One patch with every key of the given ones; a later patch wins a shared key. */
export function merge(...patches: SettingsPatch[]): Patch {
  const merged: Patch = {};
  for (const patch of patches) {
    for (const [section, values] of Object.entries(patch)) merged[section] = { ...merged[section], ...values };
  }
  return merged;
}

/** The document with the patch's keys replaced in the sections it has; other sections are ignored. */
export function overlay<D extends object>(document: D, patch: SettingsPatch): D {
  const copy = { ...document } as Record<string, unknown>;
  for (const [section, values] of Object.entries(patch)) {
    const current = copy[section];
    if (current && typeof current === "object") copy[section] = { ...current, ...values };
  }
  return copy as D;
}

function isEmpty(patch: Patch): boolean {
  return Object.keys(patch).length === 0;
}

function withoutRevision(snapshot: SettingsSnapshot): SettingsDocument {
  const { revision: _revision, ...document } = snapshot;
  return document;
}

export interface SettingsState {
  settings: SettingsDocument;
  isLoaded: boolean;
  resetRevision: number;
}

/** What the client reaches outside itself; tests give their own. */
export interface SettingsClientDeps {
  load(): Promise<SettingsSnapshot>;
  save(patch: SettingsPatch): Promise<SettingsSnapshot>;
  reset(): Promise<SettingsSnapshot>;
  listen<E extends "settings-changed" | "settings-reset" | "settings-preview-changed">(
    event: E,
    handler: (payload: Events[E]) => void,
  ): Promise<UnlistenFn>;
  emitPreview(preview: SettingsPreview): Promise<void>;
  sourceId(): string;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  /** Where the page-hide event is listened to; null: nowhere. */
  page: Pick<Window, "addEventListener" | "removeEventListener"> | null;
}

export const programSettings: SettingsClientDeps = {
  load: () => invokeCommand("load_settings_state"),
  save: (patch) => invokeCommand("save_settings_state", { patch }),
  reset: () => invokeCommand("reset_settings_state"),
  listen: (event, handler) => listen(event, (record) => handler(record.payload)),
  emitPreview: (preview) => emit("settings-preview-changed", preview),
  sourceId: () => crypto.randomUUID(),
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as number),
  page: typeof window === "undefined" ? null : window,
};

export const SAVE_DELAY_MS = 100;

export class SettingsDocumentClient extends ExternalStore<SettingsState> {
  readonly #deps: SettingsClientDeps;
  readonly #sourceId: string;
  #displayed: SettingsDocument = defaultSettings;
  #confirmed: SettingsDocument = defaultSettings;
  #lastRevision = -1;
  #pending: Patch = {};
  #inFlightPatch: Patch = {};
  #inFlight: Promise<void> | null = null;
  #timer: unknown = null;
  #loaded = false;
  #resets = 0;
  #unlisteners: Promise<UnlistenFn | null>[] = [];
  #ended = false;

  constructor(deps: SettingsClientDeps = programSettings) {
    super({ settings: defaultSettings, isLoaded: false, resetRevision: 0 });
    this.#deps = deps;
    this.#sourceId = deps.sourceId();
  }

  get sourceId(): string {
    return this.#sourceId;
  }

  start(): void {
    this.#ended = false;
    const on = <E extends "settings-changed" | "settings-reset" | "settings-preview-changed">(
      event: E,
      handler: (payload: Events[E]) => void,
    ) => {
      const registered = this.#deps.listen(event, (payload) => {
        if (!this.#ended) handler(payload);
      });
      this.#unlisteners.push(
        registered.then(
          (unlisten) => {
            if (this.#ended) void unlisten();
            return unlisten;
          },
          () => null,
        ),
      );
    };
    on("settings-changed", (snapshot) => this.#adopt(snapshot));
    on("settings-reset", (snapshot) => {
      this.#resets += 1;
      this.#adopt(snapshot);
    });
    on("settings-preview-changed", (preview) => this.#preview(preview));
    this.#deps.page?.addEventListener("pagehide", this.#onPageHide);

    this.#deps.load().then(
      (snapshot) => {
        if (this.#ended) return;
        this.#loaded = true;
        this.#adopt(snapshot);
      },
      (error) => {
        if (this.#ended) return;
        this.#loaded = true;
        console.error("Could not load Kestro settings", error);
        this.#publish();
      },
    );
  }

  /** Ends the client: an armed save goes out at once, and the listeners are removed. */
  end(): void {
    if (this.#ended) return;
    this.#deps.page?.removeEventListener("pagehide", this.#onPageHide);
    if (this.#timer !== null) this.flushSettings().catch((error) => console.error("Could not save Kestro settings", error));
    this.#ended = true;
    for (const registered of this.#unlisteners) void registered.then((unlisten) => unlisten?.());
    this.#unlisteners = [];
  }

  updateSettings = (change: (current: SettingsDocument) => SettingsDocument): void => {
    const current = this.#displayed;
    const next = change(current);
    if (next === current) return;
    const patch = difference(current, next);
    this.#pending = merge(this.#pending, patch);
    this.#displayed = next;
    this.#publish();
    this.#sendPreview({ settings: next, patch, sourceId: this.#sourceId }, "Could not preview Kestro settings");
    this.#cancelTimer();
    this.#timer = this.#deps.setTimeout(() => {
      this.#timer = null;
      this.flushSettings().catch((error) => console.error("Could not save Kestro settings", error));
    }, SAVE_DELAY_MS);
  };

  flushSettings = async (): Promise<void> => {
    this.#cancelTimer();
    while (this.#inFlight || !isEmpty(this.#pending)) {
      if (!this.#inFlight) {
        const patch = this.#pending;
        this.#pending = {};
        this.#inFlightPatch = patch;
        this.#inFlight = this.#deps.save(patch).then(
          (snapshot) => {
            this.#inFlightPatch = {};
            this.#inFlight = null;
            this.#adopt(snapshot);
          },
          (error: unknown) => {
            // Back in front of the edits made since, so that a newer value of a key still wins.
            this.#pending = merge(patch, this.#pending);
            this.#inFlightPatch = {};
            this.#inFlight = null;
            throw error;
          },
        );
      }
      await this.#inFlight;
    }
  };

  discardPendingSettings = (): void => {
    this.#cancelTimer();
    this.#pending = {};
    const shown = this.#displayed;
    this.#displayed = this.#confirmed;
    const change = difference(shown, this.#confirmed);
    this.#publish();
    if (!isEmpty(change)) {
      this.#sendPreview(
        { settings: this.#confirmed, patch: change, sourceId: this.#sourceId },
        "Could not restore Kestro settings preview",
      );
    }
  };

  resetSettings = async (): Promise<void> => {
    await this.flushSettings();
    this.#adopt(await this.#deps.reset());
  };

  #onPageHide = (): void => {
    this.flushSettings().catch(() => {});
  };

  #cancelTimer(): void {
    if (this.#timer === null) return;
    this.#deps.clearTimeout(this.#timer);
    this.#timer = null;
  }

  #adopt(snapshot: SettingsSnapshot): void {
    if (snapshot.revision >= this.#lastRevision) {
      this.#confirmed = withoutRevision(snapshot);
      this.#lastRevision = snapshot.revision;
    }
    this.#displayed = overlay(this.#confirmed, merge(this.#inFlightPatch, this.#pending));
    this.#publish();
  }

  #preview(preview: SettingsPreview): void {
    if (preview.sourceId === this.#sourceId) return;
    this.#displayed = overlay(this.#displayed, merge(preview.patch, this.#inFlightPatch, this.#pending));
    this.#publish();
  }

  #sendPreview(preview: SettingsPreview, failure: string): void {
    try {
      this.#deps.emitPreview(preview).catch((error) => console.error(failure, error));
    } catch (error) {
      console.error(failure, error);
    }
  }

  #publish(): void {
    this.publish({ settings: this.#displayed, isLoaded: this.#loaded, resetRevision: this.#resets });
  }
}

/** The window's settings document: one client from the component's mount to its unmount. */
export function useSettingsDocument(deps?: SettingsClientDeps) {
  const [client] = useState(() => new SettingsDocumentClient(deps));
  useEffect(() => {
    client.start();
    return () => client.end();
  }, [client]);
  const state = useSyncExternalStore(client.subscribe, client.getSnapshot);
  return {
    settings: state.settings,
    isLoaded: state.isLoaded,
    resetRevision: state.resetRevision,
    updateSettings: client.updateSettings,
    flushSettings: client.flushSettings,
    discardPendingSettings: client.discardPendingSettings,
    resetSettings: client.resetSettings,
  };
}
