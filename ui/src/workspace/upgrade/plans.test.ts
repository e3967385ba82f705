import { describe, expect, it } from "vitest";

import type { AccountRecord } from "../../shared/commands";
import { checkoutArgs, creditsLeft, lowCreditText, monthDailyAmount, monthSavingPercent, offeredPlans, passEndsSoon, selectedInterval, type BillingOffer } from "./plans";

const offer: BillingOffer = { currency: "usd", pass_amount: 1500, pass_days: 3, month_amount: 3900, pass_price_id: "price_pass", month_price_id: "price_month" };

function withCredits(credits: unknown): AccountRecord {
  return { profile: { user_id: "u1", email: "a@b.c" }, entitlement: { tier: "free", credits: credits as never } };
}

describe("prices", () => {
  it.each([
    // month 39.00 / 30 = 1.30 a day against a 3-day pass at 5.00 a day: 74 % less.
    [offer, 130, 74],
    // Without pass days the pass lasts 3 days.
    [{ ...offer, pass_days: null }, 130, 74],
    // A month dearer a day than the pass saves nothing.
    [{ ...offer, pass_amount: 300 }, 130, null],
    [{ ...offer, month_amount: 2995 }, 100, 80],
  ])("month %#: a day costs %s and saves %s percent", (value, daily, saving) => {
    expect(monthDailyAmount(value)).toBe(daily);
    expect(monthSavingPercent(value)).toBe(saving);
  });

  it("offers the pass only with its price, and selects the month unless a pass is chosen, pending and offered", () => {
    expect(offeredPlans(null).map((plan) => plan.interval)).toEqual(["pass", "month"]);
    expect(offeredPlans({ ...offer, pass_price_id: null }).map((plan) => plan.interval)).toEqual(["month"]);
    expect(selectedInterval(null, "pass", false, offer)).toBe("pass");
    expect(selectedInterval(null, "weekly", false, offer)).toBe("month");
    expect(selectedInterval("pass", null, true, offer)).toBe("month");
    expect(selectedInterval("pass", null, false, { ...offer, pass_price_id: null })).toBe("month");
  });

  it("sends the expected total only with a pass credit in the offer", () => {
    expect(checkoutArgs("month", offer, 0)).toEqual({ priceId: "price_month" });
    expect(checkoutArgs("pass", { ...offer, pass_credit_amount: 1500 }, 0)).toEqual({ priceId: "price_pass", expectedTotal: 1500 });
    expect(checkoutArgs("month", { ...offer, pass_credit_amount: 1500 }, 1500)).toEqual({ priceId: "price_month", expectedTotal: 2400 });
  });
});

describe("credits", () => {
  it.each([
    [{ remaining: 3, reserved: 0.25, is_unlimited: false }, 3.25],
    [{ remaining: 0, reserved: 0, is_unlimited: false }, 0],
    [{ remaining: 3, reserved: 1, is_unlimited: true }, null],
    [{ remaining: null, reserved: 1, is_unlimited: false }, null],
    [{ remaining: 3, is_unlimited: false }, null],
    [{ remaining: -1, reserved: 1, is_unlimited: false }, null],
    [{ remaining: Number.POSITIVE_INFINITY, reserved: 0, is_unlimited: false }, null],
    [null, null],
  ])("%o leave %s", (credits, left) => {
    expect(creditsLeft(withCredits(credits))).toBe(left);
  });

  it.each([
    [3.25, null, { key: "pro.notices.creditsLeft", count: 3.3 }],
    [3.25, 0, { key: "pro.notices.creditsLeft", count: 3.3 }],
    [2, 0.5, { key: "pro.notices.lessThanMinute" }],
    [2, 4.2, { key: "pro.notices.minutesLeft", count: 5 }],
  ])("%s credits with %s minutes read %o", (credits, minutes, text) => {
    expect(lowCreditText(credits, minutes)).toEqual(text);
  });

  it("announces a pass end within its last day, not before and not after it ended", () => {
    const now = Date.parse("2026-05-01T12:00:00Z");
    expect(passEndsSoon("2026-05-02T11:00:00Z", now)).toBe(true);
    expect(passEndsSoon("2026-05-02T13:00:00Z", now)).toBe(false);
    expect(passEndsSoon("2026-05-01T11:00:00Z", now)).toBe(false);
    expect(passEndsSoon("not a date", now)).toBe(false);
  });
});
