import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../shared/failures", () => ({
  errorCategory: (failure: unknown) => `category:${String(failure)}`,
  signInErrorCategory: (failure: unknown) => `sign-in:${String(failure)}`,
}));

import { AccountSessionClient, formatMinorCurrency, type AccountClientDeps, type AccountRecord } from "./accountSession";

type Handler = (args: Record<string, unknown> | undefined) => unknown;

function account(userId = "u1", extra: Partial<AccountRecord> = {}): AccountRecord {
  return { profile: { user_id: userId, email: `${userId}@example.com` }, entitlement: { tier: "free" }, billing: {}, ...extra };
}

// A program whose commands answer through handlers the test sets; a handler that throws fails the
// call with what it throws.
function fakeProgram() {
  const handlers = new Map<string, Handler>();
  const listeners = new Map<string, (payload: unknown) => void>();
  const calls: { command: string; args?: Record<string, unknown> }[] = [];
  const tracked: [string, Record<string, unknown>][] = [];
  const identities: (string | null)[] = [];
  const page = new EventTarget();
  let language = "en";
  const languageListeners = new Set<() => void>();
  const state = { online: true };
  handlers.set("account_cached", () => null);
  handlers.set("account_login_status", () => null);
  handlers.set("account_me", () => account());
  const deps: AccountClientDeps = {
    invoke: (async (command: string, args?: Record<string, unknown>) => {
      calls.push({ command, args });
      const handler = handlers.get(command);
      if (!handler) throw `no handler for ${command}`;
      return handler(args);
    }) as AccountClientDeps["invoke"],
    listen: async (event, handler) => {
      listeners.set(event, handler as (payload: unknown) => void);
      return async () => void listeners.delete(event);
    },
    page: page as unknown as Window,
    online: () => state.online,
    now: () => Date.now(),
    setTimeout: (callback, ms) => setTimeout(callback, ms),
    clearTimeout: (handle) => clearTimeout(handle as number),
    track: (event, properties) => void tracked.push([event, properties as Record<string, unknown>]),
    identify: (id) => void identities.push(id),
    language: () => language,
    onLanguageChanged: (callback) => {
      languageListeners.add(callback);
      return () => languageListeners.delete(callback);
    },
  };
  return {
    deps,
    handlers,
    calls,
    tracked,
    identities,
    page,
    state,
    count: (command: string) => calls.filter((call) => call.command === command).length,
    send: (event: string, payload: unknown = null) => listeners.get(event)?.(payload),
    setLanguage: (next: string) => {
      language = next;
      for (const callback of languageListeners) callback();
    },
  };
}

let program: ReturnType<typeof fakeProgram>;
let client: AccountSessionClient;
const state = () => client.getSnapshot();
const settle = () => vi.advanceTimersByTimeAsync(0);

async function startClient() {
  client = new AccountSessionClient(program.deps);
  client.start();
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-03-01T10:00:00Z"));
  vi.spyOn(console, "error").mockImplementation(() => {});
  program = fakeProgram();
});
afterEach(() => client?.end());

