// The account session client: the latest account record the program reported, kept fresh. It
// refreshes after account, billing and usage events, on window focus and when the network comes
// back, retries while offline, and polls while a plan change is being confirmed. Account and
// billing commands go through `run`, one at a time, with sign-in and billing progress reported to
// analytics. The module also keeps the account's e-mail language in step with the interface
// language, and holds the billing, link and currency pieces the account views share.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";

import * as analytics from "../shared/analytics";
import type { AnalyticsProperties } from "../shared/analytics";
import type { AccountRecord, BillingAction, BillingArgs, BillingOffer, CommandName, ProReason } from "../shared/commands";
import type { Events } from "../shared/events";
import { ExternalStore } from "../shared/externalStore";
import { errorCategory, signInErrorCategory } from "../shared/failures";
import { i18n, normalizeLocale } from "../shared/i18n";
import { invokeCommand, listen, type CallArgs, type UnlistenFn } from "../shared/ipc";

export type { AccountCredits, AccountRecord } from "../shared/commands";

export interface AccountSessionState {
  account: AccountRecord | null;
  balanceConfirmed: boolean;
  localHistoryOwner: string | null;
  loading: boolean;
  busy: boolean;
  error: string | null;
  oauthPending: boolean;
}

export const NETWORK_UNAVAILABLE = "NETWORK_UNAVAILABLE";
export const AUTH_REQUIRED = "AUTH_REQUIRED";
export const CLIENT_UPDATE_REQUIRED = "CLIENT_UPDATE_REQUIRED";
export const ACCOUNT_EVENTS_UNAVAILABLE = "ACCOUNT_EVENTS_UNAVAILABLE";

/** Sign-in providers, in display order, with their images. */
export const signInProviders = ["google", "apple", "azure"] as const;
export type SignInProvider = (typeof signInProviders)[number];
export const providerImages: Record<SignInProvider, string> = {
  google: "/images/providers/google.png",
  apple: "/images/providers/apple.svg",
  azure: "/images/providers/microsoft.svg",
};

/** Waits before the 1st, 2nd and 3rd retry while offline; every later retry waits a minute. */
export const OFFLINE_RETRY_DELAYS_MS = [2000, 5000, 15000] as const;
export const OFFLINE_RETRY_LATER_MS = 60_000;
export const CONFIRMATION_POLL_MS = 5000;
export const CONFIRMATION_POLL_FAST_COUNT = 24;
export const CONFIRMATION_POLL_SLOW_MS = 30_000;
export const USAGE_REFRESH_DELAY_MS = 500;

/** The text of a failure: an error string as it is, an error's message, a record's code. */
export function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === "object" && typeof (failure as { code?: unknown }).code === "string") {
    return (failure as { code: string }).code;
  }
  return String(failure);
}

// ---- What the client reaches outside itself; tests give their own.

/** The program's events the client follows. */
type AccountEvent = "billing-updated" | "billing-returned" | "account-profile-changed" | "account-changed" | "account-error";
type PageEvents = Pick<Window, "addEventListener" | "removeEventListener">;

export interface AccountClientDeps {
  invoke: typeof invokeCommand;
  listen<E extends AccountEvent>(event: E, handler: (payload: Events[E]) => void): Promise<UnlistenFn>;
  page: PageEvents | null;
  online(): boolean;
  /** Milliseconds since the epoch. */
  now(): number;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  track(event: string, properties: AnalyticsProperties): void;
  identify(userId: string | null): void;
  language(): string;
  onLanguageChanged(callback: () => void): () => void;
}

export const programAccount: AccountClientDeps = {
  invoke: invokeCommand,
  listen: (event, handler) => listen(event, (record) => handler(record.payload)),
  page: typeof window === "undefined" ? null : window,
  online: () => (typeof navigator === "undefined" ? true : navigator.onLine),
  now: () => Date.now(),
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as number),
  track: (event, properties) => analytics.trackEvent(event, properties),
  identify: (userId) => analytics.identifyUser(userId),
  language: () => i18n.language,
  onLanguageChanged: (callback) => {
    i18n.on("languageChanged", callback);
    return () => i18n.off("languageChanged", callback);
  },
};

// ---- Sign-in reporting: one browser attempt and one method awaiting completion per page.

type SignInMethod = SignInProvider | "email";
const signIn: { browser: SignInMethod | null; awaiting: SignInMethod | null } = { browser: null, awaiting: null };

