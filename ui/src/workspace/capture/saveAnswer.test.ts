import { describe, expect, it } from "vitest";
import type { StoredSession } from "../../clients/sessions";
import type { CaptureBatch } from "./cloudCapture";
import { saveFreshAnswer, saveRecoveredAnswer } from "./saveAnswer";

const batch: CaptureBatch = {
  captureId: "c1",
  status: "ok",
  tasks: [{ question: "What is 2 + 2?", title: "Sum", answer: "4" }],
  noteTitle: "Sum",
  captureKind: "select",
  cloudAction: { id: "a1", owner: "u1" },
};

const session = (id: string, patch: Partial<StoredSession> = {}): StoredSession => ({
  id,
  title: id,
  text: "",
  contextId: "p1",
  createdAt: "2026-01-01T00:00:00Z",
  updatedAt: "2026-01-01T00:00:00Z",
  ...patch,
});

describe("saving capture answers", () => {
  it("appends a fresh answer to the target session with its action and owner", () => {
    const decision = saveFreshAnswer([session("s1")], "s1", "p1", batch, "2026-02-01T00:00:00Z");
    expect(decision.kind).toBe("mutation");
    if (decision.kind !== "mutation") return;
    expect(decision.mutation.type).toBe("updateSession");
    expect(decision.mutation.session).toMatchObject({
      id: "s1",
      text: "**What is 2 + 2?**\n\n4",
      cloudActionIds: ["a1"],
      ownerUserId: "u1",
      captureSessionKinds: ["select"],
      captureSessionQuestions: [["What is 2 + 2?"]],
    });
  });

  it("creates a session named after the action when the target is gone, and refuses another account's session", () => {
    const created = saveFreshAnswer([], "gone", "p1", batch, "2026-02-01T00:00:00Z");
    expect(created.kind === "mutation" && created.mutation).toMatchObject({ type: "createSession", session: { id: "a1", cloudActionIds: ["a1"], ownerUserId: "u1", contextId: "p1" } });
    expect(saveFreshAnswer([session("s1", { ownerUserId: "u2" })], "s1", "p1", batch, "now")).toEqual({ kind: "accountChanged" });
  });

  it("writes a recovered answer once, into the latest session of its project and owner", () => {
    const sessions = [
      session("old", { ownerUserId: "u1", updatedAt: "2026-01-02T00:00:00Z" }),
      session("new", { ownerUserId: "u1", updatedAt: "2026-01-05T00:00:00Z" }),
      session("other", { ownerUserId: "u1", contextId: "p2", updatedAt: "2026-03-01T00:00:00Z" }),
    ];
    const first = saveRecoveredAnswer(sessions, null, "p1", batch, "2026-02-01T00:00:00Z");
    expect(first.kind === "mutation" && first.mutation.session).toMatchObject({ id: "new", cloudActionIds: ["a1"], captureSessionKinds: ["capture"] });
    if (first.kind !== "mutation") return;
    const after = sessions.map((s) => (s.id === "new" ? first.mutation.session : s));
    expect(saveRecoveredAnswer(after, null, "p1", batch, "later")).toEqual({ kind: "none" });
    expect(saveFreshAnswer(after, "new", "p1", batch, "later")).toEqual({ kind: "none" });
  });
});
