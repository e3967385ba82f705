import { describe, expect, it } from "vitest";

import { IDLE_LISTEN, WorkspaceState, type MotionPreference } from "./workspaceState";

/** A motion preference the test changes, counting who watches it. */
function preference(initially: boolean) {
  let reduced = initially;
  const watchers = new Set<() => void>();
  const motion: MotionPreference = {
    matches: () => reduced,
    watch: (changed) => {
      watchers.add(changed);
      return () => watchers.delete(changed);
    },
  };
  const change = (next: boolean) => {
    reduced = next;
    for (const watcher of watchers) watcher();
  };
  return { motion, change, watchers };
}

/** A fact the test changes, as its owner would. */
function source<T>(initially: T) {
  let value = initially;
  const watchers = new Set<() => void>();
  return {
    read: () => value,
    subscribe: (changed: () => void) => {
      watchers.add(changed);
      return () => void watchers.delete(changed);
    },
    set: (next: T) => {
      value = next;
      for (const watcher of watchers) watcher();
    },
  };
}

describe("the workspace's shared state", () => {
  it("follows the motion preference while anyone listens, and tells listeners only of real changes", () => {
    const page = preference(false);
    const listen = source(IDLE_LISTEN);
    const capture = source(false);
    const state = new WorkspaceState({ motion: page.motion, locale: "fr-FR", listen, captureRunning: capture });
    expect(state.getSnapshot()).toMatchObject({ reducedMotion: false, locale: "fr-FR", selection: null, captureRunning: false });

    // Changed while nobody listened: read again at the first subscription.
    page.change(true);
    let told = 0;
    const stop = state.subscribe(() => (told += 1));
    expect(state.getSnapshot().reducedMotion).toBe(true);
    page.change(false);
    expect([state.getSnapshot().reducedMotion, told]).toEqual([false, 2]);

    const before = state.getSnapshot();
    listen.set({ ...IDLE_LISTEN });
    capture.set(false);
    state.setSelection(null);
    expect(state.getSnapshot()).toBe(before);
    listen.set({ ...IDLE_LISTEN, engaged: true, budget: { owner: "u1", remainingCredits: 3, minutesRemaining: 2 } });
    listen.set({ ...IDLE_LISTEN, engaged: true, budget: { owner: "u1", remainingCredits: 3, minutesRemaining: 2 } });
    expect(told).toBe(3);

    stop();
    expect(page.watchers.size).toBe(0);
  });
});
