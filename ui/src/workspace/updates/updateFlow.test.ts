import { describe, expect, it } from "vitest";

import { UpdateFlow, type DownloadEvent, type UpdateCheckResult, type UpdateFlowDeps, type UpdateState } from "./updateFlow";

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

/** A flow whose program calls are answered by the test, step by step. */
function harness(options: { autoDownload?: boolean; confirm?: boolean } = {}) {
  const published: UpdateState[] = [];
  const tracked: string[] = [];
  const calls: string[] = [];
  const checks: (UpdateCheckResult | Error)[] = [];
  let download: Deferred<string> | null = null;
  let progress: (event: DownloadEvent) => void = () => {};
  let restartFails = false;
  const deps: UpdateFlowDeps = {
    checkForUpdate: async () => {
      calls.push("check");
      const next = checks.shift();
      if (!next) throw new Error("no check answer");
      if (next instanceof Error) throw next;
      return next;
    },
    downloadUpdate: (onEvent) => {
      calls.push("download");
      progress = onEvent;
      download = deferred<string>();
      return download.promise;
    },
    restartToUpdate: async () => {
      calls.push("restart");
      if (restartFails) throw new Error("install failed");
    },
    publish: (state) => published.push(state),
    track: (_event, properties) => tracked.push(`${properties.phase} ${properties.version}`),
    logError: (message) => calls.push(message),
    autoDownload: () => options.autoDownload ?? false,
    confirmRestart: async () => {
      calls.push("confirm");
      return options.confirm ?? true;
    },
    prepareForRestart: async () => {
      calls.push("prepare");
    },
  };
  const flow = new UpdateFlow(deps);
  return {
    flow,
    published,
    tracked,
    calls,
    answer: (...results: (UpdateCheckResult | Error)[]) => checks.push(...results),
    progress: (event: DownloadEvent) => progress(event),
    finishDownload: (version: string) => download!.resolve(version),
    failDownload: () => download!.reject(new Error("network")),
    failRestart: () => {
      restartFails = true;
    },
  };
}

const available = (version: string, downloaded = false): UpdateCheckResult => ({ status: "available", update: { version, downloaded } });
const statuses = (states: UpdateState[]) => states.map((state) => `${state.status}${state.version ? ` ${state.version}` : ""}${state.progress !== null ? ` ${state.progress}%` : ""}`);

describe("a check", () => {
  it.each([
    ["user", true, { status: "upToDate" } as UpdateCheckResult, ["checking", "upToDate"]],
    ["user", true, { status: "disabled" } as UpdateCheckResult, ["checking", "disabled"]],
    ["scheduled", false, { status: "upToDate" } as UpdateCheckResult, ["hidden"]],
    ["scheduled", false, { status: "disabled" } as UpdateCheckResult, ["hidden"]],
  ])("without an update publishes what a %s check should see", async (_who, user, result, expected) => {
    const h = harness();
    h.answer(result);
    await h.flow.check(user);
    expect(statuses(h.published)).toEqual(expected);
    expect(h.flow.state?.status).toBe("hidden");
  });

  it("finds an update: ready when already downloaded, else available and left alone without automatic download", async () => {
    const h = harness();
    h.answer(available("2.0.0"), available("2.0.0"), available("2.1.0", true));
    await h.flow.check(false);
    await h.flow.check(false);
    expect(h.flow.state).toEqual({ status: "available", version: "2.0.0", progress: null });
    expect(h.calls).toEqual(["check", "check"]);
    await h.flow.check(false);
    expect(h.flow.state?.status).toBe("ready");
    expect(h.tracked).toEqual(["available 2.0.0", "available 2.1.0"]);
  });

  it("that fails after a version is known changes nothing unless the user asked", async () => {
    const h = harness();
    h.answer(available("2.0.0"), new Error("offline"), new Error("offline"));
    await h.flow.check(false);
    await h.flow.check(false);
    expect(h.flow.state).toEqual({ status: "available", version: "2.0.0", progress: null });
    await h.flow.check(true);
    expect(h.flow.state).toEqual({ status: "error", version: "2.0.0", progress: null });
    expect(h.calls.filter((call) => call.startsWith("Could not"))).toEqual(["Could not check for a Kestro update", "Could not check for a Kestro update"]);
    expect(h.tracked).toEqual(["available 2.0.0", "check_failed 2.0.0"]);
  });

  it("asked for while a download runs only republishes the download", async () => {
    const h = harness({ autoDownload: true });
    h.answer(available("2.0.0"));
    void h.flow.check(false);
    await Promise.resolve();
    await Promise.resolve();
    expect(h.flow.state?.status).toBe("downloading");
    h.published.length = 0;
    await h.flow.check(true);
    await h.flow.check(false);
    expect(h.calls).toEqual(["check", "download"]);
    expect(statuses(h.published)).toEqual(["downloading 2.0.0"]);
  });
});

