import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import { CloudOperation, captureOperationId } from "./cloudOperation";
import { recoverCloudResults, runCloudCapture, type CaptureRunHooks } from "./cloudCapture";

const source = { provider: "p", model: "m" };
const content = (recognizedText: string) => ({ captureId: "c1", recognizedText, textBlockCount: 1, captureMs: 5, postCaptureMs: 2, ocrMs: 1 });
const batch = (status = "ok") => ({ captureId: "c1", status, tasks: [{ question: "Q?", title: "t", answer: "A" }] });

let ipc: FakeIpc;
let current: boolean;
let hooks: CaptureRunHooks & { previews: Array<string | null> };

function request() {
  return { storage: localStorage, owner: "u1", projectId: "p1", sessionHistory: [], captureMode: "selection" as const, captureWindow: "main" as const };
}

beforeEach(() => {
  localStorage.clear();
  current = true;
  const previews: Array<string | null> = [];
  hooks = {
    previews,
    isCurrent: () => current,
    onCaptured: () => {},
    onOperation: () => {},
    onWaiting: () => {},
    onPreview: (_, questions) => previews.push(questions),
    now: () => 1000,
  };
  ipc = installFakeIpc("main");
  ipc.reply("autopilot_capture_content", () => content("What is 2 + 2?"));
  ipc.reply("autopilot_cloud_input", () => "cloud input");
  ipc.reply("cloud_action_start", (call) => {
    const id = (call.args.request as { id: string }).id;
    call.channel("onProgress").send({ type: "delta", id, text: '{"status":"ok","tasks":[{"question":"Q?"}]}', reset: true });
    return { id, status: "completed", result: "{}", source, error_code: null };
  });
  ipc.reply("cloud_action_get", (call) => ({ id: String(call.args.id), status: "completed", result: "{}", source, error_code: null }));
  ipc.reply("autopilot_cloud_result", () => batch());
});

describe("runCloudCapture", () => {
  it("sends the recognized text, streams the preview and returns the batch with its cloud action, the record kept until saved", async () => {
    const outcome = await runCloudCapture(request(), hooks);
    expect(outcome?.kind).toBe("answered");
    if (outcome?.kind !== "answered") return;
    expect(outcome.batch).toMatchObject({ captureKind: "select", cloudAction: { owner: "u1" } });
    expect(ipc.calls.find((call) => call.command === "autopilot_cloud_input")?.args).toEqual({ captureId: "c1", projectId: "p1", sessionHistory: [] });
    expect(ipc.calls.find((call) => call.command === "autopilot_cloud_result")?.args).toMatchObject({ captureId: "c1", generationMs: 0, result: "{}", source });
    await vi.waitFor(() => expect(hooks.previews).toEqual(["Q?"]));
    expect(outcome.operation.pending()?.actionId).toBe(outcome.batch.cloudAction?.id);
  });

  it("ends a blank capture as no content without asking the cloud", async () => {
    ipc.reply("autopilot_capture_content", () => content(" \n\t"));
    expect(await runCloudCapture(request(), hooks)).toEqual({ kind: "empty", reason: "no_task" });
    expect(ipc.commands()).toEqual(["autopilot_capture_content"]);
  });

  it.each([
    ["a reply asking for a new capture", () => ipc.reply("autopilot_cloud_result", () => batch("needs_recapture")), { kind: "empty", reason: "recapture" }, false],
    ["a text-only reply", () => ipc.reply("autopilot_cloud_result", () => batch("text_only")), { kind: "empty", reason: "no_task" }, false],
    ["a cancelled picker", () => ipc.reply("autopilot_capture_content", () => { throw "Screen capture was cancelled"; }), { kind: "cancelled" }, false],
    ["a cancelled action", () => ipc.reply("cloud_action_start", (call) => ({ id: (call.args.request as { id: string }).id, status: "cancelled", result: null, source: null, error_code: null })), { kind: "cancelled" }, false],
    ["an action still running", () => ipc.reply("cloud_action_start", (call) => ({ id: (call.args.request as { id: string }).id, status: "running", result: null, source: null, error_code: null })), { kind: "failed", error: "CLOUD_ACTION_PENDING" }, true],
    ["a reply without source", () => ipc.reply("cloud_action_start", (call) => ({ id: (call.args.request as { id: string }).id, status: "completed", result: "{}", source: null, error_code: null })), { kind: "failed", error: "ACTION_SOURCE_UNAVAILABLE" }, false],
    ["an unconvertible reply", () => ipc.reply("autopilot_cloud_result", () => { throw "INVALID_AI_RESULT"; }), { kind: "failed", error: "INVALID_AI_RESULT" }, false],
  ])("%s", async (_, arrange, expected, recordKept) => {
    arrange();
    expect(await runCloudCapture(request(), hooks)).toEqual(expected);
    expect(CloudOperation.pendingIds(localStorage, "u1").length > 0).toBe(recordKept);
  });

  it("ends an outdated run silently", async () => {
    ipc.reply("autopilot_capture_content", () => {
      current = false;
      return content("text");
    });
    expect(await runCloudCapture(request(), hooks)).toBeNull();
    expect(ipc.commands()).toEqual(["autopilot_capture_content"]);
  });
});

describe("recoverCloudResults", () => {
  it("recovers each finished result of the project once, skips running actions and other projects", async () => {
    const record = (projectId: string, captureId: string, actionId: string) =>
      localStorage.setItem(
        "kestro.cloud-operation.v1:" + JSON.stringify(["u1", captureOperationId(projectId, captureId)]),
        JSON.stringify({ version: 1, owner: "u1", operationId: captureOperationId(projectId, captureId), actionId }),
      );
    record("p1", "c1", "done");
    record("p1", "c2", "busy");
    record("p2", "c3", "elsewhere");
    ipc.reply("cloud_action_get", (call) => ({ id: String(call.args.id), status: call.args.id === "busy" ? "running" : "completed", result: "{}", source, error_code: null }));

    const skip = new Set<string>();
    const first = await recoverCloudResults(localStorage, "u1", "p1", skip);
    expect(first.map((b) => b.cloudAction)).toEqual([{ id: "done", owner: "u1" }]);
    expect(await recoverCloudResults(localStorage, "u1", "p1", skip)).toEqual([]);
    expect(ipc.calls.filter((call) => call.command === "cloud_action_get").map((call) => call.args.id).sort()).toEqual(["busy", "done"]);
  });
});
