import { afterEach, describe, expect, it, vi } from "vitest";

import { installFakeIpc } from "../testing/fakeIpc";
import { type ClientSetup, Diagnostics, type ReportContext, type ReportingModule, type TelemetryConfiguration } from "./diagnostics";
import { invokeCommand } from "./ipc";

const configuration: TelemetryConfiguration = {
  enabled: true,
  release: "kestro@0.3.26",
  environment: "production",
  dsn: "https://0123456789abcdef0123456789abcdef@o1.ingest.errors.example/1",
  os: "linux",
  arch: "x86_64",
  distribution: "direct",
};

function page(enabled = true) {
  const ipc = installFakeIpc("main");
  ipc.reply("telemetry_configuration", () => ({ ...configuration, enabled }));
  ipc.reply("telemetry_heartbeat", () => null);
  ipc.reply("telemetry_snapshot", () => ({
    user: { id: "installation-1" },
    contexts: { os: { name: "linux" } },
    breadcrumbs: [{ category: "native", message: "from the core" }],
  }));
  ipc.handle("plugin:sentry|envelope", () => null);
  ipc.handle("plugin:sentry|breadcrumb", () => null);
  return ipc;
}

/** A client module that records what the page reports, and hands breadcrumbs over as the
 * library does. */
function recordingModule() {
  const reports: { error: Error; context: ReportContext }[] = [];
  let setup!: ClientSetup;
  const module: ReportingModule = {
    startClient(given) {
      setup = given;
      return {
        captureException: (error, context) => reports.push({ error: error as Error, context }),
        addBreadcrumb: (crumb) => setup.keepBreadcrumb({ timestamp: 1, ...crumb }),
        renderingError: () => {},
        close: async () => {},
      };
    },
  };
  return { reports, module, setup: () => setup };
}

const running: Diagnostics[] = [];
afterEach(async () => {
  for (const diagnostics of running.splice(0)) await diagnostics.stop();
});

async function start(options: ConstructorParameters<typeof Diagnostics>[0]) {
  const diagnostics = new Diagnostics({ search: "?view=settings", ...options });
  running.push(diagnostics);
  await diagnostics.start();
  return diagnostics;
}

function handedOver(ipc: ReturnType<typeof page>) {
  return ipc.calls.filter((call) => call.command === "plugin:sentry|breadcrumb").map((call) => call.args.breadcrumb as Record<string, unknown>);
}

describe("starting error reporting", () => {
  it("does nothing more when reporting is disabled", async () => {
    const ipc = page(false);
    const loadModule = vi.fn();
    const diagnostics = await start({ loadModule });
    expect(diagnostics.client).toBeNull();
    expect(loadModule).not.toHaveBeenCalled();
    ipc.reply("voice_stop", () => {
      throw "CAPTURE_TIMED_OUT";
    });
    await expect(invokeCommand("voice_stop")).rejects.toBe("CAPTURE_TIMED_OUT");
    expect(ipc.commands()).toEqual(["telemetry_configuration", "voice_stop"]);
  });

  it("tags the page, says it started and beats", async () => {
    const ipc = page();
    const { module, setup } = recordingModule();
    await start({ loadModule: async () => module });
    expect(setup().tags).toEqual({ distribution: "direct", "app.os": "linux", "app.arch": "x86_64", window: "settings" });
    expect(handedOver(ipc)).toEqual([{ timestamp: 1, category: "app.lifecycle", message: "Webview initialized", level: "info" }]);
    await vi.waitFor(() => expect(ipc.calls.find((call) => call.command === "telemetry_heartbeat")?.args).toEqual({ visible: true }));
  });
});

describe("command diagnostics", () => {
  it.each([
    ["NETWORK_UNAVAILABLE", 0],
    [{ code: "CREDITS_EXHAUSTED", rejected: true }, 0],
    ["CAPTURE_TIMED_OUT", 1],
    [{ code: "PROVIDER_ERROR", rejected: false }, 1],
  ])("a command failing with %j leaves an error breadcrumb and %i reports", async (failure, count) => {
    const ipc = page();
    const { module, reports } = recordingModule();
    await start({ loadModule: async () => module });
    ipc.reply("voice_stop", () => {
      throw failure;
    });
    await expect(invokeCommand("voice_stop")).rejects.toEqual(failure);
    const crumb = handedOver(ipc).find((c) => c.category === "native.command");
    expect(crumb).toMatchObject({ level: "error", data: { command: "voice_stop", outcome: "error" } });
    expect(reports).toHaveLength(count);
    if (count) {
      expect(reports[0].context.tags).toEqual({ operation: "voice_stop" });
      expect(reports[0].error.message).toBe(typeof failure === "string" ? failure : JSON.stringify(failure));
    }
  });

  it("leaves the IPC transport's own requests off the trail and scrubs the rest", async () => {
    const ipc = page();
    const { module, setup } = recordingModule();
    await start({ loadModule: async () => module });
    setup().keepBreadcrumb({ category: "fetch", data: { url: "ipc://localhost/voice_stop" } });
    setup().keepBreadcrumb({ category: "fetch", data: { url: "http://ipc.localhost/voice_stop" } });
    setup().keepBreadcrumb({ category: "console", message: "Could not read /home/eve/cv.pdf: gone", data: { token: "x" } });
    expect(handedOver(ipc).slice(1)).toEqual([{ category: "console", message: "Could not read [Path]: gone", data: { token: "[Filtered]" } }]);
  });
});

