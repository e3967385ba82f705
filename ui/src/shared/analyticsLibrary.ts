// What the page asks of the analytics client library, and what it gives it: the contract between
// analytics.ts and the library's own module (analyticsClient.ts), which is loaded on demand.

export type AnalyticsProperties = Record<string, string | number | boolean | null | undefined>;

/** The client library as the page uses it. */
export interface AnalyticsClient {
  capture(event: string, properties: AnalyticsProperties): void;
  register(properties: AnalyticsProperties): void;
  identify(distinctId: string): void;
  reset(): void;
  get_distinct_id(): string;
}

/** The members of an outgoing event that the filter reads; the library's event has more, and the
 * filter hands back the same kind of event. */
export interface OutgoingEvent {
  event: string;
  properties: Record<string, unknown>;
}

export type BeforeSend = <E extends OutgoingEvent>(event: E | null) => E | null;

export interface AnalyticsModule {
  createClient(key: string, host: string, beforeSend: BeforeSend): AnalyticsClient;
}
