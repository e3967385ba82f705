import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { SettingsPatch, SettingsSnapshot } from "../shared/commands";
import type { SettingsPreview } from "../shared/events";
import { defaultSettings, difference, merge, overlay, SettingsDocumentClient, type SettingsClientDeps, type SettingsDocument } from "./settingsDocument";

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function snap(revision: number, application: Partial<SettingsDocument["application"]> = {}): SettingsSnapshot {
  return { ...defaultSettings, application: { ...defaultSettings.application, ...application }, revision } as unknown as SettingsSnapshot;
}

// A program whose saves answer when the test says so.
function fakeProgram() {
  const handlers = new Map<string, (payload: unknown) => void>();
  const saves: { patch: SettingsPatch; reply: Deferred<SettingsSnapshot> }[] = [];
  const previews: SettingsPreview[] = [];
  const calls: string[] = [];
  let load = deferred<SettingsSnapshot>();
  const page = new EventTarget();
  const deps: SettingsClientDeps = {
    load: () => (calls.push("load"), load.promise),
    save: (patch) => {
      calls.push("save");
      const reply = deferred<SettingsSnapshot>();
      saves.push({ patch, reply });
      return reply.promise;
    },
    reset: () => (calls.push("reset"), Promise.resolve(snap(50))),
    listen: async (event, handler) => {
      handlers.set(event, handler as (payload: unknown) => void);
      return async () => void handlers.delete(event);
    },
    emitPreview: async (preview) => void previews.push(preview),
    sourceId: () => "me",
    setTimeout: (callback, ms) => setTimeout(callback, ms),
    clearTimeout: (handle) => clearTimeout(handle as number),
    page: page as unknown as Window,
  };
  return {
    deps,
    saves,
    previews,
    calls,
    page,
    get load() {
      return load;
    },
    send: (event: string, payload: unknown) => handlers.get(event)?.(payload),
    listening: () => [...handlers.keys()].sort(),
  };
}

const setTheme = (theme: string) => (current: SettingsDocument) => ({ ...current, application: { ...current.application, theme } });
const setLanguage = (language: string) => (current: SettingsDocument) => ({ ...current, application: { ...current.application, language } });

describe("patches", () => {
  it("differ by identity, merge with the later value winning, and overlay only known sections", () => {
    const shared = { a: 1 };
    expect(difference({ s: { x: 1, y: shared, z: NaN } }, { s: { x: 2, y: shared, z: NaN }, t: { k: null } })).toEqual({ s: { x: 2 }, t: { k: null } });
    expect(difference({ s: { y: { a: 1 } } }, { s: { y: { a: 1 } } })).toEqual({ s: { y: { a: 1 } } });
    expect(merge({ s: { x: 1, y: 1 } }, { s: { y: 2 }, t: { z: 3 } }, { s: { x: 4 } })).toEqual({ s: { x: 4, y: 2 }, t: { z: 3 } });
    expect(overlay({ s: { x: 1, y: 1 } }, { s: { y: 2 }, unknown: { z: 3 } })).toEqual({ s: { x: 1, y: 2 } });
  });
});