describe("refresh", () => {
  it("shows the confirmed account and sets the analytics identity", async () => {
    await startClient();
    expect(state()).toMatchObject({ account: account(), balanceConfirmed: true, loading: false, error: null });
    expect(program.identities).toEqual(["u1"]);
  });

  it("starting offline shows the saved record next to the offline error and reads the local history owner", async () => {
    program.state.online = false;
    program.handlers.set("account_cached", () => account("saved"));
    program.handlers.set("account_local_history_owner", () => "saved");
    await startClient();
    expect(program.count("account_me")).toBe(0);
    expect(state()).toMatchObject({ account: account("saved"), error: "NETWORK_UNAVAILABLE", localHistoryOwner: "saved", loading: false, balanceConfirmed: false });
  });

  it("losing the network after a confirmation keeps the account and retries after 2, 5 and 15 s, then every minute", async () => {
    await startClient();
    program.state.online = false;
    program.page.dispatchEvent(new Event("offline"));
    await settle();
    expect(state()).toMatchObject({ account: account(), error: "NETWORK_UNAVAILABLE", balanceConfirmed: false });
    const refreshedAt: number[] = [];
    const started = Date.now();
    program.deps.online = () => (refreshedAt.push(Date.now() - started), program.state.online);
    for (const wait of [2000, 5000, 15000, 60000, 60000]) await vi.advanceTimersByTimeAsync(wait);
    expect(refreshedAt).toEqual([2000, 7000, 22000, 82000, 142000]);
    program.state.online = true;
    await vi.advanceTimersByTimeAsync(60000);
    expect(state()).toMatchObject({ error: null, balanceConfirmed: true });
    await vi.advanceTimersByTimeAsync(600000);
    expect(refreshedAt).toHaveLength(6);
  });

  it("AUTH_REQUIRED signs out without an error; other errors keep the account", async () => {
    await startClient();
    program.handlers.set("account_me", () => {
      throw "SERVER_ERROR";
    });
    await client.refresh();
    expect(state()).toMatchObject({ account: account(), error: "SERVER_ERROR", balanceConfirmed: false });
    program.handlers.set("account_me", () => {
      throw "AUTH_REQUIRED";
    });
    await client.refresh();
    expect(state()).toMatchObject({ account: null, error: null });
    expect(program.identities).toEqual(["u1", null]);
  });

  it("only the newest of overlapping refreshes changes the state", async () => {
    await startClient();
    let answer!: (record: AccountRecord) => void;
    program.handlers.set("account_me", () => new Promise((resolve) => (answer = resolve)));
    const first = client.refresh();
    const firstAnswer = answer;
    const second = client.refresh();
    answer(account("new"));
    await second;
    firstAnswer(account("old"));
    await first;
    expect(state().account?.profile.user_id).toBe("new");
  });

  it("waits for the saved record before it shows CLIENT_UPDATE_REQUIRED, and refreshes on focus once a refresh has completed", async () => {
    let cached!: (record: AccountRecord | null) => void;
    program.handlers.set("account_cached", () => new Promise((resolve) => (cached = resolve)));
    program.handlers.set("account_me", () => {
      throw "CLIENT_UPDATE_REQUIRED";
    });
    await startClient();
    expect(state()).toMatchObject({ error: null, loading: true });
    cached(account("saved"));
    await settle();
    expect(state()).toMatchObject({ account: account("saved"), error: "CLIENT_UPDATE_REQUIRED", loading: false });
    const before = program.count("account_me");
    program.page.dispatchEvent(new Event("focus"));
    await settle();
    expect(program.count("account_me")).toBe(before + 1);
  });

  it("account-changed starts over; usage events within 500 ms refresh once", async () => {
    await startClient();
    let answer!: (record: AccountRecord) => void;
    program.handlers.set("account_me", () => new Promise((resolve) => (answer = resolve)));
    program.send("account-changed");
    expect(state()).toMatchObject({ loading: true, account: null, balanceConfirmed: false });
    answer(account("u2"));
    await settle();
    expect(state()).toMatchObject({ loading: false, account: account("u2") });
    program.handlers.set("account_me", () => account("u2"));
    const before = program.count("account_me");
    for (let i = 0; i < 3; i++) {
      program.page.dispatchEvent(new Event("kestro-usage-changed"));
      await vi.advanceTimersByTimeAsync(100);
    }
    await vi.advanceTimersByTimeAsync(400);
    expect(program.count("account_me")).toBe(before + 1);
  });
});

describe("run", () => {
  it("runs one command at a time: a second click while busy calls nothing and returns false", async () => {
    await startClient();
    let done!: () => void;
    program.handlers.set("account_open_billing", () => new Promise<void>((resolve) => (done = resolve)));
    const first = client.run("account_open_billing", { owner: "u1", action: "portal" });
    expect(await client.run("account_open_billing", { owner: "u1", action: "portal" })).toBe(false);
    expect(state().busy).toBe(true);
    done();
    expect(await first).toBe(true);
    expect(state().busy).toBe(false);
    expect(program.count("account_open_billing")).toBe(1);
    expect(program.tracked).toEqual([
      ["billing_action", { action: "portal", phase: "started" }],
      ["billing_action", { action: "portal", phase: "succeeded" }],
    ]);
  });

  it("reports checkouts by plan and leaves other billing actions unreported", async () => {
    await startClient();
    program.handlers.set("account_open_billing", (args) => {
      if (args?.action === "weekly") throw "CHECKOUT_UNAVAILABLE";
      return null;
    });
    expect(await client.run("account_open_billing", { owner: "u1", action: "monthly" })).toBe(true);
    expect(await client.run("account_open_billing", { owner: "u1", action: "weekly" })).toBe(false);
    expect(await client.run("account_open_billing", { owner: "u1", action: "inspect" })).toBe(true);
    expect(state().error).toBeNull();
    expect(program.tracked).toEqual([
      ["checkout_started", { plan: "month" }],
      ["checkout_opened", { plan: "month" }],
      ["checkout_started", { plan: "week" }],
      ["checkout_failed", { plan: "week", category: "category:CHECKOUT_UNAVAILABLE" }],
    ]);
  });

  it("reports a browser sign-in from start to completion, and an e-mail code that fails", async () => {
    await startClient();
    program.handlers.set("account_sign_in", () => null);
    program.handlers.set("account_login_status", () => Math.floor(Date.now() / 1000) + 60);
    expect(await client.run("account_sign_in", { provider: "google" })).toBe(true);
    await settle();
    expect(state().oauthPending).toBe(true);
    program.handlers.set("account_login_status", () => null);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(state().oauthPending).toBe(false);
    await client.refresh();
    program.handlers.set("account_verify_otp", () => {
      throw "INVALID_CODE";
    });
    expect(await client.run("account_verify_otp", { email: "a@example.com", code: "123456" })).toBe(false);
    expect(state().error).toBe("INVALID_CODE");
    await client.refresh();
    expect(program.tracked).toEqual([
      ["sign_in_attempt", { method: "google", phase: "started" }],
      ["sign_in_attempt", { method: "google", phase: "browser_opened" }],
      ["sign_in_attempt", { method: "google", phase: "completed" }],
      ["sign_in_attempt", { method: "email", phase: "code_submitted" }],
      ["sign_in_attempt", { method: "email", phase: "failed", category: "sign-in:INVALID_CODE" }],
    ]);
    program.handlers.set("account_logout", () => null);
    await client.run("account_logout");
    expect(program.identities.at(-1)).toBeNull();
  });
});

