import { render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { installFakeIpc } from "../testing/fakeIpc";
import { CONTENTFUL_PAINT_WAIT_MS, presentWorkspaceWindow, usePresentWindow } from "./presentWindow";

function windowIpc(label: string) {
  const ipc = installFakeIpc(label);
  ipc.reply("present_workspace_window", () => true);
  ipc.reply("reveal_workspace_window", () => null);
  ipc.reply("present_auxiliary_window", () => null);
  ipc.reply("reveal_auxiliary_window", () => null);
  return ipc;
}

/** Counts the animation frames the page asks for, run by the fake timers. */
function countFrames(): () => number {
  let frames = 0;
  const original = window.requestAnimationFrame;
  vi.spyOn(window, "requestAnimationFrame").mockImplementation((callback) => {
    frames += 1;
    return original(callback);
  });
  return () => frames;
}

async function settle(): Promise<void> {
  for (let i = 0; i < 50; i += 1) await Promise.resolve();
  await new Promise<void>((resolve) => queueMicrotask(resolve));
}

describe("the workspace handshake", () => {
  it("presents, waits two frames, then reveals", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    const ipc = windowIpc("main");
    const frames = countFrames();
    const done = presentWorkspaceWindow();
    await vi.waitFor(() => expect(ipc.commands()).toEqual(["present_workspace_window"]));
    await settle();
    expect(frames()).toBe(1);
    vi.advanceTimersToNextFrame();
    await settle();
    expect(frames()).toBe(2);
    expect(ipc.commands()).toEqual(["present_workspace_window"]);
    vi.advanceTimersToNextFrame();
    await expect(done).resolves.toBe(true);
    expect(ipc.commands()).toEqual(["present_workspace_window", "reveal_workspace_window", "startup_timings"]);
  });

  it.each([
    ["once the page has painted content", true],
    ["after the longest wait when it never does", false],
  ])("counts the two frames %s, so that the window is on the screen before the work after it starts", async (_when, paints) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    // The engine's paint timing: the test reports the first contentful paint when it wants.
    let report: ((entries: { getEntriesByName: (name: string) => unknown[] }) => void) | null = null;
    class PaintObserver {
      static supportedEntryTypes = ["paint"];
      constructor(callback: typeof report) {
        report = callback;
      }
      observe() {}
      disconnect() {
        report = null;
      }
    }
    vi.stubGlobal("PerformanceObserver", PaintObserver);
    try {
      const ipc = windowIpc("main");
      const frames = countFrames();
      const drawn = vi.fn();
      const done = presentWorkspaceWindow(vi.fn(), drawn);
      await vi.waitFor(() => expect(ipc.commands()).toEqual(["present_workspace_window"]));
      await settle();
      expect(frames()).toBe(0);
      if (paints) {
        report!({ getEntriesByName: (name) => (name === "first-contentful-paint" ? [{}] : []) });
      } else {
        vi.advanceTimersByTime(CONTENTFUL_PAINT_WAIT_MS - 1);
        await settle();
        expect(frames()).toBe(0);
        vi.advanceTimersByTime(1);
      }
      expect(report).toBeNull();
      await settle();
      expect(frames()).toBe(1);
      vi.advanceTimersToNextFrame();
      await settle();
      expect(drawn).not.toHaveBeenCalled();
      vi.advanceTimersToNextFrame();
      await done;
      expect(drawn).toHaveBeenCalledOnce();
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it.each([
    [true, { setupMs: 10, readyMs: null, pageLoadedMs: 20, presentedMs: 30.5, elapsedMs: 40 }, [{ window: "main", setup_ms: 10, page_ms: 20, presented_ms: 30.5, startup_ms: 40 }]],
    [true, "STARTUP_TIMINGS_FAILED", [{ window: "main" }]],
    [false, { setupMs: 10 }, []],
  ])("records window_presented when the present is the first (%j), with the timings of %j", async (first, timings, recorded) => {
    const ipc = windowIpc("main");
    ipc.reply("present_workspace_window", () => first);
    ipc.reply("startup_timings", () => {
      if (typeof timings === "string") throw timings;
      return timings;
    });
    const track = vi.fn();
    await presentWorkspaceWindow(track);
    expect(track.mock.calls).toEqual(recorded.map((properties) => ["window_presented", properties]));
  });

  it("does not reveal after a failed present", async () => {
    const ipc = windowIpc("settings");
    ipc.reply("present_workspace_window", () => {
      throw "only the workspace can signal its first render";
    });
    await expect(presentWorkspaceWindow()).rejects.toBe("only the workspace can signal its first render");
    expect(ipc.commands()).toEqual(["present_workspace_window"]);
  });
});

describe("the auxiliary handshake", () => {
  it("presents after 300 ms when the interface font never loads", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    Object.defineProperty(document, "fonts", { configurable: true, value: { load: () => new Promise(() => {}) } });
    // The font load starts once per page: a fresh page module.
    vi.resetModules();
    const { presentAuxiliaryWindow } = await import("./presentWindow");
    try {
      const ipc = windowIpc("settings");
      const done = presentAuxiliaryWindow();
      await vi.advanceTimersByTimeAsync(299);
      expect(ipc.commands()).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      await vi.waitFor(() => expect(ipc.commands()).toEqual(["present_auxiliary_window"]));
      vi.advanceTimersToNextFrame();
      await settle();
      vi.advanceTimersToNextFrame();
      await done;
      expect(ipc.commands()).toEqual(["present_auxiliary_window", "reveal_auxiliary_window"]);
    } finally {
      delete (document as { fonts?: unknown }).fonts;
    }
  });
});

function Presenter({ ready, kind }: { ready: boolean; kind?: "workspace" | "auxiliary" }) {
  usePresentWindow(ready, kind);
  return null;
}

describe("usePresentWindow", () => {
  it("runs the handshake once, the first time ready is true", async () => {
    const ipc = windowIpc("main");
    const view = render(<Presenter ready={false} kind="workspace" />);
    await settle();
    expect(ipc.commands()).toEqual([]);
    view.rerender(<Presenter ready kind="workspace" />);
    const handshake = ["present_workspace_window", "reveal_workspace_window", "startup_timings"];
    await vi.waitFor(() => expect(ipc.commands()).toEqual(handshake));
    view.rerender(<Presenter ready={false} kind="workspace" />);
    view.rerender(<Presenter ready kind="workspace" />);
    await settle();
    expect(ipc.commands()).toEqual(handshake);
  });

  it("logs a failed handshake", async () => {
    const ipc = windowIpc("about");
    ipc.reply("present_auxiliary_window", () => {
      throw "this window cannot be presented through the ready signal";
    });
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<Presenter ready />);
    await vi.waitFor(() =>
      expect(logged).toHaveBeenCalledWith("Could not present Kestro window", "this window cannot be presented through the ready signal"),
    );
  });
});
