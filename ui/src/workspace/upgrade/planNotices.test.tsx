import { act, render } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";

import { ModeToastController } from "../../controls/modeToast";
import type { AccountRecord } from "../../shared/commands";
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import { LONGEST_TIMER_MS, usePlanNotices, type ListenCredits, type NoticeClock } from "./planNotices";

const NOW = Date.parse("2026-05-01T12:00:00Z");
const HOUR = 3_600_000;

function manualClock() {
  const timers: { at: number; callback: () => void }[] = [];
  const waits: number[] = [];
  let now = NOW;
  const clock: NoticeClock = {
    now: () => now,
    setTimeout: (callback, ms) => {
      waits.push(ms);
      const timer = { at: now + ms, callback };
      timers.push(timer);
      return timer;
    },
    clearTimeout: (handle) => void timers.splice(timers.indexOf(handle as (typeof timers)[number]) >>> 0, 1),
  };
  const advance = (ms: number) =>
    act(() => {
      now += ms;
      for (const timer of timers.filter((entry) => entry.at <= now)) {
        timers.splice(timers.indexOf(timer), 1);
        timer.callback();
      }
    });
  return { clock, advance, waits };
}

function onPass(paidUntil: string): AccountRecord {
  return { profile: { user_id: "u1", email: "a@b.c" }, entitlement: { tier: "pro" }, billing: { paid_access: { kind: "pass", paid_until: paidUntil } } };
}

function free(remaining: number, reserved: number, resetsAt = "2026-06-01T00:00:00Z"): AccountRecord {
  return {
    profile: { user_id: "u1", email: "a@b.c" },
    entitlement: { tier: "free", credits: { remaining, reserved, limit: 10, is_unlimited: false } as never, resets_at: resetsAt },
  };
}

function Notices(props: { account: AccountRecord; toasts: ModeToastController; clock: NoticeClock; listen?: ListenCredits }) {
  usePlanNotices({ account: props.account, balanceConfirmed: true, toasts: props.toasts, clock: props.clock, listen: props.listen });
  return null;
}

let ipc: FakeIpc;
beforeEach(() => {
  window.localStorage.clear();
  ipc = installFakeIpc("main");
  ipc.reply("open_pro_window", () => null);
});

const message = (toasts: ModeToastController) => {
  const content = toasts.getSnapshot()?.content;
  return content?.type === "message" ? content.message : null;
};

describe("the pass-ending notice", () => {
  it("shows once per pass end, also after a restart, and its action opens the plans", async () => {
    const { clock } = manualClock();
    const toasts = new ModeToastController();
    const paidUntil = new Date(NOW + 23 * HOUR).toISOString();
    const first = render(<Notices account={onPass(paidUntil)} toasts={toasts} clock={clock} />);
    expect(toasts.getSnapshot()).toMatchObject({ kind: "pass", durationMs: 10_000 });
    expect(message(toasts)).toMatch(/^Your Interview Pass ends .+\. Switch to Monthly to keep PRO — the pass counts toward your first month\.$/);
    expect(window.localStorage.getItem("kestro-pass-ending:u1")).toBe(paidUntil);
    act(() => toasts.getSnapshot()!.action!.onClick());
    await act(() => Promise.resolve());
    expect(ipc.calls.filter((call) => call.command === "open_pro_window").map((call) => call.args)).toEqual([{ owner: "u1", reason: "upgrade" }]);
    first.unmount();

    const restarted = new ModeToastController();
    render(<Notices account={onPass(paidUntil)} toasts={restarted} clock={clock} />);
    expect(restarted.getSnapshot()).toBeNull();
  });

  it("waits for the pass's last day to begin", () => {
    const { clock, advance } = manualClock();
    const toasts = new ModeToastController();
    render(<Notices account={onPass(new Date(NOW + 30 * HOUR).toISOString())} toasts={toasts} clock={clock} />);
    expect(toasts.getSnapshot()).toBeNull();
    advance(5 * HOUR);
    expect(toasts.getSnapshot()).toBeNull();
    advance(HOUR);
    expect(toasts.getSnapshot()?.kind).toBe("pass");
  });

  it("reaches a last day beyond the longest timer a page can set in steps", () => {
    const { clock, advance, waits } = manualClock();
    const toasts = new ModeToastController();
    render(<Notices account={onPass(new Date(NOW + 40 * 24 * HOUR).toISOString())} toasts={toasts} clock={clock} />);
    expect(waits).toEqual([LONGEST_TIMER_MS]);
    advance(LONGEST_TIMER_MS);
    expect(toasts.getSnapshot()).toBeNull();
    expect(waits).toEqual([LONGEST_TIMER_MS, 39 * 24 * HOUR - LONGEST_TIMER_MS]);
    advance(39 * 24 * HOUR - LONGEST_TIMER_MS);
    expect(toasts.getSnapshot()?.kind).toBe("pass");
  });
});

describe("the low-credit notice", () => {
  it("tells a free account its credits rounded up, once per reset period", () => {
    const { clock } = manualClock();
    const toasts = new ModeToastController();
    const view = render(<Notices account={free(3, 0.25)} toasts={toasts} clock={clock} />);
    expect(message(toasts)).toBe("3.3 credits left");
    expect(toasts.getSnapshot()).toMatchObject({ kind: "credits", durationMs: 6000 });
    act(() => toasts.hide("credits"));
    view.rerender(<Notices account={free(2, 0)} toasts={toasts} clock={clock} />);
    expect(toasts.getSnapshot()).toMatchObject({ exiting: true, content: { message: "3.3 credits left" } });
    view.rerender(<Notices account={free(2, 0, "2026-07-01T00:00:00Z")} toasts={toasts} clock={clock} />);
    expect(message(toasts)).toBe("2 credits left");
  });

  it("forgets the period above 5 credits, hides itself at none, and follows a running Listen's budget", () => {
    const { clock } = manualClock();
    const toasts = new ModeToastController();
    const view = render(<Notices account={free(4, 0)} toasts={toasts} clock={clock} />);
    act(() => toasts.hide("credits"));
    view.rerender(<Notices account={free(8, 0)} toasts={toasts} clock={clock} />);
    expect(window.localStorage.getItem("kestro-low-credits:u1")).toBeNull();
    view.rerender(<Notices account={free(4, 0)} toasts={toasts} clock={clock} />);
    expect(message(toasts)).toBe("4 credits left");
    view.rerender(<Notices account={free(0, 0)} toasts={toasts} clock={clock} />);
    expect(toasts.getSnapshot()?.exiting).toBe(true);

    const listening = (budget: ListenCredits["budget"]): ListenCredits => ({ engaged: true, budget, demoRunning: false });
    window.localStorage.clear();
    const other = new ModeToastController();
    view.rerender(<Notices account={free(9, 0)} toasts={other} clock={clock} listen={listening(null)} />);
    expect(other.getSnapshot()).toBeNull();
    view.rerender(<Notices account={free(9, 0)} toasts={other} clock={clock} listen={listening({ remainingCredits: 1, minutesRemaining: 3.2 })} />);
    expect(message(other)).toBe("About 4 minutes of Listen left");
  });
});
