import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import { CloudOperation } from "./cloudOperation";
import { CaptureController } from "./captureController";

const source = { provider: "p", model: "m" };
let ipc: FakeIpc;

beforeEach(() => {
  localStorage.clear();
  ipc = installFakeIpc("main");
  ipc.reply("autopilot_capture_content", () => ({ captureId: "c1", recognizedText: "Question?", textBlockCount: 1, captureMs: 3, postCaptureMs: 1, ocrMs: 1 }));
  ipc.reply("autopilot_cloud_input", () => "input");
  ipc.reply("cloud_action_cancel", () => null);
  ipc.reply("autopilot_cloud_result", () => ({ captureId: "c1", status: "ok", tasks: [{ question: "Question?", title: "t", answer: "A" }] }));
});

describe("CaptureController", () => {
  it("answers a capture and settles its operation once saved", async () => {
    ipc.reply("cloud_action_start", (call) => ({ id: (call.args.request as { id: string }).id, status: "completed", result: "{}", source, error_code: null }));
    const controller = new CaptureController(localStorage, () => 0);
    await controller.capture("u1", "p1", "screenInstant", []);
    const state = controller.getSnapshot();
    expect(state).toMatchObject({ phase: "answered", revision: 1, captureOperationActive: false, batch: { captureKind: "screen" } });
    expect(CloudOperation.pendingIds(localStorage, "u1")).toHaveLength(1);
    controller.acknowledgeCloudResult(state.batch!.cloudAction!.id);
    expect(CloudOperation.pendingIds(localStorage, "u1")).toEqual([]);
  });

  it("reports blank text as no content", async () => {
    ipc.reply("autopilot_capture_content", () => ({ captureId: "c1", recognizedText: "  ", textBlockCount: 0, captureMs: 3, postCaptureMs: 1, ocrMs: 1 }));
    const controller = new CaptureController(localStorage, () => 0);
    await controller.capture("u1", "p1", "selection", []);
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
    const controller = new CaptureController(localStorage, () => 0);
    const run = controller.capture("u1", "p1", "selection", []);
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
});
