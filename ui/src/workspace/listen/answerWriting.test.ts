import { describe, expect, it } from "vitest";
import type { StoredSession } from "../../clients/sessions";
import { endRun, writeAnswer, type ListenRun } from "./answerWriting";
import type { VoiceAnswer } from "./listenController";

const T0 = "2026-03-01T10:00:00.000Z";
const T1 = "2026-03-01T10:05:00.000Z";
const NOW = "2026-03-01T10:06:00.000Z";

function session(id: string, patch: Partial<StoredSession> = {}): StoredSession {
  return { id, title: id, text: "", contextId: "p1", createdAt: T0, updatedAt: T0, ...patch };
}

function answer(id: string, sessionId: string, patch: Partial<VoiceAnswer> = {}): VoiceAnswer {
  return {
    projectId: "p1",
    owner: "u1",
    batch: { captureId: id, status: "ok", tasks: [{ question: `Question ${id}?`, title: id, answer: `Answer ${id}` }], noteTitle: `Title ${id}`, cloudAction: { id, owner: "u1" } },
    recognizedText: `Question ${id}?`,
    sessionId,
    demoScenarioId: null,
    ...patch,
  };
}

function run(patch: Partial<ListenRun> = {}): ListenRun {
  return { binding: { contextId: "p1", noteId: "bound", sessionId: "pending", sectionIndex: null }, projectId: "p1", startedAt: T0, endedAt: null, demo: false, wroteSection: false, ...patch };
}

function written(write: ReturnType<typeof writeAnswer>): StoredSession {
  expect(write.mutation).not.toBeNull();
  return (write.mutation as { session: StoredSession }).session;
}

describe("writing Listen answers", () => {
  it("writes live answers into the bound session, one listen section per listen session, whatever is displayed", () => {
    const sessions = [session("bound", { text: "Earlier" , captureSessionStarts: [0], captureSessionKinds: ["select"], captureSessionTimestamps: [T0] }), session("displayed")];
    const first = writeAnswer(sessions, run(), answer("a1", "s1"), NOW);
    const one = written(first);
    expect(first.mutation!.type).toBe("updateSession");
    expect(one).toMatchObject({ id: "bound", cloudActionIds: ["a1"], ownerUserId: "u1", captureSessionKinds: ["select", "listen"], captureSessionRecordingIds: [null, "s1"], captureSessionDurationsMs: [null, 360_000] });
    expect(one.captureSessionQuestions![1]).toEqual(["Question a1?"]);
    expect(first.binding).toEqual({ contextId: "p1", noteId: "bound", sessionId: "s1", sectionIndex: 1 });

    const second = written(writeAnswer([one, sessions[1]], run({ binding: first.binding }), answer("a2", "s1"), NOW));
    expect(second.captureSessionStarts).toHaveLength(2);
    expect(second.text).toContain("Answer a1");
    expect(second.text.indexOf("Answer a2")).toBeGreaterThan(second.text.indexOf("Answer a1"));
    expect(second.captureSessionQuestions![1]).toEqual(["Question a1?", "Question a2?"]);
    expect(second.cloudActionIds).toEqual(["a1", "a2"]);
  });

  it("creates a read-only listen session named by the answer when nothing is bound", () => {
    const write = writeAnswer([], run({ binding: null }), answer("a1", "s1"), NOW);
    expect(write.mutation!.type).toBe("createSession");
    expect(written(write)).toMatchObject({ id: "a1", title: "Title a1", readOnly: true, cloudActionIds: ["a1"], captureSessionKinds: ["listen"], captureSessionRecordingIds: ["s1"] });
    expect(write.binding).toMatchObject({ noteId: "a1", sessionId: "s1", sectionIndex: 0 });
  });

  it("collects the demo's questions in one listen_demo section", () => {
    const first = writeAnswer([], run({ binding: null, demo: true }), answer("a1", "d1", { demoScenarioId: "q1" }), NOW);
    const created = written(first);
    expect(created.captureSessionKinds).toEqual(["listen_demo"]);
    const next = written(writeAnswer([created], run({ binding: { ...first.binding!, sessionId: "pending" }, demo: true }), answer("a2", "d2", { demoScenarioId: "q2" }), NOW));
    expect(next.captureSessionStarts).toHaveLength(1);
    expect(next.captureSessionRecordingIds).toEqual([["d1", "d2"]]);
    expect(next.captureSessionKinds).toEqual(["listen_demo"]);
  });

  it("puts a recovered answer back into the session holding its recording and keeps the stored duration", () => {
    const holder = session("holder", { text: "**Q?**\n\nA", captureSessionStarts: [0], captureSessionKinds: ["listen"], captureSessionTimestamps: [T0], captureSessionDurationsMs: [42_000], captureSessionRecordingIds: ["old"] });
    const recovered = answer("a9", "old", { recovered: true, recordingStartedAt: T0 });
    const next = written(writeAnswer([session("other"), holder], null, recovered, NOW));
    expect(next).toMatchObject({ id: "holder", captureSessionDurationsMs: [42_000], cloudActionIds: ["a9"] });
    expect(next.text).toContain("Answer a9");
    const orphan = writeAnswer([], null, answer("a8", "gone", { recovered: true, recordingStartedAt: T0 }), NOW);
    expect(written(orphan)).toMatchObject({ id: "a8", createdAt: T0, captureSessionTimestamps: [T0], captureSessionDurationsMs: [0] });
  });

  it("never writes an answer twice; a live one moves the binding to the session that holds it", () => {
    const holder = session("holder", { cloudActionIds: ["a1"], captureSessionStarts: [0, 3], captureSessionRecordingIds: [null, "s1"] });
    expect(writeAnswer([holder], null, answer("a1", "s1", { recovered: true }), NOW)).toMatchObject({ mutation: null });
    expect(writeAnswer([holder], run(), answer("a1", "s1"), NOW)).toMatchObject({ mutation: null, binding: { noteId: "holder", sessionId: "s1", sectionIndex: 1 } });
  });

  it("writes nothing for an answer without tasks", () => {
    const empty = answer("a1", "s1");
    empty.batch = { ...empty.batch, tasks: [] };
    expect(writeAnswer([session("bound")], run(), empty, NOW).mutation).toBeNull();
  });
});

