// What the page asks of the error-reporting client library, and what it gives it: the contract
// between diagnostics.ts and the library's own module (errorReportingClient.ts), which is loaded
// only when reporting is enabled.
import type { PageBreadcrumb } from "./heartbeat";

/** The members of an event that the page reads or replaces before it is sent; the library's event
 * has more, and the page hands back the same kind of event. */
export interface OutgoingEvent {
  logger?: string;
  extra?: Record<string, unknown>;
  user?: unknown;
  contexts?: Record<string, unknown>;
  breadcrumbs?: unknown[];
}

/** A breadcrumb as the client library hands it over. */
export interface ClientBreadcrumb {
  category?: string;
  message?: string;
  level?: string;
  data?: Record<string, unknown>;
  timestamp?: number;
}

export interface ReportContext {
  tags?: Record<string, string>;
  extra?: Record<string, unknown>;
}

/** The running client, as the rest of the page uses it. */
export interface ReportingClient {
  captureException(error: unknown, context: ReportContext): void;
  addBreadcrumb(crumb: PageBreadcrumb): void;
  /** For the rendering root's error hooks. */
  renderingError(error: unknown, info?: { componentStack?: string }): void;
  close(): Promise<void>;
}

/** How the client library is set up; the library's module turns this into its options. */
export interface ClientSetup {
  dsn: string;
  release: string;
  environment: string;
  tags: Record<string, string>;
  sendEnvelope(body: string): Promise<void>;
  /** Hands a breadcrumb to the native trail; the page keeps none (always null). */
  keepBreadcrumb(crumb: ClientBreadcrumb): null;
  /** The event to send, or null to drop it. */
  prepareEvent<E extends OutgoingEvent>(event: E): Promise<E | null>;
}

export interface ReportingModule {
  startClient(setup: ClientSetup): ReportingClient;
}