const SIGN_IN_COMMANDS = new Set(["account_sign_in", "account_send_otp", "account_verify_otp", "account_cancel_login"]);

function signInMethod(command: CommandName, args: unknown): SignInMethod | null {
  switch (command) {
    case "account_send_otp":
    case "account_verify_otp":
      return "email";
    case "account_cancel_login":
      return signIn.browser;
    case "account_sign_in": {
      const provider = args && typeof args === "object" && "provider" in args ? args.provider : null;
      return signInProviders.find((known) => known === provider) ?? null;
    }
    default:
      return null;
  }
}

async function reportedSignIn<N extends CommandName>(deps: AccountClientDeps, command: N, ...call: CallArgs<N>): Promise<void> {
  const method = signInMethod(command, call[0]);
  if (command === "account_sign_in") signIn.browser = method;
  const phase = command === "account_verify_otp" ? "code_submitted" : command === "account_cancel_login" ? null : "started";
  if (method) {
    if (phase) deps.track("sign_in_attempt", { method, phase });
    signIn.awaiting = method;
  }
  try {
    await deps.invoke(command, ...call);
  } catch (error) {
    if (method) deps.track("sign_in_attempt", { method, phase: "failed", category: signInErrorCategory(error) });
    signIn.awaiting = null;
    throw error;
  }
  const done = command === "account_sign_in" ? "browser_opened" : command === "account_send_otp" ? "code_sent" : command === "account_cancel_login" ? "cancelled" : null;
  if (method && done) deps.track("sign_in_attempt", { method, phase: done });
  if (command === "account_cancel_login") {
    signIn.browser = null;
    signIn.awaiting = null;
  }
}

// ---- Billing

const PLAN_NAMES: Record<string, string> = { three_day: "three_day", weekly: "week", monthly: "month", pass: "pass" };
const BILLING_ACTIONS = new Set(["restore", "portal", "change_monthly", "cancel_change", "resume_subscription"]);

/** The action of a call's arguments ("" without one). */
function actionOf(args: unknown): string {
  return args && typeof args === "object" && "action" in args && typeof args.action === "string" ? args.action : "";
}

/** Sends a billing action of `account_open_billing`, reporting checkouts and billing actions. */
async function reportedBilling<T>(deps: AccountClientDeps, action: string, send: () => Promise<T>): Promise<T> {
  const plan = Object.hasOwn(PLAN_NAMES, action) ? PLAN_NAMES[action] : null;
  const reported = BILLING_ACTIONS.has(action);
  if (plan) deps.track("checkout_started", { plan });
  if (reported) deps.track("billing_action", { action, phase: "started" });
  let reply: T;
  try {
    reply = await send();
  } catch (error) {
    if (plan) deps.track("checkout_failed", { plan, category: errorCategory(error) });
    if (reported) deps.track("billing_action", { action, phase: "failed", category: errorCategory(error) });
    throw error;
  }
  if (plan) deps.track("checkout_opened", { plan });
  if (reported) deps.track("billing_action", { action, phase: "succeeded" });
  return reply;
}

/** Runs a billing action of `account_open_billing`, reporting checkouts and billing actions. */
export function openBilling<A extends BillingAction>(args: BillingArgs<A>) {
  return reportedBilling(programAccount, args.action, () => invokeCommand("account_open_billing", args));
}

/** Asks the program for the upgrade dialog, from this window or another. */
export function openProWindow(owner: string, reason: ProReason): Promise<null> {
  return invokeCommand("open_pro_window", { owner, reason });
}

export { openExternal } from "../shared/ipc";

// ---- E-mail language

/** The interface language as one of the ten supported codes, "en" when it is none of them. */
export function emailLanguage(tag: string | null | undefined): string {
  return normalizeLocale(tag);
}

// ---- Currency

/** An amount in minor units as currency in the locale; whole amounts without fraction digits. */
export function formatMinorCurrency(amount: number, currency: string, locale: string): string {
  const code = currency.toUpperCase();
  let divisor = 100;
  if (code !== "ISK" && code !== "UGX") {
    let digits = 2;
    try {
      digits = new Intl.NumberFormat("en", { style: "currency", currency: code }).resolvedOptions().maximumFractionDigits ?? 2;
    } catch {
      digits = 2;
    }
    divisor = 10 ** digits;
  }
  const value = amount / divisor;
  const whole = Number.isInteger(value) ? { minimumFractionDigits: 0, maximumFractionDigits: 0 } : {};
  return new Intl.NumberFormat(locale, { style: "currency", currency: code, ...whole }).format(value);
}

