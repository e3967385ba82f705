import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import {
  CloudOperation,
  RECORD_PREFIX,
  captureIdOfOperation,
  captureOperationId,
  regenerationOperationId,
  retryWithBackoff,
  type ActionSnapshot,
} from "./cloudOperation";

const request = { kind: "screen" as const, session_id: null, text: "input" };

function snapshotOf(id: string, status: ActionSnapshot["status"] = "running", error_code: string | null = null): ActionSnapshot {
  return { id, status, result: null, source: null, error_code, expires_at: null };
}

let ipc: FakeIpc;
let ids: number;
const operation = (owner = "u1", operationId = captureOperationId("p1", "c1")) =>
  new CloudOperation(localStorage, owner, operationId, { newId: () => `a${++ids}` });

beforeEach(() => {
  localStorage.clear();
  ids = 0;
  ipc = installFakeIpc("main");
  ipc.reply("cloud_action_start", (call) => snapshotOf((call.args.request as { id: string }).id));
  ipc.reply("cloud_action_get", (call) => snapshotOf(call.args.id as string, "completed"));
  ipc.reply("cloud_action_cancel", () => null);
});

afterEach(() => vi.restoreAllMocks());

describe("CloudOperation", () => {
  it("starts an operation once and resumes the recorded action on the second start", async () => {
    const first = await operation().start(request, () => {});
    expect(first.id).toBe("a1");
    expect(ipc.calls[0].args).toEqual({ owner: "u1", request: { ...request, id: "a1" }, onProgress: expect.anything() });
    expect(JSON.parse(localStorage.getItem(RECORD_PREFIX + '["u1","[\\"p1\\",\\"c1\\"]"]')!)).toEqual({
      version: 1,
      owner: "u1",
      operationId: '["p1","c1"]',
      actionId: "a1",
    });

    const second = await operation().start(request, () => {});
    expect(second).toMatchObject({ id: "a1", status: "completed" });
    expect(ipc.commands()).toEqual(["cloud_action_start", "cloud_action_get"]);
  });

  it("keeps the record after a network failure and drops it when the platform rejected the start", async () => {
    ipc.reply("cloud_action_start", () => {
      throw { code: "NETWORK", rejected: false };
    });
    await expect(operation().start(request, () => {})).rejects.toBe("NETWORK");
    expect(operation().pending()?.actionId).toBe("a1");

    localStorage.clear();
    ipc.reply("cloud_action_start", () => {
      throw { code: "CREDITS_EXHAUSTED", rejected: true };
    });
    const quota = vi.fn();
    window.addEventListener("kestro-quota-exhausted", quota);
    await expect(operation().start(request, () => {})).rejects.toBe("CREDITS_EXHAUSTED");
    window.removeEventListener("kestro-quota-exhausted", quota);
    expect(operation().pending()).toBeNull();
    expect((quota.mock.calls[0][0] as CustomEvent).detail).toEqual({ owner: "u1", id: "a2", reason: "credits" });
  });

  it("passes the streamed progress to the caller", async () => {
    ipc.reply("cloud_action_start", (call) => {
      call.channel("onProgress").send({ type: "delta", id: "a1", text: "{", reset: false });
      return snapshotOf("a1");
    });
    const seen: unknown[] = [];
    await operation().start(request, (message) => seen.push(message));
    await vi.waitFor(() => expect(seen).toEqual([{ type: "delta", id: "a1", text: "{", reset: false }]));
  });

  it.each([
    ["a newer version", { version: 2, owner: "u1", operationId: '["p1","c1"]', actionId: "a9" }],
    ["another owner than its key", { version: 1, owner: "u2", operationId: '["p1","c1"]', actionId: "a9" }],
    ["an empty action id", { version: 1, owner: "u1", operationId: '["p1","c1"]', actionId: "" }],
    ["no JSON", "{oops"],
  ])("discards a record with %s", async (_, value) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const key = RECORD_PREFIX + JSON.stringify(["u1", '["p1","c1"]']);
    localStorage.setItem(key, typeof value === "string" ? value : JSON.stringify(value));
    expect(operation().pending()).toBeNull();
    expect(localStorage.getItem(key)).toBeNull();
    expect(warn).toHaveBeenCalledWith("Discarding a damaged cloud operation record");
    await operation().start(request, () => {});
    expect(ipc.commands()).toEqual(["cloud_action_start"]);
  });

  it("lists the owner's pending ids, leaves other owners alone and removes damaged keys", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await operation("u1", "x").start(request, () => {});
    await operation("u2", "y").start(request, () => {});
    localStorage.setItem(RECORD_PREFIX + '["only one"]', "{}");
    expect(CloudOperation.pendingIds(localStorage, "u1")).toEqual(["x"]);
    expect(localStorage.getItem(RECORD_PREFIX + '["only one"]')).toBeNull();
    expect(CloudOperation.pendingIds(localStorage, "u2")).toEqual(["y"]);
  });

  it("cancels but keeps the record, and acknowledges only a settled snapshot of the recorded action", async () => {
    const op = operation();
    await expect(op.cancel()).rejects.toBe("NO_PENDING_CLOUD_OPERATION");
    await expect(op.recover()).rejects.toBe("NO_PENDING_CLOUD_OPERATION");
    await op.start(request, () => {});
    await op.cancel();
    expect(ipc.calls.at(-1)?.args).toEqual({ owner: "u1", id: "a1" });
    expect(op.pending()).not.toBeNull();

    expect(() => op.acknowledge(snapshotOf("a1", "running"))).toThrow();
    expect(() => op.acknowledge(snapshotOf("other", "completed"))).toThrow();
    expect(op.pending()).not.toBeNull();
    op.acknowledge(await op.recover());
    expect(op.pending()).toBeNull();
  });

  it("tells the view when credits ran out in a snapshot and when usage changed", async () => {
    ipc.reply("cloud_action_get", (call) => snapshotOf(call.args.id as string, "failed", "CREDITS_EXHAUSTED"));
    const quota = vi.fn();
    const usage = vi.fn();
    window.addEventListener("kestro-quota-exhausted", quota);
    window.addEventListener("kestro-usage-changed", usage);
    const op = operation();
    await op.start(request, () => {});
    await op.recover();
    window.removeEventListener("kestro-quota-exhausted", quota);
    window.removeEventListener("kestro-usage-changed", usage);
    expect(quota).toHaveBeenCalledTimes(1);
    expect(usage).toHaveBeenCalledTimes(2);
  });
});

