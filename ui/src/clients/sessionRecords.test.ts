import { describe, expect, it } from "vitest";

import {
  appendCaptureSection,
  appendOrExtendListenSection,
  newCaptureSession,
  readSessionContextId,
  sessionHistory,
  setSectionDuration,
  setSectionRecordingIds,
  writeSessionContextId,
} from "./sessionRecords";
import type { StoredSession } from "./sessions";

const base: StoredSession = { id: "s", title: "t", text: "", contextId: "session-1", createdAt: "", updatedAt: "" };
const source = { provider: "p", model: "m" };

function sectionTexts(session: StoredSession): string[] {
  const starts = session.captureSessionStarts ?? [];
  return starts.map((start, k) => session.text.slice(start, starts[k + 1] ?? session.text.length));
}

describe("sections", () => {
  it("appends capture and listen sections with parallel lists", () => {
    const first = appendCaptureSection({ ...base, text: "  old note \n" }, "**Q1**\n\nA1", "2026-03-01T10:00:00Z", source, "select", ["Q1"], null);
    expect(first.text).toBe("old note\n\n**Q1**\n\nA1");
    expect(first.captureSessionStarts).toEqual([10]);
    const second = appendOrExtendListenSection(first, "**Q2**\n\nA2", "2026-03-01T10:01:00Z", "2026-03-01T10:01:30Z", null, null);
    expect(sectionTexts(second)).toEqual(["**Q1**\n\nA1\n\n", "**Q2**\n\nA2"]);
    expect(second).toMatchObject({
      captureSessionKinds: ["select", "listen"],
      captureSessionTimestamps: ["2026-03-01T10:00:00Z", "2026-03-01T10:01:00Z"],
      captureSessionDurationsMs: [null, 30_000],
      captureSessionQuestions: [["Q1"], null],
      captureSessionSources: [source, null],
      updatedAt: "2026-03-01T10:01:30Z",
    });
  });

  it("extends a listen section in place and shifts the later sections", () => {
    let note = appendOrExtendListenSection(base, "**Q1**\n\nA1", "2026-03-01T10:00:00Z", "2026-03-01T10:00:05Z", null, null);
    note = appendCaptureSection(note, "**C**\n\nX", "2026-03-01T10:02:00Z", source, "screen", null, null);
    const extended = appendOrExtendListenSection(note, "**Q2**\n\nA2", "2026-03-01T10:00:00Z", "2026-03-01T10:03:00Z", null, 0);
    expect(sectionTexts(extended)).toEqual(["**Q1**\n\nA1\n\n**Q2**\n\nA2\n\n", "**C**\n\nX"]);
    expect(extended.captureSessionDurationsMs).toEqual([180_000, null]);
    // An end before the start is no negative duration.
    expect(appendOrExtendListenSection(base, "x", "2026-03-01T10:00:05Z", "2026-03-01T10:00:00Z", null, null).captureSessionDurationsMs).toEqual([0]);
  });

  it("rounds durations and merges demo recording ids", () => {
    const note = appendOrExtendListenSection(base, "x", "2026-03-01T10:00:00Z", "2026-03-01T10:00:01Z", null, null);
    expect(setSectionDuration(note, 0, -4).captureSessionDurationsMs).toEqual([0]);
    expect(setSectionDuration(note, 0, 1000.4)).toBe(note);
    const live = setSectionRecordingIds(note, 0, "listen-1", "2026-03-01T11:00:00Z", null);
    expect(live).toMatchObject({ captureSessionRecordingIds: ["listen-1"], captureSessionTimestamps: ["2026-03-01T11:00:00Z"], captureSessionDurationsMs: [null] });
    const demo = setSectionRecordingIds(setSectionRecordingIds(note, 0, "d1", null, "scenario"), 0, "d2", "2026-03-01T12:00:00Z", "scenario");
    expect(demo).toMatchObject({ captureSessionRecordingIds: [["d1", "d2"]], captureSessionKinds: ["listen_demo"], captureSessionTimestamps: ["2026-03-01T10:00:00Z"] });
  });

  it("makes a read-only capture session from tasks, or from the trimmed fallback text", () => {
    const quiz = { options: [{ id: "A", text: "One" }, { id: "B", text: "Two" }], selectedOptionIds: ["B"] };
    const made = newCaptureSession([{ question: "Pick", title: "", answer: "B", quiz }], "T", "", source, "screen", "session-1", "2026-03-01T10:00:00Z");
    expect(made).toMatchObject({ readOnly: true, captureSessionStarts: [0], captureSessionKinds: ["screen"], captureSessionQuestions: [["Pick\n\nA. One\nB. Two"]], captureSessionQuizzes: [[quiz]] });
    expect(newCaptureSession([], "T", "  seen text \n", null, "select", "session-1").text).toBe("seen text");
  });
});

describe("session history", () => {
  const pair = (k: number, answer = `answer ${k}`) => `**question ${k}**\n${answer}\n`;

  it("sends the newest four of six pairs, oldest first", () => {
    const text = [1, 2, 3, 4, 5, 6].map((k) => pair(k)).join("\n");
    expect(sessionHistory(text).map((turn) => turn.question)).toEqual(["question 3", "question 4", "question 5", "question 6"]);
  });

  it("cuts a long answer to 999 characters and an ellipsis, and drops incomplete pairs", () => {
    const history = sessionHistory(`${pair(1, "x".repeat(3000))}**no answer**\n\n****\nlost`);
    expect(history).toHaveLength(1);
    expect(history[0].answer).toBe(`${"x".repeat(999)}…`);
  });

  it("stops when the budget runs out", () => {
    // Each pair takes 500 + 1000 characters after the cuts: the second one only gets what is left.
    const big = (k: number) => `**${String(k).repeat(800)}**\n${"y".repeat(3000)}`;
    const history = sessionHistory([big(1), big(2), big(3)].join("\n"));
    expect(history).toHaveLength(2);
    expect(Array.from(history[1].question)).toHaveLength(500);
    expect(history[0].question.length + history[0].answer.length).toBe(900);
    expect(sessionHistory("")).toEqual([]);
  });
});

describe("session context id", () => {
  it("is created once per account and kept apart between accounts", () => {
    const store = new Map<string, string>();
    const storage = { getItem: (key: string) => store.get(key) ?? null, setItem: (key: string, value: string) => void store.set(key, value) };
    const first = readSessionContextId("user-a", storage);
    expect(first).toMatch(/^session-[0-9a-f-]{36}$/);
    expect(readSessionContextId("user-a", storage)).toBe(first);
    const other = readSessionContextId("user-b", storage);
    expect(other).not.toBe(first);
    writeSessionContextId("user-b", "session-new", storage);
    expect(readSessionContextId("user-a", storage)).toBe(first);
    expect([...store.keys()].every((key) => key.startsWith("kestro.session-context.v1"))).toBe(true);
  });
});
