import { describe, expect, it } from "vitest";

import { showsLauncher, visibleActiveId, visibleSessions, type FlowState, type SessionRecord } from "./sessions";

const session = (id: string, ownerUserId?: string | null): SessionRecord => ({
  id,
  contextId: `c-${id}`,
  title: id,
  text: "",
  createdAt: "",
  updatedAt: "",
  ownerUserId,
});

describe("sessions of the signed-in user", () => {
  it("leave out another account's sessions and an active id that names one", () => {
    const all = [session("mine", "ada"), session("shared", null), session("legacy"), session("theirs", "bob")];
    const visible = visibleSessions(all, "ada");
    expect(visible.map((entry) => entry.id)).toEqual(["mine", "shared", "legacy"]);
    expect(visibleActiveId("theirs", visible)).toBeNull();
    expect(visibleActiveId("shared", visible)).toBe("shared");
  });
});

describe("the launcher", () => {
  const idle: FlowState = { demoRunning: false, listenEngaged: false, capturePhase: null, wholeScreenCaptureStarted: false };
  it.each<[string, string | null, Partial<FlowState>, boolean]>([
    ["shows on a new session", null, {}, true],
    ["shows while a capture gets ready", null, { capturePhase: "capturing" }, true],
    ["gives way to a capture that is thinking", null, { capturePhase: "thinking" }, false],
    ["gives way to a whole-screen capture once it captures", null, { capturePhase: "capturing", wholeScreenCaptureStarted: true }, false],
    ["gives way to Listen", null, { listenEngaged: true }, false],
    ["gives way to a demo", null, { demoRunning: true }, false],
    ["gives way to a displayed session", "s1", {}, false],
  ])("%s", (_, displayed, flows, expected) => {
    expect(showsLauncher(displayed, { ...idle, ...flows })).toBe(expected);
  });
});
