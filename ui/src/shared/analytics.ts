// Product analytics: a short, fixed list of events, each with only its allowed properties plus the
// common ones, recorded with the hosted analytics service straight from the page. Nothing is
// captured automatically, and a person is identified only by the account's user id. The project
// key and the ingestion host are built in at build time; without a valid pair analytics is off and
// its client module is never loaded. Nothing here ever fails towards a caller.
import type { AnalyticsClient, AnalyticsModule, AnalyticsProperties, OutgoingEvent } from "./analyticsLibrary";
import { invokeRaw } from "./ipc";

export type { AnalyticsClient, AnalyticsModule, AnalyticsProperties, BeforeSend, OutgoingEvent } from "./analyticsLibrary";

export const loadAnalyticsModule = (): Promise<AnalyticsModule> => import("./analyticsClient");

/** The built-in configuration: the project key, the host, and the service's two ingestion hosts. */
export interface AnalyticsConfig {
  key: string;
  host: string;
  ingestionHosts: readonly string[];
}

declare const __KESTRO_ANALYTICS__: AnalyticsConfig;
declare const __KESTRO_VERSION__: string;

export const BUILT_IN_CONFIG: AnalyticsConfig = __KESTRO_ANALYTICS__;
export const APP_VERSION: string = __KESTRO_VERSION__;

/** The service's project keys: its four-character prefix and letters and digits. */
const PROJECT_KEY = /^phc_[A-Za-z0-9]+$/;

/** Whether analytics may run: a project key of the right form and one of the two ingestion hosts. */
export function analyticsConfigured(config: AnalyticsConfig): boolean {
  return PROJECT_KEY.test(config.key) && config.host !== "" && config.ingestionHosts.includes(config.host);
}

export const VERSION_KEY = "kestro.analytics.version:production";
export const ACTIVATION_KEY_PREFIX = "kestro.analytics.activation:production:";
const IDENTITY_PREFIX = "kestro:";

const ALWAYS_ALLOWED: ReadonlySet<string> = new Set([
  "token",
  "distinct_id",
  "$device_id",
  "$user_id",
  "$anon_distinct_id",
  "$is_identified",
  "$session_id",
  "$window_id",
  "$lib",
  "$lib_version",
  "$process_person_profile",
  "surface",
  "environment",
  "app_version",
  "schema_version",
  "platform",
]);

/** The events that may leave the page, with their own properties. */
export const ALLOWED_EVENTS: Readonly<Record<string, readonly string[]>> = {
  window_opened: ["window"],
  app_installed: [],
  app_updated: ["from_version"],
  window_presented: ["window", "launch", "setup_ms", "ready_ms", "page_ms", "presented_ms", "startup_ms"],
  window_restored: ["source"],
  window_failed: ["window"],
  app_update: ["phase", "version"],
  dialog_opened: ["dialog"],
  dialog_action: ["dialog", "action"],
  upgrade_clicked: ["source"],
  paywall_viewed: ["reason", "tier"],
  plan_selected: ["plan"],
  checkout_started: ["plan"],
  checkout_opened: ["plan"],
  checkout_failed: ["plan", "category"],
  billing_returned: [],
  billing_action: ["action", "phase", "category"],
  access_activated: ["tier"],
  mode_operation: ["mode", "phase", "category", "duration_ms"],
  mode_toggled: ["mode", "enabled"],
  capture_analysis: [
    "mode",
    "backend",
    "phase",
    "post_capture_ms",
    "capture_processing_ms",
    "ocr_ms",
    "preparation_ms",
    "request_ms",
    "first_text_ms",
    "request_first_text_ms",
    "action_id",
    "category",
  ],
  sign_in_viewed: [],
  sign_in_attempt: ["method", "phase", "category"],
  onboarding_viewed: ["step"],
  onboarding_step: ["step", "deferred"],
  onboarding_completed: [],
  settings_viewed: ["tab"],
  workspace_action: ["action"],
  review_prompt: ["phase", "successful_sessions", "result", "reason", "error_code"],
  review_link_clicked: ["source"],
};

/** The filter every outgoing event passes: events off the list are dropped, properties off the
 * event's list and the common list are removed. */
export function allowListFilter<E extends OutgoingEvent>(event: E | null): E | null {
  if (!event) return event;
  const own = event.event === "$identify" ? [] : Object.hasOwn(ALLOWED_EVENTS, event.event) ? ALLOWED_EVENTS[event.event] : null;
  if (!own) return null;
  const properties = Object.fromEntries(
    Object.entries(event.properties ?? {}).filter(([name]) => ALWAYS_ALLOWED.has(name) || own.includes(name)),
  );
  return { ...event, properties };
}

export type LaunchKind = "install" | "update" | "normal";

export interface AnalyticsOptions {
  config?: AnalyticsConfig;
  version?: string;
  loadModule?: () => Promise<AnalyticsModule>;
  /** The webview's local storage (shared by the windows). */
  storage?: () => Storage;
  /** Resolves when the page is idle enough to load the client. */
  whenIdle?: () => Promise<void>;
}

/** Idle time (at most 2 s away), or 1.5 s where the engine has no idle callbacks. */
function whenPageIdle(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestIdleCallback === "function") requestIdleCallback(() => resolve(), { timeout: 2000 });
    else setTimeout(resolve, 1500);
  });
}