describe("operation ids", () => {
  it("builds and reads them", () => {
    expect(regenerationOperationId("s1", 2)).toBe('["regenerate","s1",2]');
    expect(regenerationOperationId("s1", 2, 1)).toBe('["regenerate","s1",2,1]');
    expect(captureIdOfOperation(captureOperationId("p1", "c7"), "p1")).toBe("c7");
    expect(captureIdOfOperation(captureOperationId("p2", "c7"), "p1")).toBeNull();
    expect(captureIdOfOperation(regenerationOperationId("p1", 0), "p1")).toBeNull();
  });
});

describe("retryWithBackoff", () => {
  it("retries with doubling delays up to 30 s, reports the first failure once, and stops on request", async () => {
    vi.useFakeTimers();
    try {
      let attempts = 0;
      const task = vi.fn(async () => {
        attempts += 1;
        if (attempts < 8) throw new Error(`fail ${attempts}`);
      });
      const firstFailure = vi.fn();
      retryWithBackoff(task, firstFailure);
      await vi.advanceTimersByTimeAsync(0);
      for (const delay of [1000, 2000, 4000, 8000, 16000, 30000, 30000]) {
        expect(task).toHaveBeenCalledTimes(attempts);
        await vi.advanceTimersByTimeAsync(delay - 1);
        const before = task.mock.calls.length;
        await vi.advanceTimersByTimeAsync(1);
        expect(task.mock.calls.length).toBe(before + 1);
      }
      expect(attempts).toBe(8);
      expect(firstFailure).toHaveBeenCalledTimes(1);

      const failing = vi.fn(async () => {
        throw new Error("down");
      });
      const stop = retryWithBackoff(failing, () => {});
      await vi.advanceTimersByTimeAsync(0);
      stop();
      await vi.advanceTimersByTimeAsync(60_000);
      expect(failing).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
