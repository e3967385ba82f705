import { beforeEach, describe, expect, it, vi } from "vitest";
import type { StoredSession } from "../../clients/sessions";
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import { CloudOperation } from "./cloudOperation";
import { regenerationTarget, runCloudRegeneration, runOwnKeyRegeneration, type RegenerationRun } from "./regeneration";

const source = { provider: "p", model: "m" };
const first = "**Intro?**\n\nHello.";
const listen = "**One?**\n\nFirst answer.\n\n**Two?**\n\nSecond answer.\n\n**Three?**\n\nThird answer.";

function session(): StoredSession {
  return {
    id: "s1",
    title: "S",
    text: `${first}\n\n${listen}`,
    contextId: "p1",
    createdAt: "2026-01-01T00:00:00Z",
    updatedAt: "2026-01-01T00:00:00Z",
    captureSessionStarts: [0, first.length + 2],
    captureSessionKinds: ["capture", "listen"],
    captureSessionQuestions: [["Intro?"], ["One?", "Two?", "Three?"]],
    captureSessionResponseTimestamps: ["t0", "t1"],
  };
}

let ipc: FakeIpc;
let stored: StoredSession | null;
let tasks: Array<{ question: string; title: string; answer: string }>;

function run(index: number, answerIndex: number | null, signal = new AbortController().signal): RegenerationRun {
  return {
    storage: localStorage,
    owner: "u1",
    session: stored!,
    index,
    answerIndex,
    signal,
    reread: () => stored,
    save: async (next) => {
      stored = next;
    },
    now: () => "t9",
  };
}

beforeEach(() => {
  localStorage.clear();
  stored = session();
  tasks = [{ question: "Two?", title: "t", answer: "New second." }];
  ipc = installFakeIpc("main");
  ipc.reply("autopilot_regeneration_input", () => "input");
  ipc.reply("cloud_action_start", (call) => ({ id: (call.args.request as { id: string }).id, status: "completed", result: "{}", source, error_code: null }));
  ipc.reply("cloud_action_get", (call) => ({ id: String(call.args.id), status: "completed", result: "{}", source, error_code: null }));
  ipc.reply("autopilot_cloud_result", () => ({ captureId: "x", status: "ok", tasks, analysisSource: source }));
  ipc.reply("cloud_action_cancel", () => null);
});

describe("regenerationTarget", () => {
  it.each([
    ["a section without questions", { text: "plain text", captureSessionStarts: [0], captureSessionQuestions: [null] }, 0, null],
    ["an answer index past the blocks", {}, 1, 5],
    ["a missing section", {}, 4, null],
  ])("refuses %s", (_, patch, index, answerIndex) => {
    expect(() => regenerationTarget({ ...session(), ...patch } as StoredSession, index, answerIndex)).toThrow();
  });

  it("finds the questions of a section from its bold lines when none are stored", () => {
    const target = regenerationTarget({ ...session(), captureSessionQuestions: [] }, 1, null);
    expect(target.questions).toEqual(["One?", "Two?", "Three?"]);
    expect(target.oldText).toBe(listen);
  });
});

