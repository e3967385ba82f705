// The notices of a plan running out: a pass about to end and a free balance running low. Each is
// shown once per pass end or reset period, remembered in the window's local storage.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";

import { openProWindow } from "../../clients/accountSession";
import { modeToast, type ModeToastController } from "../../controls/modeToast";
import type { AccountRecord } from "../../shared/commands";
import { i18n } from "../../shared/i18n";
import { LOW_CREDITS_THRESHOLD, PASS_NOTICE_WINDOW_MS, creditsLeft, lowCreditText, passEndsSoon, proFacts } from "./plans";

export const PASS_ENDING_KEY = "kestro-pass-ending:";
export const LOW_CREDITS_KEY = "kestro-low-credits:";
export const PASS_TOAST_MS = 10_000;
export const CREDITS_TOAST_MS = 6000;
export const LONGEST_TIMER_MS = 2_147_483_647;

/** What the Listen feature tells the notices about its credit budget. */
export interface ListenCredits {
  /** Listen runs for this user, or is connecting. */
  engaged: boolean;
  budget: { remainingCredits: number; minutesRemaining?: number | null } | null;
  demoRunning: boolean;
}

export interface NoticeClock {
  now(): number;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const pageClock: NoticeClock = {
  now: () => Date.now(),
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as number),
};

function stored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function store(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // A notice that cannot be remembered may show again; nothing else depends on it.
  }
}

function upgrade(owner: string): void {
  openProWindow(owner, "upgrade").catch((error: unknown) => console.error("Could not open PRO plans", error));
}

export function usePlanNotices(props: {
  account: AccountRecord;
  balanceConfirmed: boolean;
  listen?: ListenCredits;
  toasts?: ModeToastController;
  clock?: NoticeClock;
}): void {
  const { t } = useTranslation();
  const toasts = props.toasts ?? modeToast;
  const clock = props.clock ?? pageClock;
  const shown = useSyncExternalStore(toasts.subscribe, toasts.getSnapshot);
  const otherToast = shown !== null && !shown.exiting;
  const { account, listen } = props;
  const owner = account.profile.user_id;
  const facts = proFacts(account);
  const paid = account.billing?.paid_access;
  const passEnd = facts.pro && paid?.kind === "pass" && paid.paid_until ? paid.paid_until : null;

  // The pass: within its last day, once per end; re-checked when its last day begins.
  const [recheck, setRecheck] = useState(0);
  useEffect(() => {
    if (!passEnd) return;
    const end = Date.parse(passEnd);
    if (!Number.isFinite(end)) return;
    const key = PASS_ENDING_KEY + owner;
    if (passEndsSoon(passEnd, clock.now())) {
      if (otherToast || stored(key) === passEnd) return;
      store(key, passEnd);
      const date = new Intl.DateTimeFormat(i18n.language, { dateStyle: "medium", timeStyle: "short" }).format(new Date(end));
      toasts.show("pass", {
        content: { type: "message", message: t("pro.notices.passEnding", { date }) },
        durationMs: PASS_TOAST_MS,
        action: {
          label: t("pro.keepPro"),
          onClick: () => {
            toasts.hide("pass");
            upgrade(owner);
          },
        },
      });
      return;
    }
    const wait = end - PASS_NOTICE_WINDOW_MS - clock.now();
    if (wait <= 0) return;
    // A page's timer fires at once past 2^31 - 1 ms; a farther last day is reached in steps.
    const handle = clock.setTimeout(() => setRecheck((count) => count + 1), Math.min(wait, LONGEST_TIMER_MS));
    return () => clock.clearTimeout(handle);
  }, [passEnd, owner, otherToast, recheck, clock, toasts, t]);

  // Low credits of a free account, once per reset period.
  const free = account.entitlement?.tier === "free";
  const period = account.entitlement?.resets_at ?? "";
  const budget = listen?.engaged ? listen.budget : null;
  const credits = free ? (listen?.engaged ? (budget ? budget.remainingCredits : null) : props.balanceConfirmed ? creditsLeft(account) : null) : null;
  const minutes = budget?.minutesRemaining;
  useEffect(() => {
    if (credits === null) return;
    const key = LOW_CREDITS_KEY + owner;
    if (credits > LOW_CREDITS_THRESHOLD) {
      store(key, null);
      return;
    }
    if (credits <= 0) {
      if (toasts.getSnapshot()?.kind === "credits") toasts.hide("credits");
      return;
    }
    if (otherToast || listen?.demoRunning || stored(key) === period) return;
    store(key, period);
    const text = lowCreditText(credits, minutes);
    toasts.show("credits", {
      content: { type: "message", message: t(text.key, text.count === undefined ? {} : { count: text.count }) },
      durationMs: CREDITS_TOAST_MS,
      action: { label: t("pro.notices.viewPlans"), onClick: () => upgrade(owner) },
    });
  }, [credits, minutes, period, owner, otherToast, listen?.demoRunning, toasts, t]);

  // Another user or tier: the credits notice no longer applies.
  const tier = account.entitlement?.tier;
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    toasts.hide("credits");
  }, [owner, tier, toasts]);
}
