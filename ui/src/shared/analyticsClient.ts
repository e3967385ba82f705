// The analytics client library, set up for the page: its own module, loaded only when analytics is
// configured. The slim build that never loads further code; nothing is captured automatically.
import { PostHog } from "posthog-js/dist/module.slim.no-external";

import type { AnalyticsClient, BeforeSend } from "./analyticsLibrary";

export function createClient(key: string, host: string, beforeSend: BeforeSend): AnalyticsClient {
  const client = new PostHog();
  client.init(key, {
    api_host: host,
    persistence: "localStorage",
    autocapture: false,
    capture_pageview: false,
    capture_pageleave: false,
    capture_dead_clicks: false,
    capture_performance: false,
    capture_exceptions: false,
    rageclick: false,
    save_referrer: false,
    save_campaign_params: false,
    disable_session_recording: true,
    disable_surveys: true,
    disable_product_tours: true,
    disable_web_experiments: true,
    disable_external_dependency_loading: true,
    advanced_disable_flags: true,
    person_profiles: "identified_only",
    before_send: (event) => beforeSend(event),
  });
  return {
    capture: (event, properties) => void client.capture(event, properties),
    register: (properties) => client.register(properties),
    identify: (distinctId) => client.identify(distinctId),
    reset: () => client.reset(),
    get_distinct_id: () => client.get_distinct_id(),
  };
}
