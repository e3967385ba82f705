// The workspace's system-wide shortcuts: registered with the framework's global-shortcut add-on
// whenever the shortcut map changes, one registration job at a time for the window, and the
// failures published to the Settings window (on every pass and on its request).
import { useEffect, useRef, useState } from "react";

import type { SettingsDocument } from "../../clients/settingsDocument";
import { Channel, emit, invokeRaw, listen } from "../../shared/ipc";
import { normalizeAccelerator } from "../../settings/accelerators";
import type { RegistrationFailure, ShortcutAction } from "../../shared/events";

export type ShortcutMap = SettingsDocument["shortcuts"];
export type ShortcutHandlers = Partial<Record<ShortcutAction, () => void>>;

export const UNREGISTER_FAILED = "Could not unregister global shortcuts";
export const PUBLISH_FAILED = "Could not publish shortcut registration status";
export const LISTEN_FAILED = "Could not listen for shortcut registration status";

/** The add-on as the workspace uses it. */
export interface ShortcutRegistry {
  unregisterAll(): Promise<void>;
  /** Registers one accelerator; `onPress` runs on each press. */
  register(accelerator: string, onPress: () => void): Promise<void>;
}

export const frameworkShortcuts: ShortcutRegistry = {
  unregisterAll: () => invokeRaw("plugin:global-shortcut|unregister_all", {}),
  register: async (accelerator, onPress) => {
    const channel = new Channel<{ state?: string }>((message) => {
      if (message?.state === "Pressed") onPress();
    });
    // The channel outlives the call: the add-on keeps sending to its id until it is unregistered.
    await invokeRaw("plugin:global-shortcut|register", { shortcuts: [accelerator], handler: channel.id });
  },
};

/** The comparison key of a map: its entries sorted by action. */
function mapKey(shortcuts: ShortcutMap): string {
  return JSON.stringify(Object.entries(shortcuts).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
}

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

/** One registration pass; null when the map changed meanwhile (nothing is published then). */
export async function registerShortcuts(
  registry: ShortcutRegistry,
  shortcuts: ShortcutMap,
  press: (action: ShortcutAction) => void,
  isCurrent: () => boolean,
): Promise<RegistrationFailure[] | null> {
  const entries = (Object.entries(shortcuts) as [ShortcutAction, string | null][])
    .filter((entry): entry is [ShortcutAction, string] => typeof entry[1] === "string" && entry[1].trim() !== "")
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  const failures: RegistrationFailure[] = [];
  try {
    await registry.unregisterAll();
  } catch (error) {
    console.error(UNREGISTER_FAILED, error);
    return isCurrent() ? entries.map(([action, shortcut]) => ({ action, shortcut, reason: "unavailable" })) : null;
  }
  const taken = new Set<string>();
  for (const [action, shortcut] of entries) {
    const normalized = normalizeAccelerator(shortcut);
    if (taken.has(normalized)) {
      console.warn(`Global shortcut ${shortcut} is already assigned to another action`);
      failures.push({ action, shortcut, reason: "conflict" });
      continue;
    }
    taken.add(normalized);
    // A pass overtaken by a newer map stops: the next pass starts by removing what it registered.
    if (!isCurrent()) return null;
    try {
      await registry.register(shortcut, () => press(action));
    } catch (error) {
      if (!isCurrent()) return null;
      if (errorText(error).includes("HotKey already registered")) {
        console.warn(`Global shortcut ${shortcut} is already in use`);
        failures.push({ action, shortcut, reason: "conflict" });
      } else {
        console.error(`Could not register global shortcut ${shortcut}`, error);
        failures.push({ action, shortcut, reason: "unavailable" });
      }
    }
  }
  return isCurrent() ? failures : null;
}

/** Registers `shortcuts`, calling the action's current handler on each press; returns the failures. */
export function useGlobalShortcuts(shortcuts: ShortcutMap, handlers: ShortcutHandlers, registry: ShortcutRegistry = frameworkShortcuts): RegistrationFailure[] {
  const [failures, setFailures] = useState<RegistrationFailure[]>([]);
  const latestHandlers = useRef(handlers);
  latestHandlers.current = handlers;
  const published = useRef<RegistrationFailure[]>([]);
  // Every registration job of the window runs after the one before it.
  const queue = useRef<Promise<unknown>>(Promise.resolve());
  const key = mapKey(shortcuts);
  const map = useRef(shortcuts);
  map.current = shortcuts;

  useEffect(() => {
    let current = true;
    const shortcutsNow = map.current;
    const enqueue = (job: () => Promise<unknown>) => {
      queue.current = queue.current.then(job, job);
    };
    enqueue(async () => {
      if (!current) return;
      const result = await registerShortcuts(registry, shortcutsNow, (action) => latestHandlers.current[action]?.(), () => current);
      if (result === null) return;
      published.current = result;
      setFailures(result);
      emit("shortcut-registration-status", result).catch((error: unknown) => console.error(PUBLISH_FAILED, error));
    });
    return () => {
      current = false;
      enqueue(() => registry.unregisterAll().catch((error: unknown) => console.error(UNREGISTER_FAILED, error)));
    };
  }, [key, registry]);

  useEffect(() => {
    let ended = false;
    const unlisten = listen("shortcut-registration-status-requested", () => {
      if (!ended) emit("shortcut-registration-status", published.current).catch((error: unknown) => console.error(PUBLISH_FAILED, error));
    });
    unlisten.catch((error: unknown) => console.error(LISTEN_FAILED, error));
    return () => {
      ended = true;
      void unlisten.then((stop) => stop()).catch(() => {});
    };
  }, []);

  return failures;
}
