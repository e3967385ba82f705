import { beforeEach, describe, expect, it, vi } from "vitest";

const tracked = vi.hoisted(() => [] as Array<[string, Record<string, unknown> | undefined]>);
vi.mock("../../shared/analytics", async (original) => ({
  ...(await original<typeof import("../../shared/analytics")>()),
  trackEvent: (event: string, properties?: Record<string, unknown>) => tracked.push([event, properties]),
}));
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import { CloudOperation } from "./cloudOperation";
import { CaptureController, NOT_CONFIGURED } from "./captureController";

const source = { provider: "p", model: "m" };
let ipc: FakeIpc;

beforeEach(() => {
  tracked.length = 0;
  localStorage.clear();
  ipc = installFakeIpc("main");
  ipc.reply("autopilot_capture_content", () => ({ captureId: "c1", recognizedText: "Question?", textBlockCount: 1, captureMs: 3, postCaptureMs: 1, ocrMs: 1 }));
  ipc.reply("autopilot_cloud_input", () => "input");
  ipc.reply("cloud_action_cancel", () => null);
  ipc.reply("autopilot_cancel_analysis", () => null);
  ipc.reply("autopilot_cloud_result", () => ({ captureId: "c1", status: "ok", tasks: [{ question: "Question?", title: "t", answer: "A" }] }));
  ipc.reply("autopilot_status", () => ({ cloudConfigured: true, apiKeyConfigured: false, supportedOutputLanguages: ["en"] }));
});

/** A controller engaged by the workspace, signed in as u1. */
async function engaged(signedIn: (signal: AbortSignal) => Promise<string> = () => Promise.resolve("u1")): Promise<CaptureController> {
  const controller = new CaptureController(localStorage, () => 0, signedIn);
  controller.setOwner("u1");
  await controller.loadConfiguration();
  controller.setEngaged(true);
  return controller;
}

