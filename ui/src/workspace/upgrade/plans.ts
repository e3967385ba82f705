// The plans of the upgrade dialog and the account facts the dialog and the plan notices derive
// from the account record and the billing offer.
import type { AccountRecord, BillingOffer } from "../../shared/commands";

export type PlanInterval = "pass" | "month";

export interface Plan {
  interval: PlanInterval;
  action: "pass" | "monthly";
  title: string;
}

export const PLANS: readonly Plan[] = [
  { interval: "pass", action: "pass", title: "PRO Interview Pass" },
  { interval: "month", action: "monthly", title: "PRO Monthly" },
];

/** The plan of an interval. */
export function planOf(interval: PlanInterval): Plan {
  return PLANS.find((plan) => plan.interval === interval)!;
}

export type { BillingOffer } from "../../shared/commands";

export const DEFAULT_PASS_DAYS = 3;
/** The saving the month card shows while the prices load. */
export const PLACEHOLDER_SAVING_PERCENT = 73;

/** The plans offered: the pass only while the offer is unknown or has a price for it. */
export function offeredPlans(offer: BillingOffer | null): Plan[] {
  return PLANS.filter((plan) => plan.interval !== "pass" || !offer || !!offer.pass_price_id);
}

export function passDays(offer: BillingOffer): number {
  return typeof offer.pass_days === "number" && offer.pass_days > 0 ? offer.pass_days : DEFAULT_PASS_DAYS;
}

/** The month plan's price for a day, in minor units. */
export function monthDailyAmount(offer: BillingOffer): number {
  return Math.round(offer.month_amount / 30);
}

/** How much less a day the month plan costs than the pass, in percent; null when it is not cheaper. */
export function monthSavingPercent(offer: BillingOffer): number | null {
  if (!(offer.pass_amount > 0)) return null;
  const percent = Math.round((1 - offer.month_amount / 30 / (offer.pass_amount / passDays(offer))) * 100);
  return percent > 0 ? percent : null;
}

/** The selected interval: the one being confirmed when it is a plan's, else the month; always the
 * month while a pass is ending or when the chosen plan is not offered. */
export function selectedInterval(chosen: PlanInterval | null, pendingInterval: unknown, passEnding: boolean, offer: BillingOffer | null): PlanInterval {
  if (passEnding) return "month";
  const wanted: PlanInterval = chosen ?? (pendingInterval === "pass" || pendingInterval === "month" ? pendingInterval : "month");
  return offeredPlans(offer).some((plan) => plan.interval === wanted) ? wanted : "month";
}

/** The arguments of a plan's billing action. */
export function checkoutArgs(interval: PlanInterval, offer: BillingOffer, credit: number): { priceId: string; expectedTotal?: number } {
  const priceId = String((interval === "pass" ? offer.pass_price_id : offer.month_price_id) ?? "");
  if (offer.pass_credit_amount === undefined || offer.pass_credit_amount === null) return { priceId };
  return { priceId, expectedTotal: interval === "pass" ? offer.pass_amount : offer.month_amount - credit };
}

/** What the dialog derives from the account. */
export interface ProFacts {
  pro: boolean;
  activation: boolean;
  upgraded: boolean;
  passEnding: string | null;
  needsOffer: boolean;
  pastDue: boolean;
}

export function proFacts(account: AccountRecord | null): ProFacts {
  const pro = account?.entitlement?.tier === "pro";
  const billing = account?.billing;
  const activation = pro && !!billing?.activation_id;
  const upgraded = activation && !!billing?.activation_upgrade;
  const paid = billing?.paid_access;
  const passEnding = pro && !activation && paid?.kind === "pass" && paid.paid_until ? paid.paid_until : null;
  const status = billing?.subscription?.status;
  return { pro, activation, upgraded, passEnding, needsOffer: !pro || passEnding !== null, pastDue: status === "past_due" || status === "unpaid" };
}

/** Credits left: remaining plus reserved; null when unknown or unlimited. */
export function creditsLeft(account: AccountRecord | null): number | null {
  const credits = account?.entitlement?.credits;
  if (!credits || credits.is_unlimited) return null;
  const { remaining, reserved } = credits;
  const valid = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value) && value >= 0;
  return valid(remaining) && valid(reserved) ? remaining + reserved : null;
}

/** The low-credit notice's text key and count, or null when it would say nothing. */
export function lowCreditText(credits: number, minutesRemaining: number | null | undefined): { key: string; count?: number } {
  if (typeof minutesRemaining !== "number" || !(minutesRemaining > 0)) return { key: "pro.notices.creditsLeft", count: Math.ceil(credits * 10) / 10 };
  if (minutesRemaining < 1) return { key: "pro.notices.lessThanMinute" };
  return { key: "pro.notices.minutesLeft", count: Math.ceil(minutesRemaining) };
}

export const LOW_CREDITS_THRESHOLD = 5;
export const PASS_NOTICE_WINDOW_MS = 24 * 60 * 60 * 1000;

/** Whether a pass ending at `paidUntil` is announced now: it ends within a day and has not ended. */
export function passEndsSoon(paidUntil: string, now: number): boolean {
  const end = Date.parse(paidUntil);
  return Number.isFinite(end) && end > now && end - now <= PASS_NOTICE_WINDOW_MS;
}
