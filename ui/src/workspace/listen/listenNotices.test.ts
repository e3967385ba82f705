import { describe, expect, it, vi } from "vitest";
import { i18n } from "../../shared/i18n";
import { ModeToastController, type ToastTimers } from "../../controls/modeToast";
import { initialListenStatus, type ListenStatus } from "./listenController";
import { ListenNotices } from "./listenNotices";

/** Timers run by hand: `advance(ms)` fires what falls due. */
function manualTimers(): ToastTimers & { advance(ms: number): void } {
  let now = 0;
  let next = 0;
  const due = new Map<number, { at: number; run: () => void }>();
  return {
    now: () => now,
    setTimeout(run, ms) {
      due.set(++next, { at: now + ms, run });
      return next;
    },
    clearTimeout: (handle) => void due.delete(handle as number),
    advance(ms) {
      now += ms;
      for (const [id, entry] of [...due].sort((a, b) => a[1].at - b[1].at)) {
        if (entry.at > now || !due.has(id)) continue;
        due.delete(id);
        entry.run();
      }
    },
  };
}

function setup() {
  const timers = manualTimers();
  const toasts = new ModeToastController(timers);
  const showError = vi.fn();
  const notices = new ListenNotices({ t: i18n.t.bind(i18n), showError, toasts, timers });
  const shown = () => {
    const toast = toasts.getSnapshot();
    return toast && !toast.exiting ? { kind: toast.kind, message: toast.content.type === "message" ? toast.content.message : "", durationMs: toast.durationMs } : null;
  };
  return { timers, toasts, notices, showError, shown };
}

const running = (patch: Partial<ListenStatus> = {}): ListenStatus => ({ ...initialListenStatus, active: true, phase: "listening", sessionId: "s1", ...patch });

describe("Listen notices", () => {
  it("warns once per session five minutes before the limit, at once when less remains", () => {
    const { timers, notices, shown } = setup();
    notices.update(running({ listenDeadlineAtMs: 600_000 }), false);
    timers.advance(299_000);
    expect(shown()).toBeNull();
    timers.advance(1_000);
    expect(shown()).toEqual({ kind: "listen", message: "Listen stops in 5 minutes. You can start a new session afterward", durationMs: 5_000 });
    timers.advance(6_000);
    notices.update(running({ listenDeadlineAtMs: 600_000, transcript: "x" }), false);
    timers.advance(1_000);
    expect(shown()).toBeNull();
    notices.update(running({ sessionId: "s2", listenDeadlineAtMs: 400_000 }), false);
    expect(shown()?.kind).toBe("listen");
  });

  it("says nothing about the limit during a demo", () => {
    const { notices, shown } = setup();
    notices.update(running({ listenDeadlineAtMs: 1 }), true);
    expect(shown()).toBeNull();
  });

  it("shows the silent-audio warning for 12 s once per active period and hides it when the warning clears", () => {
    const { toasts, notices, shown } = setup();
    notices.update(running({ warning: "SYSTEM_AUDIO_SILENT" }), false);
    expect(shown()).toEqual({
      kind: "listenWarning",
      message: "No system audio yet. If the other person is already speaking, check that Kestro may record system audio",
      durationMs: 12_000,
    });
    notices.update(running({ warning: null }), false);
    expect(toasts.getSnapshot()?.exiting ?? true).toBe(true);
    notices.update(running({ warning: "SYSTEM_AUDIO_SILENT" }), false);
    expect(shown()).toBeNull();
    notices.update({ ...initialListenStatus }, false);
    notices.update(running({ warning: "SYSTEM_AUDIO_SILENT" }), false);
    expect(shown()?.kind).toBe("listenWarning");
  });

  it("shows each failure once, never during a demo", () => {
    const { notices, showError } = setup();
    notices.update({ ...initialListenStatus, phase: "error", error: "AUDIO_CAPTURE_INTERRUPTED" }, false);
    notices.update({ ...initialListenStatus, phase: "error", error: "AUDIO_CAPTURE_INTERRUPTED" }, false);
    notices.update({ ...initialListenStatus, phase: "error", error: "DEMO_INPUT_LIMIT", demoScenarioId: "q1" }, false);
    expect(showError.mock.calls).toEqual([["AUDIO_CAPTURE_INTERRUPTED"]]);
  });

  it.each([
    ["a plain stop", { stopReason: null }, false, "Listen stopped"],
    ["ten minutes of silence", { stopReason: "silence" }, false, "Listen stopped after 10 minutes without audio"],
    ["a session switch", { stopReason: null }, true, null],
    ["a failure", { phase: "error" as const, error: "X" }, false, null],
  ])("tells of the end after %s", (_name, patch, quiet, message) => {
    const { notices, shown } = setup();
    notices.ended({ ...initialListenStatus, ...patch }, quiet);
    expect(shown()?.message ?? null).toBe(message);
  });
});
