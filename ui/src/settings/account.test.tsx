import { cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("../shared/analytics", () => ({ trackEvent: () => {}, identifyUser: () => {} }));

import type { AccountRecord } from "../clients/accountSession";
import { installFakeIpc } from "../testing/fakeIpc";
import { avatarColor, fnv1a } from "./AccountAvatar";
import { AccountSettings, signInErrorKey } from "./AccountSettings";
import { EmailCodeField, enterCode } from "./EmailCodeField";
import { formatRemaining } from "./UsagePanel";

afterEach(async () => {
  cleanup();
  await new Promise((resolve) => setTimeout(resolve, 0));
});

describe("the code field", () => {
  it.each([
    ["123 456 pasted at slot 4 fills all six", "", 3, "123 456", { value: "123456", focus: 5 }],
    ["fewer digits fill from the slot", "1", 2, "78", { value: "1 78", focus: 4 }],
    ["digits past the sixth slot are dropped", "", 4, "789", { value: "    78", focus: 5 }],
    ["an empty input clears the slot", "123456", 2, "", { value: "12 456", focus: 2 }],
    ["seven digits change nothing", "12", 0, "1234567", null],
    ["a letter changes nothing", "12", 2, "3a", null],
  ])("%s", (_name, value, slot, text, expected) => {
    expect(enterCode(value, slot, text)).toEqual(expected);
  });

  it("moves back and clears on Backspace in an empty slot, and keeps to the six slots with the arrows", async () => {
    const user = userEvent.setup();
    function Field() {
      const [value, setValue] = useState("12");
      return <EmailCodeField value={value} onChange={setValue} />;
    }
    render(<Field />);
    const slot = (n: number) => screen.getByRole("textbox", { name: `Verification code ${n}` }) as HTMLInputElement;
    expect(screen.getByRole("group", { name: "Verification code" })).toBeTruthy();
    await user.click(slot(3));
    await user.keyboard("{Backspace}");
    expect([slot(1).value, slot(2).value]).toEqual(["1", ""]);
    expect(document.activeElement).toBe(slot(2));
    await user.click(slot(6));
    await user.keyboard("{ArrowRight}");
    expect(document.activeElement).toBe(slot(6));
    await user.keyboard("{ArrowLeft}");
    expect(document.activeElement).toBe(slot(5));
  });
});

describe("account texts", () => {
  it.each([
    [null, null],
    ["LOGIN_CANCELLED", null],
    ["RATE_LIMITED", "rateLimited"],
    ["NETWORK_UNAVAILABLE", "offline"],
    ["AUTH_FAILED", "authFailed"],
    ["IDENTITY_ALREADY_LINKED", "identityAlreadyLinked"],
    ["CALLBACK_PORT_UNAVAILABLE", "callbackPortUnavailable"],
    ["LOGIN_EXPIRED", "loginFailed"],
    ["INVALID_AUTH_CALLBACK_STATE", "loginFailed"],
    ["PROVIDER_AUTH_FAILED", "loginFailed"],
    ["SOMETHING_ELSE", "failed"],
  ])("the sign-in error %s shows %s", (error, key) => {
    expect(signInErrorKey(error)).toBe(key);
  });

  it("hashes the user id with 32-bit FNV-1a for the avatar colour, the same every time", () => {
    expect([fnv1a(""), fnv1a("a")]).toEqual([2166136261, 0xe40c292c]);
    expect(avatarColor("a")).toBe(["rose", "peach", "sage", "teal", "sky", "lavender"][0xe40c292c % 6]);
    expect(avatarColor("user-1")).toBe(avatarColor("user-1"));
  });

  it("shows a balance between 0 and 1 as <1", () => {
    expect([formatRemaining(0.4, "en"), formatRemaining(null, "en"), formatRemaining(1234.6, "en")]).toEqual(["<1", "0", "1,235"]);
  });
});

function account(overrides: Partial<AccountRecord> = {}): AccountRecord {
  return {
    profile: { user_id: "user-1", email: "ada@example.com" },
    entitlement: { tier: "pro", credits: { remaining: 10, limit: 10, is_unlimited: true } },
    billing: { subscription: { status: "active", paid_until: null }, portal_available: true },
    login_provider: null,
    ...overrides,
  };
}

function accountIpc(record: AccountRecord | null, error: string | null = null) {
  const ipc = installFakeIpc("settings");
  ipc.reply("account_cached", () => null);
  ipc.reply("account_login_status", () => null);
  ipc.reply("account_me", () => (record ? record : Promise.reject(error ?? "AUTH_REQUIRED")));
  return ipc;
}

describe("the account panel", () => {
  it("with a pending browser sign-in disables the providers and hides the e-mail field", async () => {
    const ipc = accountIpc(null);
    ipc.reply("account_login_status", () => Math.floor(Date.now() / 1000) + 300);
    render(<AccountSettings />);
    await screen.findByText("Complete sign-in in your browser");
    expect(screen.getAllByRole("button", { name: /Continue with/ }).map((button) => (button as HTMLButtonElement).disabled)).toEqual([true, true, true]);
    expect(screen.queryByRole("textbox", { name: "Email" })).toBeNull();
    expect(screen.getByRole("button", { name: "Send code" })).toHaveProperty("disabled", true);
  });

  it("sends a code in the interface language, then signs in with six digits", async () => {
    const ipc = accountIpc(null);
    ipc.reply("account_send_otp", () => null);
    ipc.reply("account_verify_otp", () => null);
    const user = userEvent.setup();
    render(<AccountSettings />);
    await user.type(await screen.findByRole("textbox", { name: "Email" }), "ada@example.com");
    await user.click(screen.getByRole("button", { name: "Send code" }));
    await screen.findByText("Check your email for a sign-in code");
    expect(ipc.calls.find((call) => call.command === "account_send_otp")?.args).toEqual({ email: "ada@example.com", locale: "en" });
    const submit = screen.getByRole("button", { name: "Sign in" });
    expect(submit).toHaveProperty("disabled", true);
    await user.click(screen.getByRole("textbox", { name: "Verification code 1" }));
    await user.paste("123 456");
    await waitFor(() => expect(submit).toHaveProperty("disabled", false));
    await user.click(submit);
    await waitFor(() => expect(ipc.calls.find((call) => call.command === "account_verify_otp")?.args).toEqual({ email: "ada@example.com", code: "123456" }));
  });

  it("offers a yearly subscription the switch to monthly, confirms it, then inspects again", async () => {
    const ipc = accountIpc(account());
    let inspections = 0;
    ipc.reply("account_open_billing", (call) => {
      if (call.args.action === "offer") return { month_amount: 1000, currency: "eur" };
      if (call.args.action === "inspect") {
        inspections += 1;
        return { status: "active", interval: "year", interval_count: 1, period_end: "2027-03-01T00:00:00Z", cancel_at_period_end: false, scheduled: null };
      }
      return null;
    });
    const user = userEvent.setup();
    render(<AccountSettings />);
    await screen.findByText(/1 year/);
    await user.click(await screen.findByRole("button", { name: "Switch to monthly" }));
    expect(screen.getByText("Confirm this subscription change")).toBeTruthy();
    expect(screen.getByText(/^Switch to PRO · €10 \/ month on /)).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Confirm" }));
    await waitFor(() => expect(inspections).toBe(2));
    const actions = ipc.calls.filter((call) => call.command === "account_open_billing").map((call) => call.args.action);
    expect(actions.slice(actions.indexOf("change_monthly"))).toEqual(["change_monthly", "inspect"]);
  });

  it("shows the error alert for an inspection with interval count 0", async () => {
    const ipc = accountIpc(account());
    ipc.reply("account_open_billing", (call) =>
      call.args.action === "inspect" ? { status: "active", interval: "month", interval_count: 0, period_end: 0, cancel_at_period_end: false, scheduled: null } : null,
    );
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<AccountSettings />);
    expect((await screen.findByRole("alert")).textContent).toBe("Unable to complete this request. Please try again.");
  });

  it("shows no text for a cancelled sign-in and the table's text for other errors", async () => {
    accountIpc(null, "RATE_LIMITED");
    render(<AccountSettings />);
    expect((await screen.findByRole("alert")).textContent).toBe("Too many attempts. Please wait before trying again.");
    cleanup();
    accountIpc(null, "LOGIN_CANCELLED");
    render(<AccountSettings />);
    await screen.findByRole("button", { name: "Send code" });
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
