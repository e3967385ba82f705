// The page's error reporting. The page never talks to the error service itself: the client library
// (its own module, loaded on demand) hands each event envelope to "plugin:sentry|envelope" and each
// breadcrumb to "plugin:sentry|breadcrumb", so the page and the native side share one breadcrumb
// trail, one user and the native scrubbing. Every event is scrubbed here and enriched with the
// native diagnostics snapshot before it leaves. Once running, every own command leaves a
// breadcrumb, unexpected command failures are reported, and the heartbeat runs.
import { startHeartbeat, watchLongTasks, type PageBreadcrumb } from "./heartbeat";
import type { TelemetrySnapshot } from "./commands";
import { invokeRaw, invokeUntimed, listen, setCommandRecorder } from "./ipc";
import type { ClientBreadcrumb, OutgoingEvent, ReportingClient, ReportingModule } from "./reportingLibrary";
import { scrubValue } from "./scrub";

export type { TelemetryConfiguration, TelemetrySnapshot } from "./commands";

export type { ClientBreadcrumb, ClientSetup, OutgoingEvent, ReportContext, ReportingClient, ReportingModule } from "./reportingLibrary";

export const loadReportingModule = (): Promise<ReportingModule> => import("./errorReportingClient");

/** Failures that are part of normal use: breadcrumbs, never reports. */
export const EXPECTED_FAILURES: ReadonlySet<string> = new Set([
  "Screen capture was cancelled",
  "LOGIN_CANCELLED",
  "ACTION_CANCELLED",
  "AUTH_REQUIRED",
  "CLIENT_UPDATE_REQUIRED",
  "SELECTION_EMPTY",
  "CREDITS_EXHAUSTED",
  "DAILY_USAGE_LIMIT",
  "LISTEN_CREDIT_BALANCE_TOO_LOW",
  "DOCUMENT_PDF_NO_TEXT",
  "DOCUMENT_PDF_CHECK_TIMEOUT",
  "CAPTURE_IN_PROGRESS",
  "JOB_INVALID_URL",
  "JOB_UNSUPPORTED_PAGE",
  "JOB_MULTIPLE_LISTINGS",
  "JOB_TOO_LARGE",
  "NETWORK_UNAVAILABLE",
  "REGION_UNAVAILABLE",
]);

/** How long a message just reported keeps a console event that repeats it from being sent. */
export const REPEAT_WINDOW_MS = 10_000;
export const MAX_REPORTED_ACTIONS = 1000;

/** Messages reported as exceptions, with when. */
export class RecentMessages {
  #at = new Map<string, number>();

  remember(message: string, now: number): void {
    for (const [known, at] of this.#at) if (now - at > REPEAT_WINDOW_MS) this.#at.delete(known);
    this.#at.set(message, now);
  }

  reportedWithin(message: string, now: number): boolean {
    const at = this.#at.get(message);
    return at !== undefined && now - at < REPEAT_WINDOW_MS;
  }
}

const IPC_REQUEST = /^(?:ipc:|https?:\/\/ipc\.localhost)/;
const CODE_FOR_EXTRA = /^[A-Z][A-Z0-9_]{2,63}$/;

export interface CaptureContext {
  stage: string;
  mode: string;
  backend: string;
  actionId?: string | null;
}

export interface DiagnosticsOptions {
  loadModule?: () => Promise<ReportingModule>;
  /** Wall-clock milliseconds, for the repeat window. */
  now?: () => number;
  /** The page's query string, for the `window` tag. */
  search?: string;
  document?: Document;
}

function failureCode(error: unknown): string | undefined {
  if (typeof error === "string") return error;
  const code = error !== null && typeof error === "object" ? (error as { code?: unknown }).code : undefined;
  return typeof code === "string" ? code : undefined;
}

/** Lines of a stack that look like frames, in either engine's form. */
function frameLines(stack: string): string[] {
  return stack.split("\n").filter((line) => /^\s+at /.test(line) || /^[^\s@]*(?: code)?@.+:\d+:\d+$/.test(line));
}

function typeName(value: unknown): string {
  if (value === null) return "null";
  if (value instanceof Error) return value.name;
  if (typeof value === "object") return (value as object).constructor?.name ?? "Object";
  return typeof value;
}

/** One page's error reporting: disabled, starting, running or failed. */
export class Diagnostics {
  #options: DiagnosticsOptions;
  #now: () => number;
  #client: ReportingClient | null = null;
  #recent = new RecentMessages();
  #reportedActions = new Set<string>();
  #stops: Array<() => void> = [];