describe("CaptureController", () => {
  it("answers a capture and settles its operation once saved", async () => {
    ipc.reply("cloud_action_start", (call) => ({ id: (call.args.request as { id: string }).id, status: "completed", result: "{}", source, error_code: null }));
    let clock = 0;
    const controller = new CaptureController(localStorage, () => (clock += 10), () => Promise.resolve("u1"));
    controller.setOwner("u1");
    await controller.loadConfiguration();
    controller.setEngaged(true);
    await controller.capture("p1", "screenInstant", []);
    const state = controller.getSnapshot();
    expect(state).toMatchObject({ phase: "answered", revision: 1, captureOperationActive: false, batch: { captureKind: "screen" } });
    expect(CloudOperation.pendingIds(localStorage, "u1")).toHaveLength(1);
    controller.acknowledgeCloudResult(state.batch!.cloudAction!.id);
    expect(CloudOperation.pendingIds(localStorage, "u1")).toEqual([]);
    // Every clock reading advances 10 ms: the capture returned at 20 (1 ms after its moment), the
    // request went out at 40 and the run ended at 60.
    expect(tracked.map(([event, properties]) => [event, properties?.phase])).toEqual([
      ["mode_operation", "started"],
      ["capture_analysis", "succeeded"],
      ["mode_operation", "succeeded"],
    ]);
    expect(tracked[1][1]).toEqual({
      mode: "screen",
      backend: "cloud",
      phase: "succeeded",
      post_capture_ms: 41,
      capture_processing_ms: 1,
      ocr_ms: 1,
      preparation_ms: 20,
      request_ms: 20,
      action_id: state.batch!.cloudAction!.id,
    });
  });

  it("reports blank text as no content", async () => {
    ipc.reply("autopilot_capture_content", () => ({ captureId: "c1", recognizedText: "  ", textBlockCount: 0, captureMs: 3, postCaptureMs: 1, ocrMs: 1 }));
    const controller = await engaged();
    await controller.capture("p1", "selection", []);
    expect(controller.getSnapshot()).toMatchObject({ phase: "ready", noContentReturnRevision: 1, noContentReason: "no_task", cancellationRevision: 1 });
    expect(ipc.commands()).not.toContain("autopilot_cloud_input");
  });

  it("cancels a running cloud action on Escape and keeps its record until the action reports its end", async () => {
    let finish!: () => void;
    ipc.reply("cloud_action_start", (call) => {
      const id = (call.args.request as { id: string }).id;
      return new Promise((resolve) => {
        finish = () => resolve({ id, status: "cancelled", result: null, source: null, error_code: "ACTION_CANCELLED" });
      });
    });
    const controller = await engaged();
    const run = controller.capture("p1", "selection", []);
    await vi.waitFor(() => expect(ipc.commands()).toContain("cloud_action_start"));
    expect(controller.getSnapshot().phase).toBe("thinking");
    await controller.cancelAnalysis();
    expect(ipc.commands()).toContain("cloud_action_cancel");
    expect(CloudOperation.pendingIds(localStorage, "u1")).toHaveLength(1);
    expect(controller.getSnapshot().captureOperationActive).toBe(true);
    finish();
    await run;
    expect(controller.getSnapshot()).toMatchObject({ phase: "ready", cancellationRevision: 1, captureOperationActive: false });
    expect(CloudOperation.pendingIds(localStorage, "u1")).toEqual([]);
  });

  it("moves between off, ready and error as the workspace engages it and the configuration allows", async () => {
    const controller = new CaptureController(localStorage, () => 0, () => Promise.resolve("u1"));
    expect(controller.getSnapshot().phase).toBe("off");
    controller.setEngaged(true);
    expect(controller.getSnapshot().phase).toBe("off");
    await controller.loadConfiguration();
    expect(controller.getSnapshot()).toMatchObject({ phase: "ready", cloudConfigured: true, apiKeyConfigured: true, supportedOutputLanguages: ["en"] });
    controller.setEngaged(false);
    expect(controller.getSnapshot().phase).toBe("off");

    ipc.reply("autopilot_status", () => ({ cloudConfigured: false, apiKeyConfigured: false }));
    await controller.loadConfiguration();
    controller.setEngaged(true);
    expect(controller.getSnapshot()).toMatchObject({ phase: "error", error: NOT_CONFIGURED });
    await controller.capture("p1", "selection", []);
    expect(ipc.commands()).not.toContain("autopilot_capture_content");
  });

  it("waits for the sign-in before capturing; Escape meanwhile ends the run as cancelled without a capture", async () => {
    let signal!: AbortSignal;
    const controller = await engaged((given) => {
      signal = given;
      return new Promise((_, reject) => given.addEventListener("abort", () => reject("LOGIN_CANCELLED")));
    });
    const run = controller.capture("p1", "selection", []);
    expect(controller.getSnapshot()).toMatchObject({ phase: "preparing", captureOperationActive: true });
    await controller.cancelAnalysis();
    await run;
    expect(signal.aborted).toBe(true);
    expect(controller.getSnapshot()).toMatchObject({ phase: "ready", captureOperationActive: false, cancellationRevision: 1 });
    expect(ipc.commands()).not.toContain("autopilot_capture_content");
  });

  it("recovers a finished result of an earlier capture of the project once signed in, and settles it once saved", async () => {
    const earlier = new CloudOperation(localStorage, "u1", JSON.stringify(["p1", "c0"]));
    ipc.reply("cloud_action_start", () => Promise.reject({ code: "NETWORK", rejected: false }));
    await earlier.start({ kind: "screen", session_id: null, text: "t" }, () => {}).catch(() => {});
    const actionId = earlier.pending()!.actionId;
    ipc.reply("cloud_action_get", () => ({ id: actionId, status: "completed", result: "{}", source, error_code: null }));
    ipc.reply("cloud_action_start", (call) => ({ id: (call.args.request as { id: string }).id, status: "completed", result: "{}", source, error_code: null }));
    const controller = await engaged();
    await controller.capture("p1", "selection", []);
    await vi.waitFor(() => expect(controller.getSnapshot().recoveredResults).toHaveLength(1));
    expect(controller.getSnapshot().recoveredResults[0]).toMatchObject({ projectId: "p1", batch: { cloudAction: { id: actionId, owner: "u1" } } });
    controller.acknowledgeCloudResult(actionId);
    expect(earlier.pending()).toBeNull();
    controller.setOwner("u2");
    expect(controller.getSnapshot().recoveredResults).toEqual([]);
  });

  it("takes the own-key road when the status reports no cloud but an own key: prepared beside the capture, streamed, no sign-in", async () => {
    ipc.reply("autopilot_status", () => ({ cloudConfigured: false, apiKeyConfigured: true, supportedOutputLanguages: null }));
    ipc.reply("autopilot_prepare", () => ({}));
    const answer = '{"status":"ok","tasks":[{"question":"Question?","answer":"A"}]}';
    let release!: () => void;
    ipc.reply("autopilot_answer_capture", (call) => {
      const progress = call.channel("onProgress");
      progress.send({ text: "", reset: true });
      progress.send({ text: answer, reset: false });
      const batch = { captureId: "c1", status: "ok", tasks: [{ question: "Question?", title: "t", answer: "A" }], analysisSource: { provider: "groq", model: "m" } };
      return new Promise((resolve) => (release = () => resolve(batch)));
    });
    const signIn = vi.fn(() => Promise.resolve("u1"));
    const controller = await engaged(signIn);
    expect(controller.getSnapshot()).toMatchObject({ phase: "ready", cloudConfigured: false, apiKeyConfigured: true });
    const run = controller.capture("p1", "selection", [{ question: "Q0", answer: "A0" }]);
    await vi.waitFor(() => expect(controller.getSnapshot()).toMatchObject({ phase: "thinking", questionPreview: "Question?" }));
    release();
    await run;
    expect(controller.getSnapshot()).toMatchObject({ phase: "answered", revision: 1, batch: { captureKind: "select", status: "ok" } });
    expect(controller.getSnapshot().batch?.cloudAction).toBeUndefined();
    expect(signIn).not.toHaveBeenCalled();
    expect(ipc.commands()).toEqual(["autopilot_status", "autopilot_prepare", "autopilot_capture_content", "autopilot_answer_capture"]);
    expect(ipc.calls[1].args).toEqual({ projectId: "p1" });
    expect(ipc.calls[3].args).toMatchObject({ captureId: "c1", projectId: "p1", sessionHistory: [{ question: "Q0", answer: "A0" }] });
    expect(tracked.find(([event]) => event === "capture_analysis")?.[1]).toMatchObject({ backend: "byok", phase: "succeeded" });

    // A screen the provider cannot read whole asks for a recapture; a failure is the run's error.
    ipc.reply("autopilot_answer_capture", () => ({ captureId: "c1", status: "needs_recapture", tasks: [] }));
    await controller.capture("p1", "selection", []);
    expect(controller.getSnapshot()).toMatchObject({ phase: "ready", noContentReason: "recapture", noContentReturnRevision: 1 });
    ipc.reply("autopilot_prepare", () => Promise.reject("MODE_PROMPT_UNAVAILABLE"));
    await controller.capture("p1", "selection", []);
    expect(controller.getSnapshot()).toMatchObject({ phase: "error", error: "MODE_PROMPT_UNAVAILABLE", captureOperationActive: false });
    expect(ipc.commands().filter((name) => name === "autopilot_answer_capture")).toHaveLength(2);
  });
});