// ---- The session

type TimerName = "retry" | "usage" | "login" | "poll";

const initialState: AccountSessionState = {
  account: null,
  balanceConfirmed: false,
  localHistoryOwner: null,
  loading: true,
  busy: false,
  error: null,
  oauthPending: false,
};

export class AccountSessionClient extends ExternalStore<AccountSessionState> {
  readonly #deps: AccountClientDeps;
  #ended = false;
  // Which start() the client is in: a registration that settles after a later end() and start()
  // belongs to the earlier one and is undone.
  #generation = 0;
  #request = 0;
  #confirmed = false;
  #completedOnce = false;
  #retryStep = 0;
  #timers: Record<TimerName, unknown> = { retry: null, usage: null, login: null, poll: null };
  #loginExpiry: number | null = null;
  #running = false;
  #cachedRead: Promise<void> = Promise.resolve();
  #polling = false;
  #pollCount = 0;
  #emailSyncKey: string | null = null;
  #emailQueue: Promise<void> = Promise.resolve();
  #emailSynced = new Map<string, string>();
  #emailFailed = new Set<string>();
  #cleanups: (() => void)[] = [];

  constructor(deps: AccountClientDeps = programAccount) {
    super(initialState);
    this.#deps = deps;
  }

  start(): void {
    this.#ended = false;
    const generation = ++this.#generation;
    const deps = this.#deps;
    const onPage = (event: string, handler: () => void) => {
      deps.page?.addEventListener(event, handler);
      this.#cleanups.push(() => deps.page?.removeEventListener(event, handler));
    };
    onPage("focus", () => this.#completedOnce && void this.refresh());
    onPage("online", () => this.#completedOnce && void this.refresh());
    onPage("offline", () => void this.refresh());
    onPage("kestro-usage-changed", () => {
      if (this.#timers.usage === null) this.#arm("usage", USAGE_REFRESH_DELAY_MS, () => void this.refresh());
    });
    const onProgram = <E extends AccountEvent>(event: E, handler: (payload: Events[E]) => void) => {
      const current = () => !this.#ended && this.#generation === generation;
      deps.listen(event, (payload) => current() && handler(payload)).then(
        (unlisten) => {
          if (!current()) void unlisten();
          else this.#cleanups.push(() => void unlisten());
        },
        () => this.#set({ error: ACCOUNT_EVENTS_UNAVAILABLE }),
      );
    };
    for (const event of ["billing-updated", "billing-returned", "account-profile-changed"] as const) onProgram(event, () => void this.refresh());
    onProgram("account-changed", () => {
      this.#confirmed = false;
      this.#retryStep = 0;
      this.#clear("retry");
      this.#set({ loading: true, balanceConfirmed: false, account: null, localHistoryOwner: null });
      void this.refresh();
      void this.#readLoginStatus();
    });
    onProgram("account-error", (payload) => {
      const error = failureText(payload);
      if (signIn.browser) deps.track("sign_in_attempt", { method: signIn.browser, phase: "failed", category: signInErrorCategory(error) });
      if (signIn.awaiting === signIn.browser) signIn.awaiting = null;
      signIn.browser = null;
      this.#set({ error });
      void this.#readLoginStatus();
    });
    this.#cleanups.push(deps.onLanguageChanged(() => this.#syncEmailLanguage()));

    const cached = deps.invoke("account_cached");
    void this.refresh();
    const startRequest = this.#request;
    this.#cachedRead = cached.then(
      (account) => {
        if (this.#ended || !account || this.#request !== startRequest || this.#completedOnce) return;
        deps.identify(account.profile.user_id);
        this.#set({ account, loading: false });
      },
      () => {},
    );
    void this.#readLoginStatus();
  }

  /** Ends the client: requests in flight no longer change anything, timers and listeners stop. */
  end(): void {
    this.#ended = true;
    this.#request += 1;
    for (const timer of Object.keys(this.#timers) as TimerName[]) this.#clear(timer);
    for (const cleanup of this.#cleanups.splice(0)) cleanup();
  }

  refresh = async (): Promise<void> => {
    if (this.#ended) return;
    const request = ++this.#request;
    this.#clear("retry");
    let record: AccountRecord;
    try {
      if (!this.#deps.online()) throw NETWORK_UNAVAILABLE;
      record = await this.#deps.invoke("account_me");
    } catch (failure) {
      if (request === this.#request) await this.#refreshFailed(failureText(failure), request);
      this.#finish(request);
      return;
    }
    if (request !== this.#request) return;
    this.#deps.identify(record.profile.user_id);
    if (signIn.awaiting) {
      this.#deps.track("sign_in_attempt", { method: signIn.awaiting, phase: "completed" });
      signIn.awaiting = null;
    }
    this.#confirmed = true;
    this.#retryStep = 0;
    const shown = this.state.account;
    const account = shown && JSON.stringify(shown) === JSON.stringify(record) ? shown : record;
    this.#set({ account, balanceConfirmed: true, localHistoryOwner: null, error: null });
    this.#finish(request);
  };

  async #refreshFailed(error: string, request: number): Promise<void> {
    this.#set({ balanceConfirmed: false, localHistoryOwner: null });
    if (error === AUTH_REQUIRED) {
      this.#confirmed = false;
      this.#retryStep = 0;
      this.#deps.identify(null);
      this.#set({ account: null, error: null });
    } else if (error === NETWORK_UNAVAILABLE && this.#confirmed) {
      this.#set({ error });
      const delay = OFFLINE_RETRY_DELAYS_MS[this.#retryStep] ?? OFFLINE_RETRY_LATER_MS;
      this.#retryStep += 1;
      this.#arm("retry", delay, () => void this.refresh());
    } else if (error === NETWORK_UNAVAILABLE) {
      this.#set({ account: null, error });
      try {
        const owner = await this.#deps.invoke("account_local_history_owner");
        if (request === this.#request) this.#set({ localHistoryOwner: owner ?? null });
      } catch (failure) {
        if (request === this.#request) this.#set({ error: failureText(failure) });
      }
    } else {
      if (error === CLIENT_UPDATE_REQUIRED) await this.#cachedRead;
      if (request === this.#request) this.#set({ error });
    }
  }

  #finish(request: number): void {
    if (request !== this.#request) return;
    this.#completedOnce = true;
    this.#set({ loading: false });
  }

  /** Runs an account command, one at a time: false when another one runs or this one failed (its
   * failure is then the state's error). */
  run = async <N extends CommandName>(command: N, ...call: CallArgs<N>): Promise<boolean> => {
    if (this.#running) return false;
    this.#running = true;
    this.#set({ busy: true, ...(this.state.error === NETWORK_UNAVAILABLE ? {} : { error: null }) });
    let ok = true;
    try {
      if (command === "account_open_billing") await reportedBilling(this.#deps, actionOf(call[0]), () => this.#deps.invoke(command, ...call));
      else if (SIGN_IN_COMMANDS.has(command)) await reportedSignIn(this.#deps, command, ...call);
      else await this.#deps.invoke(command, ...call);
      if (command === "account_logout") {
        this.#deps.identify(null);
        signIn.browser = null;
        signIn.awaiting = null;
      }
    } catch (failure) {
      ok = false;
      if (!this.#ended) this.#set({ error: failureText(failure) });
    }
    this.#running = false;
    if (!this.#ended) this.#set({ busy: false });
    void this.#readLoginStatus();
    return ok;
  };

  async #readLoginStatus(): Promise<void> {
    if (this.#ended) return;
    let expiry: number | null;
    try {
      expiry = (await this.#deps.invoke("account_login_status")) ?? null;
    } catch (failure) {
      if (!this.#ended) this.#set({ error: failureText(failure) });
      return;
    }
    if (this.#ended) return;
    this.#loginExpiry = expiry;
    this.#clear("login");
    if (expiry !== null) {
      const wait = Math.max(0, expiry * 1000 - this.#deps.now());
      this.#arm("login", wait, () => void this.#readLoginStatus());
    }
    this.#set({ oauthPending: this.#loginExpiry !== null });
  }

  // Polls while a plan change is being confirmed: every 5 s for 24 refreshes, then every 30 s,
  // each wait starting when the previous refresh has finished.
  #followConfirmation(): void {
    const pending = this.state.account?.billing?.pending_interval;
    const active = pending !== undefined && pending !== null;
    if (active && !this.#polling && !this.#ended) {
      this.#polling = true;
      this.#pollCount = 0;
      this.#schedulePoll();
    } else if (!active && this.#polling) {
      this.#polling = false;
      this.#clear("poll");
    }
  }

  #schedulePoll(): void {
    const wait = this.#pollCount < CONFIRMATION_POLL_FAST_COUNT ? CONFIRMATION_POLL_MS : CONFIRMATION_POLL_SLOW_MS;
    this.#arm("poll", wait, async () => {
      await this.refresh();
      this.#pollCount += 1;
      if (this.#polling && !this.#ended) this.#schedulePoll();
    });
  }

  #syncEmailLanguage(): void {
    if (this.#ended) return;
    const account = this.state.account;
    const user = account?.profile.user_id;
    const capabilities = account?.capabilities;
    if (!account || !user || !capabilities?.email_locale) return;
    const language = emailLanguage(this.#deps.language());
    const profile = account.profile;
    const key = JSON.stringify([user, language, profile.email_locale ?? null, profile.auth_email_locale ?? null, !!capabilities.auth_email_locale]);
    if (key === this.#emailSyncKey) return;
    this.#emailSyncKey = key;
    const pair = `${user}\n${language}`;
    if (this.#emailFailed.has(pair)) return;
    this.#emailQueue = this.#emailQueue.then(async () => {
      const synced = this.#emailSynced.get(user);
      const inStep =
        (synced === undefined || synced === language) &&
        profile.email_locale === language &&
        (!capabilities.auth_email_locale || profile.auth_email_locale === language);
      if (inStep || this.#emailFailed.has(pair)) return;
      try {
        await this.#deps.invoke("account_update_email_locale", { owner: user, locale: language });
        this.#emailSynced.set(user, language);
      } catch (error) {
        this.#emailFailed.add(pair);
        console.error("Could not synchronize the account email language", error);
      }
    });
  }

  #clear(timer: TimerName): void {
    const handle = this.#timers[timer];
    if (handle === null) return;
    this.#deps.clearTimeout(handle);
    this.#timers[timer] = null;
  }

  #arm(timer: TimerName, ms: number, callback: () => void): void {
    this.#clear(timer);
    this.#timers[timer] = this.#deps.setTimeout(() => {
      this.#timers[timer] = null;
      callback();
    }, ms);
  }

  #set(change: Partial<AccountSessionState>): void {
    if (this.#ended) return;
    const next = { ...this.state, ...change };
    if ((Object.keys(change) as (keyof AccountSessionState)[]).every((key) => Object.is(next[key], this.state[key]))) return;
    const accountChanged = next.account !== this.state.account;
    this.publish(next);
    if (accountChanged) {
      this.#followConfirmation();
      this.#syncEmailLanguage();
    }
  }
}

/** The signed-in account of this window, kept fresh, and the one way to run account commands. */
export function useAccountSession(deps?: AccountClientDeps) {
  const [client] = useState(() => new AccountSessionClient(deps));
  useEffect(() => {
    client.start();
    return () => client.end();
  }, [client]);
  const state = useSyncExternalStore(client.subscribe, client.getSnapshot);
  return { ...state, refresh: client.refresh, run: client.run };
}

/** What useAccountSession gives a view. */
export type AccountSession = ReturnType<typeof useAccountSession>;

/** The billing offer for `owner`, read while enabled; only the latest read may change it. */
export function useBillingOffer(owner: string | null | undefined, enabled: boolean) {
  const [state, setState] = useState<{ offer: BillingOffer | null; error: boolean; loading: boolean }>({ offer: null, error: false, loading: false });
  const latest = useRef(0);
  const inputs = useRef<string | null>(null);
  const [reads, setReads] = useState(0);
  const reload = useCallback(() => setReads((count) => count + 1), []);
  useEffect(() => {
    const request = ++latest.current;
    const key = JSON.stringify([owner ?? null, enabled]);
    const inputsChanged = key !== inputs.current;
    inputs.current = key;
    setState((previous) => ({ offer: inputsChanged ? null : previous.offer, error: false, loading: !!(enabled && owner) }));
    if (!enabled || !owner) return;
    invokeCommand("account_open_billing", { owner, action: "offer" }).then(
      (offer) => request === latest.current && setState({ offer, error: false, loading: false }),
      () => request === latest.current && setState({ offer: null, error: true, loading: false }),
    );
    return () => {
      if (latest.current === request) latest.current += 1;
    };
  }, [owner, enabled, reads]);
  return { ...state, reload };
}