  constructor(options: DiagnosticsOptions = {}) {
    this.#options = options;
    this.#now = options.now ?? (() => Date.now());
  }

  get client(): ReportingClient | null {
    return this.#client;
  }

  /** Resolves to the running client, or null when reporting is disabled; rejects when the
   * configuration or the client module cannot be loaded. */
  async start(): Promise<ReportingClient | null> {
    const config = await invokeUntimed("telemetry_configuration");
    if (!config.enabled) return null;
    const module = await (this.#options.loadModule ?? loadReportingModule)();
    const search = this.#options.search ?? location.search;
    const client = module.startClient({
      dsn: config.dsn,
      release: config.release,
      environment: config.environment,
      tags: {
        distribution: config.distribution,
        "app.os": config.os,
        "app.arch": config.arch,
        window: new URLSearchParams(search).get("view") ?? "main",
      },
      sendEnvelope: async (envelope) => {
        await invokeRaw("plugin:sentry|envelope", { envelope });
      },
      keepBreadcrumb: (crumb) => this.#handOver(crumb),
      prepareEvent: (event) => this.#prepare(event),
    });
    this.#client = client;
    setCommandRecorder((name, elapsedMs, ...failure: unknown[]) => this.#recordCommand(name, elapsedMs, failure));
    this.#startHeartbeat(client);
    client.addBreadcrumb({ category: "app.lifecycle", message: "Webview initialized", level: "info" });
    return client;
  }

  /** Stops the heartbeat, the long-task watch and the command recorder, and closes the client. */
  async stop(): Promise<void> {
    for (const stop of this.#stops.splice(0)) stop();
    setCommandRecorder(null);
    const client = this.#client;
    this.#client = null;
    await client?.close();
  }

  /** Reports a cloud action that ended with an error code, once per action and page. */
  reportCloudActionFailure(actionId: string, errorCode: string | null | undefined, status: string): void {
    const client = this.#client;
    if (!client || !errorCode || this.#reportedActions.has(actionId) || status === "cancelled") return;
    if (this.#reportedActions.size >= MAX_REPORTED_ACTIONS) {
      const oldest = this.#reportedActions.values().next().value;
      if (oldest !== undefined) this.#reportedActions.delete(oldest);
    }
    this.#reportedActions.add(actionId);
    this.#recent.remember(errorCode, this.#now());
    client.captureException(new Error(errorCode), { tags: { operation: "cloud_analysis", status }, extra: { actionId } });
  }

  /** Reports a capture analysis that failed for no known reason, with the stage it reached. */
  reportCaptureFailure(failure: unknown, cause: unknown, context: CaptureContext): void {
    const client = this.#client;
    if (!client) return;
    if (typeof failure === "string" && (EXPECTED_FAILURES.has(failure) || this.#recent.reportedWithin(failure, this.#now()))) return;
    const error = new Error("CAPTURE_ANALYSIS_FAILED");
    if (cause instanceof Error && cause.stack) {
      error.stack = ["Error: CAPTURE_ANALYSIS_FAILED", ...frameLines(cause.stack)].join("\n");
    }
    const extra: Record<string, unknown> = { actionId: context.actionId ?? null, errorType: typeName(cause) };
    if (typeof failure === "string" && CODE_FOR_EXTRA.test(failure)) extra.errorCode = failure;
    client.captureException(error, {
      tags: { operation: "capture_analysis", stage: context.stage, mode: context.mode, backend: context.backend },
      extra,
    });
  }

  #handOver(crumb: ClientBreadcrumb): null {
    const url = crumb.data?.url;
    if (typeof url === "string" && IPC_REQUEST.test(url)) return null;
    invokeRaw("plugin:sentry|breadcrumb", { breadcrumb: scrubValue(crumb) }).catch(() => {});
    return null;
  }

  async #prepare<E extends OutgoingEvent>(event: E): Promise<E | null> {
    if (event.logger === "console") {
      const logged = event.extra?.arguments;
      const now = this.#now();
      if (Array.isArray(logged) && logged.some((arg) => typeof arg === "string" && this.#recent.reportedWithin(arg, now))) return null;
    }
    let snapshot: TelemetrySnapshot;
    try {
      snapshot = await invokeUntimed("telemetry_snapshot");
    } catch {
      return null;
    }
    const scrubbed = scrubValue(event);
    return {
      ...scrubbed,
      user: snapshot.user,
      contexts: { ...scrubbed.contexts, ...snapshot.contexts },
      breadcrumbs: snapshot.breadcrumbs,
    };
  }

  #recordCommand(name: string, elapsedMs: number, failure: unknown[]): void {
    const client = this.#client;
    if (!client) return;
    const failed = failure.length > 0;
    const record = { command: name, durationMs: Math.round(elapsedMs), outcome: failed ? "error" : "ok" };
    client.addBreadcrumb({ category: "native.command", level: failed ? "error" : "info", data: record });
    if (!failed) return;
    const error = failure[0];
    const code = failureCode(error);
    if (code !== undefined && EXPECTED_FAILURES.has(code)) return;
    if (code !== undefined) this.#recent.remember(code, this.#now());
    const exception =
      error instanceof Error ? error : new Error(typeof error === "string" ? error : JSON.stringify(scrubValue(error)));
    client.captureException(exception, { tags: { operation: name }, extra: record });
  }

  #startHeartbeat(client: ReportingClient): void {
    const document = this.#options.document ?? globalThis.document;
    const breadcrumb = (crumb: PageBreadcrumb) => client.addBreadcrumb(crumb);
    const beat = (visible: boolean) => void invokeUntimed("telemetry_heartbeat", { visible }).catch(() => {});
    this.#stops.push(startHeartbeat({ beat, breadcrumb, now: () => performance.now(), document }));
    let stopped = false;
    let unlisten: (() => Promise<void>) | null = null;
    listen("telemetry-heartbeat-probe", () => beat(document.visibilityState === "visible")).then(
      (off) => (stopped ? void off() : (unlisten = off)),
      () => {},
    );
    this.#stops.push(() => {
      stopped = true;
      void unlisten?.();
    });
    this.#stops.push(watchLongTasks(breadcrumb));
  }
}

let page: Diagnostics | null = null;
let starting: Promise<ReportingClient | null> | null = null;

/** Starts the page's error reporting, once per page; later calls share the start. */
export function startDiagnostics(options?: DiagnosticsOptions): Promise<ReportingClient | null> {
  if (!starting) {
    page = new Diagnostics(options);
    starting = page.start();
  }
  return starting;
}

/** After each reply of `cloud_action_start` and `cloud_action_get`: reports an action that ended
 * with an error code, once per action id in this page; nothing until reporting runs. */
export function reportCloudActionFailure(actionId: string, errorCode: string | null | undefined, status: string): void {
  page?.reportCloudActionFailure(actionId, errorCode, status);
}

/** When a capture analysis ends with a failure of category "other"; nothing until reporting runs. */
export function reportCaptureFailure(failure: unknown, cause: unknown, context: CaptureContext): void {
  page?.reportCaptureFailure(failure, cause, context);
}
