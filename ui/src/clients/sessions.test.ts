import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { applyMutation, emptySessionsDocument, SessionsClient, type SessionsClientDeps, type SessionsDocument, type SessionsMutation, type StoredSession } from "./sessions";

function session(id: string, title = id, extra: Partial<StoredSession> = {}): StoredSession {
  return { id, title, text: "", contextId: `session-${id}`, createdAt: "2026-01-01T00:00:00Z", updatedAt: "2026-01-01T00:00:00Z", ...extra };
}
function doc(ids: string[], activeSessionId: string | null = null): SessionsDocument {
  return { ...emptySessionsDocument, activeSessionId, sessions: ids.map((id) => session(id)) };
}

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A program whose replies come when the test says so, and timers the test runs by hand.
function fakeProgram() {
  const handlers = new Map<string, (payload: unknown) => void>();
  const calls: { command: string; args: unknown; reply: Deferred<SessionsDocument | null> }[] = [];
  const timers: { callback: () => void; ms: number; handle: number }[] = [];
  let nextHandle = 1;
  const call = (command: string, args: unknown) => {
    const reply = deferred<SessionsDocument | null>();
    calls.push({ command, args, reply });
    return reply.promise;
  };
  const deps: SessionsClientDeps = {
    initialize: (state) => call("initialize_sessions_state", { state }) as Promise<SessionsDocument>,
    apply: (mutations, initialState) => call("apply_sessions_mutations", initialState ? { mutations, initialState } : { mutations }),
    select: (sessionId) => call("select_active_session", { sessionId }),
    listen: async (event, handler) => {
      handlers.set(event, handler as (payload: unknown) => void);
      return async () => void handlers.delete(event);
    },
    setTimeout: (callback, ms) => {
      const handle = nextHandle++;
      timers.push({ callback, ms, handle });
      return handle;
    },
    clearTimeout: (handle) => {
      const at = timers.findIndex((timer) => timer.handle === handle);
      if (at >= 0) timers.splice(at, 1);
    },
    page: null,
  };
  return {
    deps,
    calls,
    timers,
    emit: (event: string, payload: unknown) => handlers.get(event)?.(payload),
    /** Runs the earliest timer. */
    fire: () => timers.shift()!.callback(),
    last: () => calls[calls.length - 1],
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function loadedClient(stored: SessionsDocument) {
  const program = fakeProgram();
  const client = new SessionsClient(program.deps);
  client.start();
  program.calls[0].reply.resolve(stored);
  await settle();
  return { program, client };
}

describe("applying a mutation locally", () => {
  it.each<[string, SessionsDocument, SessionsMutation, string[], string | null]>([
    ["creates first and active", doc(["a"], "a"), { type: "createSession", session: session("n") }, ["n", "a"], "n"],
    ["ignores a known id", doc(["a"], "a"), { type: "createSession", session: session("a", "other") }, ["a"], "a"],
    ["selects only known ids", doc(["a", "b"], "a"), { type: "selectSession", sessionId: "zz" }, ["a", "b"], "a"],
    ["fills the listed positions", doc(["a", "b", "c", "d"], "a"), { type: "reorderSessions", sessionIds: ["d", "b"] }, ["a", "d", "c", "b"], "a"],
    ["ignores a reorder of unknown ids", doc(["a", "b"]), { type: "reorderSessions", sessionIds: ["b", "x"] }, ["a", "b"], null],
    ["ignores a reorder with repeats", doc(["a", "b"]), { type: "reorderSessions", sessionIds: ["b", "b"] }, ["a", "b"], null],
    ["keeps the position of the deleted active", doc(["a", "b", "c"], "b"), { type: "deleteSessions", sessionIds: ["b"] }, ["a", "c"], "c"],
    ["falls back to the last", doc(["a", "b", "c"], "c"), { type: "deleteSessions", sessionIds: ["c"] }, ["a", "b"], "b"],
    ["leaves none when all go", doc(["a"], "a"), { type: "deleteSessions", sessionIds: ["a"] }, [], null],
  ])("%s", (_name, before, mutation, order, active) => {
    const after = applyMutation(before, mutation);
    expect(after.sessions.map((s) => s.id)).toEqual(order);
    expect(after.activeSessionId).toBe(active);
  });
});

describe("SessionsClient", () => {
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  it("sends one updateSession 120 ms after the last keystroke", async () => {
    const { program, client } = await loadedClient(doc(["a"], "a"));
    for (const text of ["h", "he", "hel"]) client.mutateSessions({ type: "updateSession", session: { ...session("a"), text } });
    expect(program.timers).toHaveLength(1);
    expect(program.timers[0].ms).toBe(120);
    expect(client.getSession("a")?.text).toBe("hel");
    program.fire();
    expect(program.calls).toHaveLength(2);
    expect(program.last().command).toBe("apply_sessions_mutations");
    const { mutations } = program.last().args as { mutations: SessionsMutation[] };
    expect(mutations).toEqual([{ type: "updateSession", session: expect.objectContaining({ id: "a", text: "hel" }) }]);
  });

  it("keeps queued and in-flight changes on top of an incoming document", async () => {
    const { program, client } = await loadedClient(doc(["a", "b"], "a"));
    client.mutateSessions({ type: "renameSession", sessionId: "a", title: "New", updatedAt: "2026-02-01T00:00:00Z" });
    program.emit("sessions-changed", { ...doc(["a", "b", "c"], "a") });
    expect(client.getSession("a")?.title).toBe("New");
    expect(client.getSessions().map((s) => s.id)).toEqual(["a", "b", "c"]);
    program.fire();
    // While the rename is in flight, an older document still does not undo it.
    program.emit("sessions-changed", doc(["a", "b"], "a"));
    expect(client.getSession("a")?.title).toBe("New");
    program.last().reply.resolve({ ...doc(["a", "b"], "a"), sessions: [session("a", "New"), session("b")] });
    await settle();
    expect(client.getSnapshot().state.sessions[0].title).toBe("New");
  });

  it("keeps the identity of unchanged sessions and of an equal document", async () => {
    const { program, client } = await loadedClient(doc(["a", "b"]));
    const before = client.getSnapshot().state;
    program.emit("sessions-changed", { ...doc(["a", "b"]), sessions: [session("a"), { ...session("b"), note: undefined }] });
    expect(client.getSnapshot().state).toBe(before);
    program.emit("sessions-changed", { ...doc(["a"]), sessions: [session("a"), session("b", "B2")] });
    expect(client.getSnapshot().state.sessions[0]).toBe(before.sessions[0]);
  });

  it("selects through select_active_session once loaded, and applies events in order", async () => {
    const { program, client } = await loadedClient(doc(["a", "b"], "a"));
    client.mutateSessions({ type: "selectSession", sessionId: "b" });
    program.fire();
    expect(program.last()).toMatchObject({ command: "select_active_session", args: { sessionId: "b" } });
    program.last().reply.resolve(doc(["a", "b"], "b"));
    await settle();
    program.emit("sessions-mutated", [{ type: "createSession", session: session("c") }, { type: "renameSession", sessionId: "c", title: "C", updatedAt: "x" }]);
    expect(client.getSession("c")?.title).toBe("C");
    program.emit("sessions-selected", "a");
    expect(client.getSnapshot().state.activeSessionId).toBe("a");
  });

  it("keeps edits while the program is unreachable and retries with a doubling delay", async () => {
    const program = fakeProgram();
    const client = new SessionsClient(program.deps);
    client.start();
    program.calls[0].reply.reject("unreachable");
    await settle();
    expect(client.getSnapshot()).toMatchObject({ isLoaded: true, error: "unreachable" });
    expect(console.error).toHaveBeenCalledWith("Could not load Kestro sessions", "unreachable");

    client.mutateSessions({ type: "createSession", session: session("n") });
    program.fire();
    // Before the first load succeeded, the local document goes along.
    expect(program.last().args).toMatchObject({ initialState: { sessions: [expect.objectContaining({ id: "n" })] } });
    const delays: number[] = [];
    for (let k = 0; k < 6; k++) {
      program.last().reply.reject("down");
      await settle();
      expect(client.getSession("n")).toBeDefined();
      delays.push(program.timers[0].ms);
      program.fire();
    }
    expect(delays).toEqual([1000, 2000, 4000, 8000, 16000, 30000]);
    expect(console.error).toHaveBeenCalledWith("Could not save Kestro sessions", "down");
    program.last().reply.resolve(doc(["n"], "n"));
    await settle();
    expect(client.getSnapshot().error).toBeNull();
    expect(program.timers).toHaveLength(0);
  });

  it("deletes after the batch in flight and drops queued changes of the deleted sessions", async () => {
    const { program, client } = await loadedClient(doc(["a", "b", "c"], "a"));
    client.mutateSessions({ type: "renameSession", sessionId: "a", title: "A1", updatedAt: "x" });
    program.fire();
    const inFlight = program.last();
    client.mutateSessions({ type: "renameSession", sessionId: "b", title: "B1", updatedAt: "x" });
    client.mutateSessions({ type: "reorderSessions", sessionIds: ["c", "b", "a"] });
    const deleting = client.deleteSessions(["b"]);
    await settle();
    expect(program.last()).toBe(inFlight);
    expect(client.getSession("b")).toBeDefined();
    inFlight.reply.reject("busy");
    await settle();
    expect(program.last().args).toEqual({ mutations: [{ type: "deleteSessions", sessionIds: ["b"] }] });
    program.last().reply.resolve(doc(["a", "c"], "a"));
    await deleting;
    expect(client.getSession("b")).toBeUndefined();
    const flushed = program.last().args as { mutations: SessionsMutation[] };
    expect(flushed.mutations).toEqual([
      { type: "renameSession", sessionId: "a", title: "A1", updatedAt: "x" },
      { type: "reorderSessions", sessionIds: ["c", "a"] },
    ]);
  });

  it("drops a pending retry for a delete, and sends nothing beside the delete until it is answered", async () => {
    const { program, client } = await loadedClient(doc(["a", "b", "c"], "a"));
    client.mutateSessions({ type: "renameSession", sessionId: "a", title: "A1", updatedAt: "x" });
    program.fire();
    program.last().reply.reject("down");
    await settle();
    expect(program.timers.map((timer) => timer.ms)).toEqual([1000]);
    const deleting = client.deleteSessions(["b"]);
    expect(program.timers).toHaveLength(0);
    await settle();
    const deleteCall = program.last();
    expect(deleteCall.args).toEqual({ mutations: [{ type: "deleteSessions", sessionIds: ["b"] }] });
    client.mutateSessions({ type: "renameSession", sessionId: "c", title: "C1", updatedAt: "x" });
    program.fire();
    await settle();
    expect(program.last()).toBe(deleteCall);
    deleteCall.reply.resolve(doc(["a", "c"], "a"));
    await deleting;
    await settle();
    expect(program.calls.slice(program.calls.indexOf(deleteCall) + 1).map((call) => call.args)).toEqual([
      {
        mutations: [
          { type: "renameSession", sessionId: "a", title: "A1", updatedAt: "x" },
          { type: "renameSession", sessionId: "c", title: "C1", updatedAt: "x" },
        ],
      },
    ]);
  });

  it("passes a delete failure to the caller without changing the document", async () => {
    const { program, client } = await loadedClient(doc(["a", "b"], "a"));
    const deleting = client.deleteSessions(["a"]);
    program.last().reply.reject("refused");
    await expect(deleting).rejects.toBe("refused");
    expect(client.getSessions().map((s) => s.id)).toEqual(["a", "b"]);
  });

  it("flushes at the end and schedules no retry afterwards", async () => {
    const { program, client } = await loadedClient(doc(["a"], "a"));
    client.mutateSessions({ type: "renameSession", sessionId: "a", title: "Z", updatedAt: "x" });
    client.end();
    expect(program.last().command).toBe("apply_sessions_mutations");
    program.last().reply.reject("gone");
    await settle();
    expect(program.timers).toHaveLength(0);
  });
});
