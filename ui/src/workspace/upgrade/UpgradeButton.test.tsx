import { act, render, renderHook, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it } from "vitest";

import { ModeToastController } from "../../controls/modeToast";
import type { AccountRecord } from "../../shared/commands";
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import { SignedInAccountProvider } from "../signedInAccount";
import { AccountActionsContext } from "./accountActions";
import { UpgradeButton, useCreditsGate } from "./UpgradeButton";

function record(tier: "free" | "pro", extra: Partial<AccountRecord> = {}): AccountRecord {
  return { profile: { user_id: "u1", email: "a@b.c" }, entitlement: { tier, credits: { remaining: 0, reserved: 0, limit: 10, is_unlimited: false } as never }, ...extra };
}

function provider(account: AccountRecord, balanceConfirmed = true) {
  return ({ children }: { children: ReactNode }) => (
    <SignedInAccountProvider value={account}>
      <AccountActionsContext.Provider value={{ refresh: () => Promise.resolve(), balanceConfirmed }}>{children}</AccountActionsContext.Provider>
    </SignedInAccountProvider>
  );
}

let ipc: FakeIpc;
beforeEach(() => {
  ipc = installFakeIpc("main");
});

const opened = () => ipc.calls.filter((call) => call.command === "open_pro_window").map((call) => call.args);

describe("the sidebar's upgrade button", () => {
  it.each([
    ["a free account", record("free"), "Upgrade to PRO"],
    ["a PRO account on a pass", record("pro", { billing: { paid_access: { kind: "pass", paid_until: "2026-05-02T00:00:00Z" } } }), "Keep PRO"],
    ["a PRO subscriber", record("pro", { billing: { subscription: { status: "active" } } }), null],
  ])("for %s reads %s", (_who, account, label) => {
    render(<UpgradeButton />, { wrapper: provider(account) });
    expect(screen.queryByRole("button")?.textContent ?? null).toBe(label);
  });

  it("opens the plans, and says so when it cannot", async () => {
    const toasts = new ModeToastController();
    ipc.reply("open_pro_window", () => {
      throw "INVALID_WINDOW";
    });
    render(<UpgradeButton toasts={toasts} />, { wrapper: provider(record("free")) });
    await userEvent.click(screen.getByRole("button", { name: "Upgrade to PRO" }));
    expect(opened()).toEqual([{ owner: "u1", reason: "upgrade" }]);
    await waitFor(() =>
      expect(toasts.getSnapshot()).toMatchObject({ kind: "session", tone: "error", durationMs: 6000, content: { message: "Unable to complete this request. Please try again." } }),
    );
  });
});

describe("the credits gate", () => {
  it("stops a free account with a confirmed empty balance and opens the plans for its credits", async () => {
    ipc.reply("open_pro_window", () => null);
    const toasts = new ModeToastController();
    toasts.show("credits", { content: { type: "message", message: "1 credits left" } });
    const empty = renderHook(() => useCreditsGate(toasts), { wrapper: provider(record("free")) });
    let stopped = false;
    act(() => void (stopped = empty.result.current()));
    expect(stopped).toBe(true);
    expect(toasts.getSnapshot()?.exiting).toBe(true);
    await waitFor(() => expect(opened()).toEqual([{ owner: "u1", reason: "credits" }]));

    for (const wrapper of [provider(record("free"), false), provider(record("pro"))]) {
      const open = renderHook(() => useCreditsGate(toasts), { wrapper });
      expect(open.result.current()).toBe(false);
    }
    expect(opened()).toHaveLength(1);
  });
});
