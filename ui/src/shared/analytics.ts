// Product analytics: only the allowed events leave the page. Until the client is configured and
// running, recording an event does nothing.
export type AnalyticsProperties = Record<string, string | number | boolean | null | undefined>;

export function trackEvent(_event: string, _properties?: AnalyticsProperties): void {}
