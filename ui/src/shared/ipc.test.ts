import { describe, expect, it, vi } from "vitest";

import type { ActionProgress } from "./commands";
import { installFakeIpc } from "../testing/fakeIpc";
import { Channel, errorCode, invokeCommand, setCommandRecorder, uploadDocument } from "./ipc";

describe("invokeCommand", () => {
  it("reports each call to the recorder and passes the reply or the error value through unchanged", async () => {
    const ipc = installFakeIpc();
    const failure = { code: "CREDITS_EXHAUSTED", rejected: true };
    ipc.reply("startup_timings", () => ({ elapsedMs: 12 }));
    ipc.reply("telemetry_heartbeat", () => {
      throw failure;
    });
    const recorded: unknown[][] = [];
    setCommandRecorder((...entry) => recorded.push(entry));
    try {
      await expect(invokeCommand("startup_timings")).resolves.toEqual({ elapsedMs: 12 });
      await expect(invokeCommand("telemetry_heartbeat", { visible: true })).rejects.toEqual(failure);
    } finally {
      setCommandRecorder(null);
    }
    expect(recorded).toEqual([
      ["startup_timings", expect.any(Number)],
      ["telemetry_heartbeat", expect.any(Number), failure],
    ]);
    expect(ipc.calls[1].args).toEqual({ visible: true });
  });

  it("keeps the call's result when the recorder throws", async () => {
    const ipc = installFakeIpc();
    ipc.reply("present_workspace_window", () => true);
    ipc.reply("reveal_workspace_window", () => {
      throw "only the workspace can reveal itself";
    });
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    setCommandRecorder(() => {
      throw new Error("recorder broke");
    });
    try {
      await expect(invokeCommand("present_workspace_window")).resolves.toBe(true);
      await expect(invokeCommand("reveal_workspace_window")).rejects.toBe("only the workspace can reveal itself");
    } finally {
      setCommandRecorder(null);
    }
    expect(logged).toHaveBeenCalledTimes(2);
    expect(logged.mock.calls[0][0]).toBe("Could not record command diagnostics");
  });
});

it("reduces every kind of failure to its code", () => {
  const cases: [unknown, unknown][] = [
    ["AUTH_REQUIRED", "AUTH_REQUIRED"],
    ["LISTEN_SESSION_LIMIT:30", "LISTEN_SESSION_LIMIT:30"],
    [{ code: "CREDITS_EXHAUSTED", rejected: true }, "CREDITS_EXHAUSTED"],
    [{ code: 7 }, { code: 7 }],
    [new Error("NETWORK_UNAVAILABLE"), "NETWORK_UNAVAILABLE"],
    [null, null],
  ];
  for (const [failure, code] of cases) expect(errorCode(failure), JSON.stringify(failure)).toEqual(code);
});

it("delivers a channel's messages in index order when they arrive as 2, 0, 1", async () => {
  const ipc = installFakeIpc();
  ipc.handle("cloud_action_start", (call) => {
    const progress = call.channel("onProgress");
    progress.sendAt(2, "third");
    progress.sendAt(0, "first");
    progress.sendAt(1, "second");
    return { id: "a1" };
  });
  const seen: unknown[] = [];
  const onProgress = new Channel<ActionProgress>((message) => seen.push(message));
  const reply = await invokeCommand("cloud_action_start", { request: { id: "a1", kind: "text", session_id: null, text: "t" }, owner: "u1", onProgress });
  expect(reply).toEqual({ id: "a1" });
  expect(seen).toEqual(["first", "second", "third"]);
});

it("uploads a document with its name URI-component encoded", async () => {
  const ipc = installFakeIpc();
  ipc.reply("project_context_add_material", () => ({ ok: true }) as never);
  ipc.reply("context_preset_add_material", () => ({ ok: true }) as never);
  const bytes = new Uint8Array([37, 80, 68, 70]);
  await uploadDocument({ projectId: "p1" }, { name: "Lebenslauf März 2024 (final).pdf", bytes });
  await uploadDocument({ presetId: "s1" }, { name: "резюме.docx", bytes });

  const [project, preset] = ipc.calls;
  expect(project.headers["x-file-name"]).toBe("Lebenslauf%20M%C3%A4rz%202024%20(final).pdf");
  expect(project.headers["x-project-id"]).toBe("p1");
  expect(Array.from(project.body ?? [])).toEqual([37, 80, 68, 70]);
  expect(decodeURIComponent(preset.headers["x-file-name"])).toBe("резюме.docx");
  expect(preset.headers["x-preset-id"]).toBe("s1");
  expect(preset.headers["x-project-id"]).toBeUndefined();
});
