import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";

import type { AccountRecord } from "../../shared/commands";
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import { SignedInAccountProvider } from "../signedInAccount";
import { AccountActionsContext } from "./accountActions";
import { ProDialogHost } from "./ProDialogHost";

const activations = vi.hoisted(() => [] as string[]);
vi.mock("../../shared/analytics", async (original) => ({
  ...(await original<typeof import("../../shared/analytics")>()),
  recordAccessActivated: (user: string, activation: string) => activations.push(`${user} ${activation}`),
  trackEvent: () => {},
}));

const offer = { currency: "usd", pass_amount: 1500, pass_days: 3, month_amount: 3900, pass_price_id: "price_pass", month_price_id: "price_month" };

function account(change: { tier?: "free" | "pro"; billing?: AccountRecord["billing"] } = {}): AccountRecord {
  return {
    profile: { user_id: "u1", email: "a@b.c" },
    entitlement: { tier: change.tier ?? "free", credits: { remaining: 0, limit: 10, is_unlimited: false }, resets_at: "2026-06-01T00:00:00Z" },
    billing: { checkout_available: true, ...change.billing },
  };
}

function Host({ record, refresh }: { record: AccountRecord; refresh: () => Promise<void> }) {
  return (
    <SignedInAccountProvider value={record}>
      <AccountActionsContext.Provider value={{ refresh, balanceConfirmed: true }}>
        <ProDialogHost />
      </AccountActionsContext.Provider>
    </SignedInAccountProvider>
  );
}

let ipc: FakeIpc;
let requests: unknown[];
beforeEach(() => {
  activations.length = 0;
  requests = [];
  ipc = installFakeIpc("main");
  ipc.reply("take_pro_request", () => (requests.shift() ?? null) as never);
  ipc.reply("pro_dialog_closed", () => null);
  ipc.reply("open_pro_window", () => null);
  ipc.reply("account_open_billing", (call) => (call.args.action === "offer" ? offer : null));
});

const calls = (command: string) => ipc.calls.filter((call) => call.command === command).map((call) => call.args);

