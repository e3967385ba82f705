import { describe, expect, it, vi } from "vitest";

import { installFakeIpc } from "../testing/fakeIpc";
import {
  allowListFilter,
  Analytics,
  type AnalyticsClient,
  type AnalyticsConfig,
  type AnalyticsProperties,
  analyticsConfigured,
  type BeforeSend,
} from "./analytics";

const US = "https://us.ingest.analytics.example";
const EU = "https://eu.ingest.analytics.example";
const config: AnalyticsConfig = { key: "phc_0123456789abcdefABCDEF0123456789abcdefABCD", host: US, ingestionHosts: [US, EU] };

/** The client library's stand-in: what it captured, after the page's filter, and its identity. */
function fakeLibrary() {
  const sent: { event: string; properties: Record<string, unknown> }[] = [];
  const registered: AnalyticsProperties = {};
  let filter!: BeforeSend;
  let distinctId = "anonymous-1";
  const calls: string[] = [];
  const client: AnalyticsClient = {
    capture(event, properties) {
      const kept = filter({ event, properties: { ...registered, ...properties, $current_url: "kapp://localhost/" } });
      if (kept) sent.push({ event: kept.event, properties: kept.properties });
    },
    register: (properties) => Object.assign(registered, properties),
    identify(id) {
      calls.push(`identify ${id}`);
      distinctId = id;
    },
    reset() {
      calls.push("reset");
      distinctId = "anonymous-2";
      for (const key of Object.keys(registered)) delete registered[key];
    },
    get_distinct_id: () => distinctId,
  };
  const loadModule = vi.fn(async () => ({
    createClient: (_key: string, _host: string, beforeSend: BeforeSend) => {
      filter = beforeSend;
      return client;
    },
  }));
  return { sent, calls, loadModule, registered };
}

function memoryStorage(entries: Record<string, string> = {}): Storage {
  const storage = {
    ...entries,
    getItem: (key: string) => (Object.hasOwn(entries, key) ? entries[key] : null),
    setItem: (key: string, value: string) => {
      entries[key] = value;
      (storage as Record<string, unknown>)[key] = value;
    },
  };
  return storage as unknown as Storage;
}

function analytics(options: { storage?: Storage; configured?: AnalyticsConfig } = {}) {
  const ipc = installFakeIpc("main");
  ipc.handle("plugin:os|platform", () => "linux");
  const library = fakeLibrary();
  const page = new Analytics({
    config: options.configured ?? config,
    version: "0.3.26",
    loadModule: library.loadModule,
    storage: () => options.storage ?? memoryStorage(),
    whenIdle: async () => {},
  });
  const settled = async () => vi.waitFor(() => expect(library.loadModule).toHaveBeenCalled()).then(() => new Promise((r) => setTimeout(r, 0)));
  return { page, ...library, settled };
}

const common = { surface: "desktop", environment: "production", app_version: "0.3.26", schema_version: 1, platform: "linux" };

describe("the configuration", () => {
  it.each([
    [config, true],
    [{ ...config, host: EU }, true],
    [{ ...config, key: "" }, false],
    [{ ...config, key: "phc_" }, false],
    [{ ...config, key: "phx_abc" }, false],
    [{ ...config, key: "phc_abc-def" }, false],
    [{ ...config, host: "https://analytics.elsewhere.example" }, false],
    [{ ...config, host: "", ingestionHosts: [] }, false],
  ])("%j is on: %j", (given, on) => {
    expect(analyticsConfigured(given)).toBe(on);
  });

  it("never loads the client with a malformed key", async () => {
    const { page, loadModule } = analytics({ configured: { ...config, key: "phc_not valid" } });
    page.trackEvent("workspace_action", { action: "copy" });
    await new Promise((r) => setTimeout(r, 0));
    expect(loadModule).not.toHaveBeenCalled();
  });
});

describe("the allow-list filter", () => {
  it.each([
    [null, null],
    [{ event: "$pageview", properties: { token: "t" } }, null],
    [{ event: "toString", properties: {} }, null],
    [{ event: "$identify", properties: { distinct_id: "kestro:u1", $set: 1, window: "main" } }, { event: "$identify", properties: { distinct_id: "kestro:u1" } }],
    [
      { event: "workspace_action", properties: { action: "copy", note_title: "Secret plans", $current_url: "x", platform: "linux" } },
      { event: "workspace_action", properties: { action: "copy", platform: "linux" } },
    ],
  ])("%j leaves as %j", (event, kept) => {
    expect(allowListFilter(event)).toEqual(kept);
  });
});

describe("window openings", () => {
  it.each([
    ["the first start ever", {}, ["window_opened", "app_installed"], "install"],
    ["the first start after an update", { "kestro.analytics.version:production": "0.3.25" }, ["window_opened", "app_updated"], "update"],
    ["a start of the same version", { "kestro.analytics.version:production": "0.3.26" }, ["window_opened"], "normal"],
    ["a start after the client's own state was kept", { ph_phc_x_posthog: "{}" }, ["window_opened"], "update"],
  ])("%s records %j and the launch kind %j", async (_name, stored, events, launch) => {
    const storage = memoryStorage({ ...stored });
    const { page, sent, settled } = analytics({ storage });
    page.recordWindowOpened("main");
    await settled();
    expect(sent.map((e) => e.event)).toEqual(events);
    expect(sent[0].properties).toEqual({ ...common, window: "main" });
    if (events.includes("app_updated")) expect(sent[1].properties).toEqual({ ...common, from_version: "0.3.25" });
    expect(page.launchKind).toBe(launch);
    expect(storage.getItem("kestro.analytics.version:production")).toBe("0.3.26");
  });

  it("records only the opening when local storage fails, and leaves the launch kind unset", async () => {
    const broken = { getItem: () => { throw new Error("SecurityError"); } } as unknown as Storage;
    const { page, sent, settled } = analytics({ storage: broken });
    page.recordWindowOpened("main");
    await settled();
    expect(sent.map((e) => e.event)).toEqual(["window_opened"]);
    expect(page.launchKind).toBeUndefined();
  });

  it("records other windows without the install detection", async () => {
    const storage = memoryStorage();
    const { page, sent, settled } = analytics({ storage });
    page.recordWindowOpened("settings");
    await settled();
    expect(sent).toEqual([{ event: "window_opened", properties: { ...common, window: "settings" } }]);
    expect(storage.getItem("kestro.analytics.version:production")).toBeNull();
  });
});

describe("identity", () => {
  it("identifies by the user id, resets before another user, and makes a signed-out person anonymous", async () => {
    const { page, calls, registered, settled } = analytics();
    page.identifyUser(null);
    page.identifyUser("u1");
    page.identifyUser("u1");
    page.identifyUser("u2");
    page.identifyUser(null);
    await settled();
    expect(calls).toEqual(["identify kestro:u1", "reset", "identify kestro:u2", "reset"]);
    expect(registered).toEqual(common);
  });

  it("records access_activated once per user and activation, across restarts", async () => {
    const storage = memoryStorage();
    const first = analytics({ storage });
    first.page.recordAccessActivated("u1", "act-1");
    first.page.recordAccessActivated("u1", "act-1");
    await first.settled();
    expect(first.sent).toEqual([{ event: "access_activated", properties: { ...common, tier: "pro" } }]);
    const restarted = analytics({ storage });
    restarted.page.recordAccessActivated("u1", "act-1");
    restarted.page.recordAccessActivated("u1", "act-2");
    await restarted.settled();
    expect(restarted.sent.map((e) => e.event)).toEqual(["access_activated"]);
    expect(storage.getItem("kestro.analytics.activation:production:u1")).toBe("act-2");
  });
});
