import { afterEach, describe, expect, it, vi } from "vitest";

import { type PageBreadcrumb, startHeartbeat, watchLongTasks } from "./heartbeat";

let visibility: DocumentVisibilityState = "visible";
Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });

function setVisibility(next: DocumentVisibilityState): void {
  visibility = next;
  document.dispatchEvent(new Event("visibilitychange"));
}

function heartbeat() {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
  const clock = { now: 0 };
  const beats: boolean[] = [];
  const crumbs: PageBreadcrumb[] = [];
  const stop = startHeartbeat({ beat: (visible) => beats.push(visible), breadcrumb: (c) => crumbs.push(c), now: () => clock.now, document });
  stops.push(stop);
  /** Lets `ms` pass on the page's clock and runs the timers due. */
  const pass = (ms: number, clockMs = ms) => {
    clock.now += clockMs;
    vi.advanceTimersByTime(ms);
  };
  return { beats, crumbs, pass };
}

const stops: Array<() => void> = [];
afterEach(() => {
  for (const stop of stops.splice(0)) stop();
  visibility = "visible";
});

describe("the heartbeat", () => {
  it("beats at start and every 5 s while visible", () => {
    const { beats, pass } = heartbeat();
    expect(beats).toEqual([true]);
    pass(4999);
    expect(beats).toEqual([true]);
    pass(1);
    pass(5000);
    expect(beats).toEqual([true, true, true]);
  });

  it("beats once with visible false when hidden, stops, and starts again when shown", () => {
    const { beats, pass } = heartbeat();
    setVisibility("hidden");
    expect(beats).toEqual([true, false]);
    pass(60_000);
    expect(beats).toEqual([true, false]);
    setVisibility("visible");
    expect(beats).toEqual([true, false, true]);
    pass(5000);
    expect(beats).toEqual([true, false, true, true]);
  });

  it.each([
    [7500, [2500]],
    [7000, []],
    [7001, [2001]],
  ])("a tick %i ms after the previous one leaves late breadcrumbs %j", (elapsed, delays) => {
    const { crumbs, pass } = heartbeat();
    pass(5000, elapsed);
    expect(crumbs).toEqual(
      delays.map((delayMs) => ({
        category: "telemetry.heartbeat",
        message: "Heartbeat timer fired late",
        level: "warning",
        data: { delayMs, visibility: "visible" },
      })),
    );
  });
});

describe("the long-task watch", () => {
  it("leaves a breadcrumb for each task of at least 1 s", () => {
    let report: (list: { getEntries(): { duration: number }[] }) => void = () => {};
    class Observer {
      constructor(callback: typeof report) {
        report = callback;
      }
      observe() {}
      disconnect() {}
    }
    const crumbs: PageBreadcrumb[] = [];
    watchLongTasks((c) => crumbs.push(c), Observer);
    report({ getEntries: () => [{ duration: 999.4 }, { duration: 1000 }, { duration: 1500.6 }] });
    expect(crumbs.map((c) => c.data)).toEqual([{ durationMs: 1000 }, { durationMs: 1501 }]);
  });
});
