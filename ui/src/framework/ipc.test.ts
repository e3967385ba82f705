import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { Channel, emit, emitTo, errorCode, invoke, invokeBytes, IPC_UNAVAILABLE, listen } from "./ipc";
import { FakeNative } from "./fake";

let native: FakeNative;

beforeEach(() => {
  native = new FakeNative("main").install();
});

afterEach(() => {
  native.uninstall();
});

describe("invoke", () => {
  it("sends the arguments as JSON and resolves with the reply", async () => {
    native.handle("project_context_status", (call) => ({ echoed: call.args }));
    await expect(invoke("project_context_status", { projectId: "p1", n: 2 })).resolves.toEqual({
      echoed: { projectId: "p1", n: 2 },
    });
    expect(native.calls[0].headers["content-type"]).toBe("application/json");
  });

  it("rejects with the command's error value unchanged", async () => {
    const cases: unknown[] = ["AUTH_REQUIRED", "LISTEN_SESSION_LIMIT:30", { code: "CREDITS_EXHAUSTED", rejected: true }];
    for (const failure of cases) {
      native.handle("cloud_action_start", () => {
        throw failure;
      });
      await expect(invoke("cloud_action_start", {})).rejects.toEqual(failure);
    }
    await expect(invoke("no_such_command")).rejects.toBe("command no_such_command not found");
  });

  it("sends a raw body with its headers", async () => {
    native.handle("project_context_add_material", (call) => ({ size: call.body?.length, name: call.headers["x-file-name"] }));
    const bytes = new Uint8Array([0, 1, 2, 255]);
    const reply = await invokeBytes("project_context_add_material", bytes, {
      "x-project-id": "p1",
      "x-file-name": encodeURIComponent("Lebenslauf 2024 – ü.pdf"),
    });
    expect(reply).toEqual({ size: 4, name: "Lebenslauf%202024%20%E2%80%93%20%C3%BC.pdf" });
    expect(native.calls[0].headers["content-type"]).toBe("application/octet-stream");
    expect(native.calls[0].headers["x-project-id"]).toBe("p1");
    expect(Array.from(native.calls[0].body ?? [])).toEqual([0, 1, 2, 255]);
  });

  it("resolves with the bytes of a raw binary reply", async () => {
    const scope = globalThis as { fetch: typeof fetch };
    const working = scope.fetch;
    scope.fetch = (() =>
      Promise.resolve(
        new Response(new Uint8Array([0, 123, 255]), { status: 200, headers: { "content-type": "application/octet-stream" } }),
      )) as typeof fetch;
    try {
      const reply = await invoke<ArrayBuffer>("context_file_read", { id: "x" });
      expect(reply).toBeInstanceOf(ArrayBuffer);
      expect(Array.from(new Uint8Array(reply))).toEqual([0, 123, 255]);
    } finally {
      scope.fetch = working;
    }
  });

  it("rejects with an exception when the application cannot be reached", async () => {
    const scope = globalThis as { fetch: typeof fetch };
    const working = scope.fetch;
    scope.fetch = (() => Promise.reject(new TypeError("Load failed"))) as typeof fetch;
    try {
      const failure = await invoke("app_status").catch((e: unknown) => e);
      expect(failure).toBeInstanceOf(Error);
      expect(String(errorCode(failure))).toMatch(new RegExp(`^${IPC_UNAVAILABLE}: app_status`));
    } finally {
      scope.fetch = working;
    }
  });
});

describe("channels", () => {
  it("delivers messages in index order, each once, before the call settles", async () => {
    native.handle("cloud_action_start", (call) => {
      const progress = call.channel("onProgress");
      progress.sendAt(2, "c");
      progress.sendAt(0, "a");
      progress.sendAt(0, "a again");
      progress.sendAt(1, "b");
      return "done";
    });
    const seen: string[] = [];
    const reply = await invoke("cloud_action_start", { onProgress: new Channel<string>((m) => seen.push(m)) });
    expect(reply).toBe("done");
    expect(seen).toEqual(["a", "b", "c"]);
  });

  it("holds the reply until a message that arrives after it was delivered", async () => {
    native.handle("download_update", (call) => {
      const events = call.channel("onEvent");
      events.sendAt(1, "second");
      setTimeout(() => events.sendAt(0, "first"), 5);
      return null;
    });
    const order: string[] = [];
    await invoke("download_update", { onEvent: new Channel<string>((m) => order.push(m)) });
    order.push("settled");
    expect(order).toEqual(["first", "second", "settled"]);
  });

  it("keeps delivering after a handler throws, also when the call fails", async () => {
    native.handle("autopilot_answer_capture", (call) => {
      const progress = call.channel("onProgress");
      [1, 2, 3].forEach((n) => progress.send(n));
      throw "CAPTURE_IN_PROGRESS";
    });
    const seen: number[] = [];
    const channel = new Channel<number>((n) => {
      seen.push(n);
      if (n === 1) throw new Error("handler bug");
    });
    await expect(invoke("autopilot_answer_capture", { onProgress: channel })).rejects.toBe("CAPTURE_IN_PROGRESS");
    expect(seen).toEqual([1, 2, 3]);
  });
});

describe("events", () => {
  it("reaches listeners until they unlisten", async () => {
    const seen: unknown[] = [];
    const unlisten = await listen<{ revision: number }>("settings-changed", (e) => seen.push([e.event, e.payload]));
    native.emit("settings-changed", { revision: 1 });
    native.emit("sessions-changed", { ignored: true });
    await unlisten();
    native.emit("settings-changed", { revision: 2 });
    expect(seen).toEqual([["settings-changed", { revision: 1 }]]);
    expect(native.listeners("settings-changed")).toBe(0);
  });

  it("sends page events through the application", async () => {
    const seen: unknown[] = [];
    await listen("settings-preview-changed", (e) => seen.push(e.payload));
    await emit("settings-preview-changed", { sourceId: "a" });
    await emitTo("settings", "shortcut-registration-status", [1]);
    expect(seen).toEqual([{ sourceId: "a" }]);
    expect(native.emitted.map((e) => [e.event, e.target])).toEqual([
      ["settings-preview-changed", null],
      ["shortcut-registration-status", "settings"],
    ]);
  });

  it("passes the subscription's id with each event", async () => {
    const ids: number[] = [];
    await listen("workspace-restored", (e) => ids.push(e.id));
    await listen("workspace-restored", (e) => ids.push(e.id));
    native.emit("workspace-restored", "dock");
    expect(ids).toHaveLength(2);
    expect(new Set(ids).size).toBe(2);
  });
});

describe("errorCode", () => {
  it("reduces every failure shape to its code", () => {
    expect(errorCode({ code: "CREDITS_EXHAUSTED", rejected: true })).toBe("CREDITS_EXHAUSTED");
    expect(errorCode(new Error("boom"))).toBe("boom");
    expect(errorCode("NETWORK_UNAVAILABLE")).toBe("NETWORK_UNAVAILABLE");
    expect(errorCode({ code: 3 })).toEqual({ code: 3 });
  });
});