/** One page's analytics: not asked for yet, loading, on or off. */
export class Analytics {
  #options: AnalyticsOptions;
  #config: AnalyticsConfig;
  #version: string;
  #client: Promise<AnalyticsClient | null> | null = null;
  #common: AnalyticsProperties | null = null;
  #launch: LaunchKind | undefined;
  #activations = new Set<string>();

  constructor(options: AnalyticsOptions = {}) {
    this.#options = options;
    this.#config = options.config ?? BUILT_IN_CONFIG;
    this.#version = options.version ?? APP_VERSION;
  }

  /** The launch kind found when window "main" was opened; unset when storage could not be used. */
  get launchKind(): LaunchKind | undefined {
    return this.#launch;
  }

  /** Records one event once the client is available. */
  trackEvent(event: string, properties: AnalyticsProperties = {}): void {
    void this.#withClient((client) => client.capture(event, { ...properties, ...this.#common }));
  }

  /** At boot: window_opened, and in window "main" the install and update detection. */
  recordWindowOpened(view: string): void {
    if (view !== "main") {
      this.trackEvent("window_opened", { window: view });
      return;
    }
    let stored: string | null = null;
    let installedBefore = false;
    let usable = true;
    try {
      const storage = this.#storage();
      stored = storage.getItem(VERSION_KEY);
      installedBefore = stored !== null || Object.keys(storage).some((key) => key.startsWith("ph_"));
      storage.setItem(VERSION_KEY, this.#version);
    } catch {
      usable = false;
    }
    this.trackEvent("window_opened", { window: "main" });
    if (!usable) return;
    if (!installedBefore) this.trackEvent("app_installed");
    if (stored !== null && stored !== this.#version) this.trackEvent("app_updated", { from_version: stored });
    this.#launch = !installedBefore ? "install" : stored !== this.#version ? "update" : "normal";
  }

  /** Identifies the person by the account's user id, or makes them anonymous again (null). */
  identifyUser(userId: string | null): void {
    void this.#withClient((client) => {
      const current = client.get_distinct_id();
      if (userId === null) {
        if (current.startsWith(IDENTITY_PREFIX)) this.#reset(client);
        return;
      }
      const distinctId = IDENTITY_PREFIX + userId;
      if (current === distinctId) return;
      if (current.startsWith(IDENTITY_PREFIX)) this.#reset(client);
      client.identify(distinctId);
    });
  }

  /** Records access_activated once per user and billing activation, across restarts. */
  recordAccessActivated(userId: string, activationId: string): void {
    void this.#withClient((client) => {
      const pair = JSON.stringify([userId, activationId]);
      if (this.#activations.has(pair)) return;
      const key = ACTIVATION_KEY_PREFIX + userId;
      let held = false;
      try {
        held = this.#storage().getItem(key) === activationId;
      } catch {
        held = false;
      }
      if (held) return;
      this.#activations.add(pair);
      client.capture("access_activated", { tier: "pro", ...this.#common });
      try {
        this.#storage().setItem(key, activationId);
      } catch {
        // The next start may record it again; nothing else is lost.
      }
    });
  }

  #storage(): Storage {
    return (this.#options.storage ?? (() => localStorage))();
  }

  #reset(client: AnalyticsClient): void {
    client.reset();
    if (this.#common) client.register(this.#common);
  }

  async #withClient(use: (client: AnalyticsClient) => void): Promise<void> {
    try {
      const client = await this.#load();
      if (client) use(client);
    } catch {
      // Analytics never fails towards a caller.
    }
  }

  #load(): Promise<AnalyticsClient | null> {
    if (!this.#client) {
      this.#client = this.#start().catch(() => null);
    }
    return this.#client;
  }

  async #start(): Promise<AnalyticsClient | null> {
    const { key, host } = this.#config;
    if (!analyticsConfigured(this.#config)) return null;
    await (this.#options.whenIdle ?? whenPageIdle)();
    const [module, platform] = await Promise.all([
      (this.#options.loadModule ?? loadAnalyticsModule)(),
      invokeRaw<string>("plugin:os|platform").then(
        (name) => (typeof name === "string" && name !== "" ? name : "unknown"),
        () => "unknown",
      ),
    ]);
    this.#common = { surface: "desktop", environment: "production", app_version: this.#version, schema_version: 1, platform };
    const client = module.createClient(key, host, allowListFilter);
    client.register(this.#common);
    return client;
  }
}

const page = new Analytics();

/** Records one event of the allow-list; nothing when analytics is off. */
export function trackEvent(event: string, properties?: AnalyticsProperties): void {
  page.trackEvent(event, properties);
}

/** Called once at boot with the window's view. */
export function recordWindowOpened(view: string): void {
  page.recordWindowOpened(view);
}

/** The launch kind of this start ("install", "update", "normal"), known in window "main" once it
 * was opened; unset when local storage could not be used. */
export function launchKind(): LaunchKind | undefined {
  return page.launchKind;
}

/** Called by the account state when an account is loaded (its user id) or signed out (null). */
export function identifyUser(userId: string | null): void {
  page.identifyUser(userId);
}

/** Called by the workspace when a "pro" account carries a billing activation not yet handled. */
export function recordAccessActivated(userId: string, activationId: string): void {
  page.recordAccessActivated(userId, activationId);
}