describe("the upgrade dialog's host", () => {
  it("takes a pending request when ready, shows the dialog for this user and reports its close", async () => {
    requests.push({ owner: "u1", reason: "upgrade" });
    const refresh = vi.fn(() => Promise.resolve());
    render(<Host record={account()} refresh={refresh} />);
    expect(await screen.findByRole("dialog")).toHaveProperty("textContent", expect.stringContaining("Be interview-ready with Kestro"));
    expect(refresh).toHaveBeenCalled();
    await screen.findByRole("group", { name: "Choose your billing period" });
    expect(screen.getByRole("radio", { name: /Monthly/ })).toHaveProperty("checked", true);
    expect(screen.getByRole("button", { name: "Upgrade to PRO Monthly" })).toBeTruthy();
    expect(screen.getByText("Save 74%")).toBeTruthy();
    expect(screen.getByText("$1.30 a day · cancel anytime")).toBeTruthy();
    expect(screen.getByRole("radio", { name: /Interview Pass/ }).closest("label")?.textContent).toBe(
      "PROInterview Pass$15 for 3 daysOne-time payment · no renewalBest for one interview",
    );

    await userEvent.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(calls("pro_dialog_closed")).toEqual([{ restore: true }]));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("answers a request for another user at once, and closes without restoring Settings when it unmounts", async () => {
    requests.push({ owner: "someone-else", reason: "upgrade" });
    const { unmount } = render(<Host record={account()} refresh={() => Promise.resolve()} />);
    await waitFor(() => expect(calls("pro_dialog_closed")).toEqual([{ restore: true }]));

    requests.push({ owner: "u1", reason: "credits" });
    act(() => ipc.send("pro-requested", null));
    expect((await screen.findByRole("dialog")).textContent).toContain("Your credits have run out — continue with PRO or wait for your balance to reset");
    unmount();
    await waitFor(() => expect(calls("pro_dialog_closed")).toEqual([{ restore: true }, { restore: false }]));
  });

  it("shows “Confirming your payment…” after a return from the payment page until the account refresh ends", async () => {
    requests.push({ owner: "u1", reason: "upgrade" });
    let refreshed: () => void = () => {};
    const refresh = vi.fn(() => new Promise<void>((resolve) => (refreshed = resolve)));
    render(<Host record={account()} refresh={refresh} />);
    await userEvent.click(await screen.findByRole("radio", { name: /Interview Pass/ }));
    expect(screen.getByRole("button", { name: "Get Interview Pass for $15" })).toBeTruthy();
    refreshed();
    await waitFor(() => expect(listeners()).toBe(1));
    act(() => ipc.send("billing-returned", null));
    expect((await screen.findByText("Confirming your payment…")).getAttribute("role")).toBe("status");
    await waitFor(() => expect(calls("account_open_billing")).toContainEqual({ owner: "u1", action: "restore" }));
    expect(screen.getByRole("dialog").getAttribute("aria-busy")).toBe("true");
    await waitFor(() => expect(refresh).toHaveBeenCalledTimes(2));
    refreshed();
    await waitFor(() => expect(screen.queryByText("Confirming your payment…")).toBeNull());
  });

  it("“Restore PRO” without a purchase says none was found", async () => {
    requests.push({ owner: "u1", reason: "upgrade" });
    render(<Host record={account()} refresh={() => Promise.resolve()} />);
    await userEvent.click(await screen.findByRole("button", { name: "Restore PRO" }));
    const line = await screen.findByText(
      "No active PRO access found yet — if you purchased with another account, sign in to that account; otherwise check again shortly",
    );
    expect(line.getAttribute("role")).toBe("status");
    expect(calls("account_open_billing")).toContainEqual({ owner: "u1", action: "restore" });
  });

  it("welcomes a PRO activation once per activation, focus or not", async () => {
    const pro = (id: string) => account({ tier: "pro", billing: { activation_id: id } });
    const { rerender } = render(<Host record={pro("act-1")} refresh={() => Promise.resolve()} />);
    await waitFor(() => expect(calls("open_pro_window")).toEqual([{ owner: "u1", reason: "welcome" }]));
    act(() => void window.dispatchEvent(new Event("focus")));
    rerender(<Host record={{ ...pro("act-1") }} refresh={() => Promise.resolve()} />);
    await waitFor(() => expect(calls("take_pro_request").length).toBeGreaterThanOrEqual(2));
    expect(calls("open_pro_window")).toHaveLength(1);
    rerender(<Host record={pro("act-2")} refresh={() => Promise.resolve()} />);
    await waitFor(() => expect(calls("open_pro_window")).toHaveLength(2));
    expect(activations).toEqual(["u1 act-1", "u1 act-2"]);
  });

  it("opens the plans once per reason and action when a free account's credits run out", async () => {
    const refresh = vi.fn(() => Promise.resolve());
    render(<Host record={account()} refresh={refresh} />);
    const exhausted = (owner: string, id: string) =>
      act(() => void window.dispatchEvent(new CustomEvent("kestro-quota-exhausted", { detail: { owner, id, reason: "credits" } })));
    exhausted("u1", "action-1");
    exhausted("u1", "action-1");
    exhausted("someone-else", "action-2");
    exhausted("u1", "action-3");
    await waitFor(() => expect(calls("open_pro_window")).toHaveLength(2));
    expect(calls("open_pro_window")).toEqual([
      { owner: "u1", reason: "credits" },
      { owner: "u1", reason: "credits" },
    ]);
    expect(refresh).toHaveBeenCalledTimes(2);
  });
});

describe("the upgrade dialog", () => {
  it("offers the month for a pass about to end, less the pass's price", async () => {
    ipc.reply("account_open_billing", (call) => (call.args.action === "offer" ? { ...offer, pass_credit_amount: 1500 } : null));
    requests.push({ owner: "u1", reason: "upgrade" });
    render(<Host record={account({ tier: "pro", billing: { paid_access: { kind: "pass", paid_until: "2026-05-02T11:00:00Z" } } })} refresh={() => Promise.resolve()} />);
    expect((await screen.findByRole("dialog")).textContent).toContain("Keep PRO after your pass");
    await screen.findByText("Your $15 pass counts toward your first month");
    expect(document.querySelector(".pro-secure")?.textContent).toBe("Secure payment with Stripe\nThen $39 / month, cancel anytime");
    await userEvent.click(screen.getByRole("button", { name: "Get Monthly for $24" }));
    await waitFor(() =>
      expect(calls("account_open_billing")).toContainEqual({ owner: "u1", action: "monthly", priceId: "price_month", expectedTotal: 2400 }),
    );
    expect(await screen.findByText("Checkout is open in your browser; PRO unlocks after payment is confirmed")).toBeTruthy();
  });

  it("acknowledges an activation before closing; a failure keeps the primary button's dialog open once", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    ipc.reply("account_open_billing", (call) => {
      if (call.args.action === "acknowledge") throw "NETWORK_UNAVAILABLE";
      return null;
    });
    requests.push({ owner: "u1", reason: "welcome" });
    render(<Host record={account({ tier: "pro", billing: { activation_id: "act-1" } })} refresh={() => Promise.resolve()} />);
    expect((await screen.findByRole("dialog")).textContent).toContain("Welcome to Kestro PRO");
    await userEvent.click(screen.getByRole("button", { name: "Let’s get started" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Unable to connect. Check your internet connection.");
    expect(calls("account_open_billing")).toEqual([{ owner: "u1", action: "acknowledge", activationId: "act-1" }]);
    await userEvent.click(screen.getByRole("button", { name: "Let’s get started" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(calls("account_open_billing")).toHaveLength(1);
    errors.mockRestore();
  });
});

function listeners(): number {
  return ipc.listeners("billing-returned");
}