describe("a download", () => {
  it("reports its progress from the channel, capped at 100, and ends ready with the downloaded version", async () => {
    const h = harness({ autoDownload: true });
    h.answer(available("2.0.0"));
    const checked = h.flow.check(false);
    await Promise.resolve();
    await Promise.resolve();
    h.progress({ event: "Started", data: { contentLength: 1000 } });
    h.progress({ event: "Progress", data: { chunkLength: 254 } });
    h.progress({ event: "Progress", data: { chunkLength: 900 } });
    h.progress({ event: "Finished" });
    h.finishDownload("2.0.0");
    await checked;
    expect(statuses(h.published)).toEqual(["available 2.0.0", "downloading 2.0.0", "downloading 2.0.0 0%", "downloading 2.0.0 25%", "downloading 2.0.0 100%", "ready 2.0.0"]);
    expect(h.tracked).toEqual(["available 2.0.0", "downloaded 2.0.0"]);
  });

  it("without a content length keeps its progress unknown; a failure is an error from the download", async () => {
    const h = harness();
    h.answer(available("2.0.0"));
    await h.flow.check(false);
    const action = h.flow.runUpdateAction();
    await Promise.resolve();
    h.progress({ event: "Started", data: { contentLength: null } });
    h.progress({ event: "Progress", data: { chunkLength: 10 } });
    h.failDownload();
    expect(await action).toEqual({ failure: "download", state: { status: "error", version: "2.0.0", progress: null } });
    expect(statuses(h.published)).toEqual(["available 2.0.0", "downloading 2.0.0", "downloading 2.0.0", "error 2.0.0"]);
    expect(h.flow.userStartedDownload).toBe(true);
  });
});

describe("the update action", () => {
  async function readyFlow(options: { confirm?: boolean } = {}) {
    const h = harness(options);
    h.answer(available("2.0.0", true));
    await h.flow.check(false);
    h.calls.length = 0;
    return h;
  }

  it("restarts a ready update after confirmation and preparation, and not when the user declines", async () => {
    const declined = await readyFlow({ confirm: false });
    expect(await declined.flow.runUpdateAction()).toEqual({ failure: null, state: { status: "ready", version: "2.0.0", progress: null } });
    expect(declined.calls).toEqual(["confirm"]);

    const confirmed = await readyFlow();
    await confirmed.flow.runUpdateAction();
    expect(confirmed.calls).toEqual(["confirm", "prepare", "restart"]);
    expect(confirmed.tracked).toContain("install_started 2.0.0");
  });

  it("after a failed install checks first and installs again only while the update is still ready", async () => {
    const h = await readyFlow();
    h.failRestart();
    expect(await h.flow.runUpdateAction()).toEqual({ failure: "install", state: { status: "error", version: "2.0.0", progress: null } });
    h.calls.length = 0;
    h.answer(available("2.0.0", true));
    await h.flow.runUpdateAction();
    expect(h.calls).toEqual(["check", "confirm", "prepare", "restart", "Could not install the Kestro update"]);

    h.calls.length = 0;
    h.answer(available("2.0.1"));
    const action = h.flow.runUpdateAction();
    await Promise.resolve();
    await Promise.resolve();
    await Promise.resolve();
    h.finishDownload("2.0.1");
    expect(await action).toEqual({ failure: null, state: { status: "ready", version: "2.0.1", progress: null } });
    expect(h.calls).toEqual(["check", "download"]);
  });

  it("after a failed download retries the download when the check still finds the update, and stops at a ready one", async () => {
    const h = harness();
    h.answer(available("2.0.0"));
    await h.flow.check(false);
    const first = h.flow.runUpdateAction();
    await Promise.resolve();
    h.failDownload();
    await first;
    h.calls.length = 0;
    h.answer(available("2.0.0", true));
    expect(await h.flow.runUpdateAction()).toEqual({ failure: null, state: { status: "ready", version: "2.0.0", progress: null } });
    expect(h.calls).toEqual(["check"]);
  });
});