describe("account errors", () => {
  it("end a browser sign-in as failed, show the error and read the login status again", async () => {
    await startClient();
    program.handlers.set("account_sign_in", () => null);
    await client.run("account_sign_in", { provider: "apple" });
    const reads = program.count("account_login_status");
    program.send("account-error", "CALLBACK_PORT_UNAVAILABLE");
    await settle();
    expect(state().error).toBe("CALLBACK_PORT_UNAVAILABLE");
    expect(program.count("account_login_status")).toBe(reads + 1);
    expect(program.tracked.at(-1)).toEqual(["sign_in_attempt", { method: "apple", phase: "failed", category: "sign-in:CALLBACK_PORT_UNAVAILABLE" }]);
    await client.refresh();
    expect(program.tracked.at(-1)?.[1]).not.toMatchObject({ phase: "completed" });
  });
});

describe("confirmation polling", () => {
  it("refreshes every 5 s for 24 refreshes, then every 30 s, until the change is confirmed", async () => {
    program.handlers.set("account_me", () => account("u1", { billing: { pending_interval: "month" } }));
    await startClient();
    const start = program.count("account_me");
    await vi.advanceTimersByTimeAsync(24 * 5000);
    expect(program.count("account_me") - start).toBe(24);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(program.count("account_me") - start).toBe(24);
    await vi.advanceTimersByTimeAsync(1);
    expect(program.count("account_me") - start).toBe(25);
    program.handlers.set("account_me", () => account("u1", { billing: { pending_interval: null } }));
    await vi.advanceTimersByTimeAsync(30_000);
    await vi.advanceTimersByTimeAsync(300_000);
    expect(program.count("account_me") - start).toBe(26);
  });
});

describe("e-mail language", () => {
  const withLocales = (email: string, auth: string) =>
    account("u1", { profile: { user_id: "u1", email: "u1@example.com", email_locale: email, auth_email_locale: auth }, capabilities: { email_locale: true, auth_email_locale: true } });

  it("is left alone when it matches, sent once when the interface language changes, and not retried after a failure", async () => {
    program.handlers.set("account_me", () => withLocales("en", "en"));
    program.handlers.set("account_update_email_locale", () => null);
    await startClient();
    expect(program.count("account_update_email_locale")).toBe(0);
    program.setLanguage("de-AT");
    await settle();
    await client.refresh();
    await settle();
    expect(program.calls.filter((c) => c.command === "account_update_email_locale").map((c) => c.args)).toEqual([{ owner: "u1", locale: "de" }]);
    program.handlers.set("account_update_email_locale", () => {
      throw "FAILED";
    });
    program.setLanguage("xx");
    await settle();
    program.setLanguage("fr");
    await settle();
    program.setLanguage("en-US");
    await settle();
    expect(program.calls.filter((c) => c.command === "account_update_email_locale").map((c) => c.args?.locale)).toEqual(["de", "en", "fr"]);
    expect(console.error).toHaveBeenCalledWith("Could not synchronize the account email language", "FAILED");
  });
});

describe("formatMinorCurrency", () => {
  it.each([
    [1000, "EUR", "en-US", "€10"],
    [1050, "eur", "en-US", "€10.50"],
    [1000, "JPY", "en-US", "¥1,000"],
    [1000, "ISK", "en-US", "ISK 10"],
    [12345, "KWD", "en-US", "KWD 12.345"],
    [999, "USD", "de-DE", "9,99 $"],
  ])("%d %s in %s is %s", (amount, currency, locale, text) => {
    expect(formatMinorCurrency(amount, currency, locale).replace(/\u00a0/g, " ")).toBe(text);
  });
});