describe("runCloudRegeneration", () => {
  it("replaces only the second answer of a Listen section and its response time", async () => {
    await runCloudRegeneration(run(1, 1));
    expect(stored!.text).toBe(`${first}\n\n**One?**\n\nFirst answer.\n\n**Two?**\n\nNew second.\n\n**Three?**\n\nThird answer.`);
    expect(stored!.captureSessionResponseTimestamps).toEqual(["t0", "t9"]);
    expect(stored!.captureSessionQuestions).toEqual(session().captureSessionQuestions);
    expect(ipc.calls.find((call) => call.command === "autopilot_regeneration_input")?.args).toEqual({
      projectId: "p1",
      questions: ["Two?"],
      sessionHistory: [
        { question: "Intro?", answer: "Hello." },
        { question: "One?", answer: "First answer." },
      ],
    });
    expect(CloudOperation.pendingIds(localStorage, "u1")).toEqual([]);
    expect(stored!.cloudActionIds).toHaveLength(1);
  });

  it("rejects a reply with fewer tasks than questions and leaves the section as it was", async () => {
    tasks = [
      { question: "One?", title: "t", answer: "1" },
      { question: "Two?", title: "t", answer: "2" },
    ];
    await expect(runCloudRegeneration(run(1, null))).rejects.toBe("INVALID_AI_RESULT");
    expect(stored).toEqual(session());
    expect(CloudOperation.pendingIds(localStorage, "u1")).toEqual([]);
  });

  it("resumes the first cloud action when the same regeneration is repeated after a network failure", async () => {
    ipc.reply("cloud_action_start", () => {
      throw { code: "NETWORK_ERROR", rejected: false };
    });
    await expect(runCloudRegeneration(run(1, 1))).rejects.toBe("NETWORK_ERROR");
    const [pending] = CloudOperation.pendingIds(localStorage, "u1");
    expect(pending).toBe('["regenerate","s1",1,1]');
    await runCloudRegeneration(run(1, 1));
    expect(ipc.commands().filter((name) => name.startsWith("cloud_action"))).toEqual(["cloud_action_start", "cloud_action_get"]);
    expect(stored!.text).toContain("New second.");
  });

  it("drops the result silently when the note changed meanwhile", async () => {
    const original = stored!;
    ipc.reply("autopilot_regeneration_input", () => {
      stored = { ...original, text: original.text.replace("Second answer.", "Edited.") };
      return "input";
    });
    const edited = () => stored;
    await runCloudRegeneration(run(1, 1));
    expect(edited()!.text).toContain("Edited.");
    expect(edited()!.text).not.toContain("New second.");
    expect(CloudOperation.pendingIds(localStorage, "u1")).toEqual([]);
  });

  it("refuses a session of another account", async () => {
    stored = { ...session(), ownerUserId: "u2" };
    await expect(runCloudRegeneration(run(1, null))).rejects.toBe("AUTH_REQUIRED");
    expect(ipc.commands()).toEqual([]);
  });

  it("cancels the cloud action when aborted while it runs, keeping its record", async () => {
    const controller = new AbortController();
    let finish!: (value: unknown) => void;
    ipc.reply("cloud_action_start", (call) => {
      const id = (call.args.request as { id: string }).id;
      return new Promise((resolve) => {
        finish = () => resolve({ id, status: "cancelled", result: null, source: null, error_code: "ACTION_CANCELLED" });
      });
    });
    const running = runCloudRegeneration(run(1, 1, controller.signal));
    await vi.waitFor(() => expect(ipc.commands()).toContain("cloud_action_start"));
    controller.abort();
    await vi.waitFor(() => expect(ipc.commands()).toContain("cloud_action_cancel"));
    expect(CloudOperation.pendingIds(localStorage, "u1")).toHaveLength(1);
    finish(null);
    await expect(running).rejects.toBe("ACTION_CANCELLED");
  });
});

describe("runOwnKeyRegeneration", () => {
  it("asks the program to answer the questions again with the own key and replaces the answer in place", async () => {
    ipc.reply("autopilot_regenerate_answer", (call) => {
      call.channel("onProgress").send({ text: "", reset: true });
      return { captureId: "r1", status: "ok", tasks, analysisSource: { provider: "groq", model: "qwen/qwen3.6-27b" } };
    });
    await runOwnKeyRegeneration(run(1, 1));
    expect(stored!.text).toBe(`${first}\n\n**One?**\n\nFirst answer.\n\n**Two?**\n\nNew second.\n\n**Three?**\n\nThird answer.`);
    expect(stored!.captureSessionSources).toEqual([null, { provider: "groq", model: "qwen/qwen3.6-27b" }]);
    expect(stored!.cloudActionIds).toBeUndefined();
    expect(ipc.commands()).toEqual(["autopilot_regenerate_answer"]);
    expect(ipc.calls[0].args).toMatchObject({
      projectId: "p1",
      questions: ["Two?"],
      sessionHistory: [
        { question: "Intro?", answer: "Hello." },
        { question: "One?", answer: "First answer." },
      ],
    });

    // A reply that does not fit the questions changes nothing.
    stored = session();
    ipc.reply("autopilot_regenerate_answer", () => ({ captureId: "r2", status: "text_only", tasks: [] }));
    await expect(runOwnKeyRegeneration(run(1, null))).rejects.toBe("INVALID_AI_RESULT");
    expect(stored).toEqual(session());
  });
});