describe("failure reports of the workspace", () => {
  it("reports a cloud action once per page, and never a cancelled one", async () => {
    page();
    const { module, reports } = recordingModule();
    const diagnostics = await start({ loadModule: async () => module });
    diagnostics.reportCloudActionFailure("a1", "PROVIDER_TIMEOUT", "failed");
    diagnostics.reportCloudActionFailure("a1", "PROVIDER_TIMEOUT", "failed");
    diagnostics.reportCloudActionFailure("a2", "PROVIDER_TIMEOUT", "cancelled");
    diagnostics.reportCloudActionFailure("a3", null, "failed");
    expect(reports).toEqual([
      { error: new Error("PROVIDER_TIMEOUT"), context: { tags: { operation: "cloud_analysis", status: "failed" }, extra: { actionId: "a1" } } },
    ]);
  });

  it("reports a capture failure with the cause's frames, and skips expected and just-reported ones", async () => {
    const ipc = page();
    const clock = { now: 0 };
    const { module, reports } = recordingModule();
    const diagnostics = await start({ loadModule: async () => module, now: () => clock.now });
    const cause = new TypeError("bad");
    cause.stack = "TypeError: bad\n    at parse (kapp://localhost/assets/App.js:1:2)\nnoise line\nrender@kapp://localhost/assets/App.js:3:4";
    const context = { stage: "result", mode: "screen", backend: "cloud", actionId: "a9" };
    diagnostics.reportCaptureFailure("SELECTION_EMPTY", null, context);
    diagnostics.reportCaptureFailure("ODD_FAILURE", cause, context);
    diagnostics.reportCaptureFailure("Something broke", "text", context);
    expect(reports).toHaveLength(2);
    expect(reports[0].error.stack).toBe(
      "Error: CAPTURE_ANALYSIS_FAILED\n    at parse (kapp://localhost/assets/App.js:1:2)\nrender@kapp://localhost/assets/App.js:3:4",
    );
    expect(reports[0].context).toEqual({
      tags: { operation: "capture_analysis", stage: "result", mode: "screen", backend: "cloud" },
      extra: { actionId: "a9", errorType: "TypeError", errorCode: "ODD_FAILURE" },
    });
    expect(reports[1].context.extra).toEqual({ actionId: "a9", errorType: "string" });

    ipc.reply("voice_stop", () => {
      throw "CAPTURE_TIMED_OUT";
    });
    await invokeCommand("voice_stop").catch(() => {});
    diagnostics.reportCaptureFailure("CAPTURE_TIMED_OUT", null, context);
    expect(reports).toHaveLength(3);
    clock.now = 10_000;
    diagnostics.reportCaptureFailure("CAPTURE_TIMED_OUT", null, context);
    expect(reports).toHaveLength(4);
  });
});

/** The events of the envelopes handed to the native add-on. */
function sentEvents(ipc: ReturnType<typeof page>): Record<string, any>[] {
  return ipc.calls
    .filter((call) => call.command === "plugin:sentry|envelope")
    .flatMap((call) => {
      const lines = String(call.args.envelope).split("\n");
      return lines.flatMap((line, i) => (line.includes('"type":"event"') ? [JSON.parse(lines[i + 1])] : []));
    });
}

describe("with the real client library", () => {
  it("sends reports through the add-on, scrubbed and with the native snapshot, and drops console repeats for 10 s", async () => {
    const ipc = page();
    const clock = { now: 0 };
    // Quiet, but still seen by the library's console capture, which wraps what it finds.
    vi.spyOn(console, "error").mockImplementation(() => {});
    const diagnostics = await start({ now: () => clock.now });
    ipc.reply("voice_stop", () => {
      throw "CAPTURE_TIMED_OUT";
    });
    await invokeCommand("voice_stop").catch(() => {});
    await vi.waitFor(() => expect(sentEvents(ipc)).toHaveLength(1));
    const [event] = sentEvents(ipc);
    expect(event.exception.values[0].value).toBe("CAPTURE_TIMED_OUT");
    expect(event.tags).toMatchObject({ operation: "voice_stop", window: "settings", "app.os": "linux" });
    expect(event.user).toEqual({ id: "installation-1" });
    expect(event.contexts.os).toEqual({ name: "linux" });
    expect(event.breadcrumbs).toEqual([{ category: "native", message: "from the core" }]);

    console.error("Could not stop Listen", "CAPTURE_TIMED_OUT");
    clock.now = 9_999;
    console.error("Could not stop Listen", "CAPTURE_TIMED_OUT");
    clock.now = 10_000;
    console.error("Could not read /Users/eve/notes.txt: gone", "CAPTURE_TIMED_OUT");
    await vi.waitFor(() => expect(sentEvents(ipc)).toHaveLength(2));
    expect(sentEvents(ipc)[1].message).toBe("Could not read [Path]: gone CAPTURE_TIMED_OUT");

    ipc.reply("telemetry_snapshot", () => {
      throw "SNAPSHOT_FAILED";
    });
    diagnostics.reportCloudActionFailure("a1", "PROVIDER_TIMEOUT", "failed");
    await vi.waitFor(() => expect(ipc.commands().filter((name) => name === "telemetry_snapshot")).toHaveLength(3));
    // A later report with a snapshot again goes out; the one without never does.
    ipc.reply("telemetry_snapshot", () => ({ user: { id: "installation-1" }, contexts: {}, breadcrumbs: [] }));
    diagnostics.reportCloudActionFailure("a2", "PROVIDER_BUSY", "failed");
    await vi.waitFor(() => expect(sentEvents(ipc)).toHaveLength(3));
    const sent = sentEvents(ipc).map((event) => JSON.stringify(event));
    expect(sent[2]).toContain("PROVIDER_BUSY");
    expect(sent.join()).not.toContain("PROVIDER_TIMEOUT");
  });
});
