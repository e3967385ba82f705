import { describe, expect, it, vi } from "vitest";

import type { StoredSession } from "../../clients/sessions";
import { deleteSessionsAndContexts, displayedAfterDelete, startNewSessionContext, type SessionActionDeps } from "./sessionActions";
import { dropIndicatorAt, droppedOrder, marqueeDurationMs, nextSelection } from "./selection";

const order = ["s1", "s2", "s3", "s4"];

describe("multi-selection", () => {
  it("shift-click from the third to the first, then a toggle-click on the second", () => {
    const range = nextSelection(order, null, "s3", "s1", { toggle: false, range: true });
    expect(range).toEqual({ anchorId: "s3", ids: new Set(["s1", "s2", "s3"]) });
    const toggled = nextSelection(order, range, "s3", "s2", { toggle: true, range: false });
    expect(toggled).toEqual({ anchorId: "s2", ids: new Set(["s1", "s3"]) });
  });

  it("extends with both modifiers, falls back to the clicked session, and clears when empty", () => {
    const current = { anchorId: "s1", ids: new Set(["s1", "s4"]) };
    expect(nextSelection(order, current, "s1", "s2", { toggle: true, range: true })?.ids).toEqual(new Set(["s1", "s2", "s4"]));
    expect(nextSelection(order, { anchorId: "gone", ids: new Set(["s1"]) }, "s1", "s3", { toggle: false, range: true })).toEqual({ anchorId: "s3", ids: new Set(["s3"]) });
    expect(nextSelection(order, { anchorId: "s2", ids: new Set(["s2"]) }, "s2", "s2", { toggle: true, range: false })).toBeNull();
  });
});

describe("drag and drop", () => {
  const rows = order.map((id, k) => ({ id, top: k * 30, bottom: k * 30 + 30 }));

  it.each([
    [5, { edge: "before", sessionId: "s1" }],
    [20, { edge: "after", sessionId: "s1" }],
    [44, { edge: "before", sessionId: "s2" }],
    [50, { edge: "after", sessionId: "s2" }],
    [500, { edge: "after", sessionId: "s4" }],
  ])("a pointer at %i px drops %o", (y, indicator) => {
    expect(dropIndicatorAt(rows, y)).toEqual(indicator);
  });

  it.each<[string, string, "before" | "after", string, string[] | null]>([
    ["onto the lower half of the row just above", "s3", "after", "s2", null],
    ["onto itself", "s2", "before", "s2", null],
    ["an unknown id", "zz", "before", "s1", null],
    ["down, after a later row", "s1", "after", "s3", ["s2", "s3", "s1", "s4"]],
    ["down, before a later row", "s1", "before", "s3", ["s2", "s1", "s3", "s4"]],
    ["up, before an earlier row", "s4", "before", "s2", ["s1", "s4", "s2", "s3"]],
  ])("dropping %s", (_name, dragged, edge, target, expected) => {
    expect(droppedOrder(order, dragged, { edge, sessionId: target })).toEqual(expected);
  });
});

it.each([
  [20, 1600],
  [100, 2500],
  [1000, 7000],
])("a title %i px too wide scrolls for %i ms", (distance, ms) => {
  expect(marqueeDurationMs(distance)).toBe(ms);
});

function stored(id: string, contextId: string, ownerUserId?: string): StoredSession {
  return { id, title: id, text: "", contextId, createdAt: "", updatedAt: "", ownerUserId };
}

function actionDeps(sessions: StoredSession[], current = "session-current") {
  let all = sessions;
  let currentId = current;
  const deps: SessionActionDeps = {
    deleteSessions: vi.fn(async (ids: string[]) => {
      all = all.filter((session) => !ids.includes(session.id));
    }),
    getSessions: () => all,
    discardContexts: vi.fn(async () => {}),
    cloneContext: vi.fn(async () => {}),
    waitForContextSaves: vi.fn(async () => {}),
    currentContextId: () => currentId,
    setCurrentContextId: (id) => {
      currentId = id;
    },
    newContextId: () => "session-new",
  };
  return { deps, current: () => currentId };
}

describe("session actions", () => {
  it("discards only contexts no remaining stored session uses, another account's included", async () => {
    const { deps } = actionDeps([
      stored("a", "ctx-1"),
      stored("b", "ctx-2"),
      stored("c", "ctx-3"),
      stored("other-account", "ctx-2", "someone-else"),
      stored("d", "session-current"),
    ]);
    await deleteSessionsAndContexts(deps, ["a", "b", "d"]);
    expect(deps.discardContexts).toHaveBeenCalledWith(["ctx-1"]);
  });

  it("keeps the dialog's failure and discards nothing when the deletion fails", async () => {
    const { deps } = actionDeps([stored("a", "ctx-1")]);
    deps.deleteSessions = vi.fn(async () => Promise.reject(new Error("refused")));
    await expect(deleteSessionsAndContexts(deps, ["a"])).rejects.toThrow("refused");
    expect(deps.discardContexts).not.toHaveBeenCalled();
  });

  it.each<[string[], string | null, string | null]>([
    [["s4"], "s4", "s3"],
    [["s2", "s3"], "s2", "s4"],
    [["s1"], "s3", "s3"],
    [order, "s1", null],
  ])("deleting %o while %s is displayed displays %s", (ids, displayed, expected) => {
    expect(displayedAfterDelete(order, ids, displayed)).toBe(expected);
  });

  it("starts a new context copied from the old one and discards the old one only when unused", async () => {
    const used = actionDeps([stored("a", "ctx-job")]);
    await startNewSessionContext(used.deps, "ctx-job");
    expect(used.deps.waitForContextSaves).toHaveBeenCalledWith("ctx-job");
    expect(used.deps.cloneContext).toHaveBeenCalledWith("ctx-job", "session-new");
    expect(used.current()).toBe("session-new");
    expect(used.deps.discardContexts).not.toHaveBeenCalled();

    const unused = actionDeps([stored("a", "ctx-other")]);
    await startNewSessionContext(unused.deps, "ctx-job");
    expect(unused.deps.discardContexts).toHaveBeenCalledWith(["ctx-job"]);
  });

  it("makes the new context current even when copying fails", async () => {
    const { deps, current } = actionDeps([]);
    deps.cloneContext = vi.fn(async () => Promise.reject(new Error("copy failed")));
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(startNewSessionContext(deps, "ctx-old")).rejects.toThrow("copy failed");
    expect(current()).toBe("session-new");
    expect(logged).toHaveBeenCalledWith("Could not preserve the context for a new session", expect.any(Error));
    expect(deps.discardContexts).not.toHaveBeenCalled();
    logged.mockRestore();
  });
});