describe("the end of a Listen run", () => {
  const texts = { noQuestions: "No questions detected", emptyTitle: "Empty Listen Session" };

  it("leaves a section saying no question was detected, with its duration", () => {
    const result = endRun([session("bound", { text: "Notes", captureSessionStarts: [0], captureSessionKinds: ["select"], captureSessionTimestamps: [T0] })], run(), T1, texts);
    const next = (result.mutation as { session: StoredSession }).session;
    expect(next.text.endsWith("No questions detected")).toBe(true);
    expect(next).toMatchObject({ captureSessionKinds: ["select", "listen"], captureSessionDurationsMs: [null, 300_000], captureSessionSources: [null, null] });
  });

  it("makes an empty Listen session when nothing was bound", () => {
    const result = endRun([], run({ binding: null }), T1, texts);
    expect(result.mutation).toMatchObject({ type: "createSession", session: { title: "Empty Listen Session", text: "No questions detected", captureSessionDurationsMs: [300_000] } });
  });

  it("sets the final duration of a run that wrote answers, and of a demo from its section's time", () => {
    const bound = session("bound", { captureSessionStarts: [0], captureSessionKinds: ["listen"], captureSessionTimestamps: ["2026-03-01T10:01:00.000Z"], captureSessionDurationsMs: [1] });
    const binding = { contextId: "p1", noteId: "bound", sessionId: "s1", sectionIndex: 0 };
    const live = endRun([bound], run({ binding, wroteSection: true }), T1, texts);
    expect((live.mutation as { session: StoredSession }).session.captureSessionDurationsMs).toEqual([300_000]);
    const demo = endRun([bound], run({ binding, wroteSection: true, demo: true }), T1, texts);
    expect((demo.mutation as { session: StoredSession }).session.captureSessionDurationsMs).toEqual([240_000]);
    expect(endRun([bound], run({ binding: null, demo: true }), T1, texts).mutation).toBeNull();
  });
});