describe("settings document client", () => {
  let program: ReturnType<typeof fakeProgram>;
  let client: SettingsDocumentClient;
  beforeEach(async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => {});
    program = fakeProgram();
    client = new SettingsDocumentClient(program.deps);
    client.start();
    program.load.resolve(snap(1));
    await vi.advanceTimersByTimeAsync(0);
  });
  afterEach(() => client.end());

  const shown = () => client.getSnapshot().settings.application;

  it("shows the defaults until the first snapshot, and is loaded even when the load fails", async () => {
    const other = new SettingsDocumentClient({ ...program.deps, load: () => Promise.reject("boom") });
    expect(other.getSnapshot()).toMatchObject({ settings: defaultSettings, isLoaded: false });
    other.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(other.getSnapshot()).toMatchObject({ settings: defaultSettings, isLoaded: true });
    expect(console.error).toHaveBeenCalledWith("Could not load Kestro settings", "boom");
    other.end();
  });

  it("previews every edit at once and saves a burst once, 100 ms after the last edit, with only the changed keys", async () => {
    client.updateSettings(setTheme("dark"));
    await vi.advanceTimersByTimeAsync(60);
    client.updateSettings(setTheme("light"));
    client.updateSettings((current) => current);
    expect(shown().theme).toBe("light");
    expect(program.previews).toEqual([
      { settings: expect.objectContaining({ application: expect.objectContaining({ theme: "dark" }) }), patch: { application: { theme: "dark" } }, sourceId: "me" },
      { settings: expect.objectContaining({ application: expect.objectContaining({ theme: "light" }) }), patch: { application: { theme: "light" } }, sourceId: "me" },
    ]);
    await vi.advanceTimersByTimeAsync(99);
    expect(program.saves).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(program.saves.map((s) => s.patch)).toEqual([{ application: { theme: "light" } }]);
  });

  it("sends an edit made during a save in a second save, and the first save's snapshot does not hide it", async () => {
    client.updateSettings(setTheme("dark"));
    const flushed = client.flushSettings();
    client.updateSettings(setLanguage("de"));
    program.send("settings-changed", snap(2, { theme: "dark" }));
    program.saves[0].reply.resolve(snap(2, { theme: "dark" }));
    await vi.advanceTimersByTimeAsync(0);
    expect(shown()).toMatchObject({ theme: "dark", language: "de" });
    expect(program.saves.map((s) => s.patch)).toEqual([{ application: { theme: "dark" } }, { application: { language: "de" } }]);
    program.saves[1].reply.resolve(snap(3, { theme: "dark", language: "de" }));
    await flushed;
    expect(program.saves).toHaveLength(2);
  });

  it("keeps a failed patch pending, behind newer edits of the same key, and rejects the flush", async () => {
    client.updateSettings(setTheme("dark"));
    client.updateSettings(setLanguage("fr"));
    const flushed = client.flushSettings();
    client.updateSettings(setLanguage("de"));
    program.saves[0].reply.reject("Unknown setting");
    await expect(flushed).rejects.toBe("Unknown setting");
    expect(shown()).toMatchObject({ theme: "dark", language: "de" });
    client.updateSettings(setTheme("light"));
    await vi.advanceTimersByTimeAsync(100);
    expect(program.saves[1].patch).toEqual({ application: { theme: "light", language: "de" } });
  });

  it("the debounced save only logs its failure", async () => {
    client.updateSettings(setTheme("dark"));
    await vi.advanceTimersByTimeAsync(100);
    program.saves[0].reply.reject("nope");
    await vi.advanceTimersByTimeAsync(0);
    expect(console.error).toHaveBeenCalledWith("Could not save Kestro settings", "nope");
    expect(shown().theme).toBe("dark");
  });

  it("never lets an older snapshot replace a newer one", async () => {
    program.send("settings-changed", snap(5, { theme: "dark" }));
    program.send("settings-changed", snap(4, { theme: "light" }));
    expect(shown().theme).toBe("dark");
    program.send("settings-changed", snap(5, { theme: "light" }));
    expect(shown().theme).toBe("light");
    client.discardPendingSettings();
    expect(shown().theme).toBe("light");
  });

  it("shows other windows' previews under its own unsaved edits, ignores its own, and keeps the confirmed document", async () => {
    client.updateSettings(setLanguage("de"));
    program.send("settings-preview-changed", { settings: {}, patch: { application: { theme: "dark", language: "fr" } }, sourceId: "other" });
    expect(shown()).toMatchObject({ theme: "dark", language: "de" });
    program.send("settings-preview-changed", { settings: {}, patch: { application: { theme: "light" } }, sourceId: "me" });
    expect(shown().theme).toBe("dark");
    program.previews.length = 0;
    client.discardPendingSettings();
    expect(shown()).toMatchObject({ theme: "system", language: "auto" });
    expect(program.previews).toEqual([{ settings: expect.anything(), patch: { application: { theme: "system", language: "auto" } }, sourceId: "me" }]);
    await vi.advanceTimersByTimeAsync(200);
    expect(program.saves).toHaveLength(0);
  });

  it("reset saves pending edits first, and every settings-reset raises the reset counter", async () => {
    client.updateSettings(setTheme("dark"));
    const reset = client.resetSettings();
    expect(program.calls).toEqual(["load", "save"]);
    program.saves[0].reply.resolve(snap(2, { theme: "dark" }));
    await reset;
    expect(program.calls).toEqual(["load", "save", "reset"]);
    expect(shown().theme).toBe("system");
    expect(client.getSnapshot().resetRevision).toBe(0);
    program.send("settings-reset", snap(51));
    expect(client.getSnapshot().resetRevision).toBe(1);
  });

  it("saves at once when the page hides or the client ends with an edit waiting, and stops listening", async () => {
    client.updateSettings(setTheme("dark"));
    program.page.dispatchEvent(new Event("pagehide"));
    expect(program.saves).toHaveLength(1);
    program.saves[0].reply.resolve(snap(2, { theme: "dark" }));
    await vi.advanceTimersByTimeAsync(0);
    client.updateSettings(setTheme("light"));
    client.end();
    expect(program.saves.map((s) => s.patch)).toEqual([{ application: { theme: "dark" } }, { application: { theme: "light" } }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(program.listening()).toEqual([]);
  });
});
