import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { ModeToastHost } from "./ModeToastHost";
import { ModeToastController, toastMessageFromError } from "./modeToast";

let toasts: ModeToastController;
const current = () => toasts.getSnapshot();
const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));

beforeEach(() => {
  vi.useFakeTimers();
  toasts = new ModeToastController({
    setTimeout: (callback, ms) => setTimeout(callback, ms),
    clearTimeout: (handle) => clearTimeout(handle as number),
    now: () => Date.now(),
  });
});

describe("toast controller", () => {
  it("shows a toast for 3200 ms, exits in 180 ms, and a new toast replaces the shown one at once", () => {
    toasts.show("pin");
    const first = current();
    expect(first).toMatchObject({ kind: "pin", content: { type: "default" }, tone: "default", persistent: false, durationMs: 3200, exiting: false });
    toasts.show("unpin", { content: { type: "message", message: "x" } });
    expect(current()).toMatchObject({ kind: "unpin", exiting: false });
    expect(current()!.id).toBeGreaterThan(first!.id);
    vi.advanceTimersByTime(3199);
    expect(current()?.exiting).toBe(false);
    vi.advanceTimersByTime(1);
    expect(current()?.exiting).toBe(true);
    vi.advanceTimersByTime(179);
    expect(current()).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(current()).toBeNull();
  });

  it("brings a persistent toast back once a shorter toast in front of it has gone", () => {
    toasts.show("offline", { persistent: true });
    toasts.show("pin");
    vi.advanceTimersByTime(3200 + 180);
    expect(current()).toMatchObject({ kind: "offline", persistent: true, exiting: false });
    vi.advanceTimersByTime(60_000);
    expect(current()?.kind).toBe("offline");
    toasts.hide("offline");
    vi.advanceTimersByTime(180);
    expect(current()).toBeNull();
  });

  it("hiding a kind that is only queued changes nothing visible, and it does not come back", () => {
    toasts.show("offline", { persistent: true });
    toasts.show("update", { persistent: true });
    toasts.show("pin");
    const shown = current();
    toasts.hide("update");
    expect(current()).toBe(shown);
    vi.advanceTimersByTime(3200 + 180);
    expect(current()?.kind).toBe("offline");
  });

  it("pauses while the pointer rests on the toast: 1 s left and 10 s of hovering still leaves 1 s", () => {
    toasts.show("pin");
    const { id } = current()!;
    vi.advanceTimersByTime(2200);
    toasts.pause(id);
    vi.advanceTimersByTime(10_000);
    expect(current()?.exiting).toBe(false);
    toasts.resume(id);
    vi.advanceTimersByTime(999);
    expect(current()?.exiting).toBe(false);
    vi.advanceTimersByTime(1);
    expect(current()?.exiting).toBe(true);
  });

  it("keeps an updated toast's id, restarts its time, and shows a kind not on screen with its queued options", () => {
    toasts.show("update", { content: { type: "message", message: "Checking" } });
    const { id } = current()!;
    vi.advanceTimersByTime(3000);
    toasts.update("update", { content: { type: "message", message: "Ready" }, tone: "error" });
    expect(current()).toMatchObject({ id, content: { message: "Ready" }, tone: "error", durationMs: 3200 });
    vi.advanceTimersByTime(3199);
    expect(current()?.exiting).toBe(false);

    toasts.show("offline", { persistent: true, content: { type: "message", message: "Offline" } });
    toasts.show("pin");
    toasts.update("offline", { tone: "error" });
    expect(current()).toMatchObject({ kind: "offline", persistent: true, tone: "error", content: { message: "Offline" } });
  });
});

describe("toastMessageFromError", () => {
  const long = `${"a".repeat(98)} ${"b".repeat(201)}`;
  const noLateSpace = `${"a".repeat(97)} ${"b".repeat(202)}`;
  it.each([
    ["an error's message with white space made single", new Error("  Disk\n\tfull  now "), "Disk full now"],
    ["a plain text", "Network down", "Network down"],
    ["the fallback for an empty message", new Error(" \n "), "Fallback"],
    ["the fallback for a record", { code: 1 }, "Fallback"],
    ["a cut at a space at index 98", long, `${"a".repeat(98)}…`],
    ["a hard cut when the last space is earlier", noLateSpace, `${noLateSpace.slice(0, 139)}…`],
  ])("%s", (_name, error, text) => {
    const message = toastMessageFromError(error, "Fallback");
    expect(message).toBe(text);
    expect(message.length).toBeLessThanOrEqual(140);
  });
});

describe("toast host", () => {
  it("shows the kind's text, pauses under the pointer, hides on a click, and runs an action without hiding", () => {
    render(<ModeToastHost controller={toasts} captureShowsBlankWindow />);
    expect(screen.queryByRole("status")).toBeNull();
    act(() => toasts.show("stealth"));
    expect(screen.getByRole("status").textContent).toBe("Stealth on. Kestro is off the taskbar; screen sharing and captures still show it");
    fireEvent.pointerEnter(screen.getByRole("status"));
    advance(5000);
    expect(current()?.exiting).toBe(false);
    fireEvent.pointerLeave(screen.getByRole("status"));
    fireEvent.click(screen.getByRole("status"));
    expect(current()?.exiting).toBe(true);
    advance(180);
    expect(screen.queryByRole("status")).toBeNull();

    const onClick = vi.fn();
    act(() => toasts.show("update", { tone: "error", content: { type: "message", message: "Couldn’t download the update" }, action: { label: "Download", onClick } }));
    expect(screen.getByRole("alert").getAttribute("aria-live")).toBe("assertive");
    fireEvent.click(screen.getByRole("button", { name: "Download" }));
    expect(onClick).toHaveBeenCalledOnce();
    expect(current()?.exiting).toBe(false);
  });
});
