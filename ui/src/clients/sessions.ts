// The sessions client: the workspace's copy of the program's sessions document. Every change is
// applied to the copy at once and queued as a mutation; the queue is sent 120 ms after the last
// change, one batch at a time, and retried with a backoff while the program does not take it. The
// program's change events replace the copy, with the unconfirmed mutations applied on top, so an
// older document never undoes a local change.
import { useEffect, useState, useSyncExternalStore } from "react";

import { ExternalStore } from "../shared/externalStore";
import type { SessionsDocument, SessionsMutation, StoredSession } from "../shared/commands";
import type { Events } from "../shared/events";
import { invokeCommand, listen, type UnlistenFn } from "../shared/ipc";

export type { AnalysisSource as AnalysisSourceRecord, SectionKind, SessionsDocument, SessionsMutation, StoredSession } from "../shared/commands";

export const emptySessionsDocument: SessionsDocument = { activeSessionId: null, orderInitialized: true, seededSessionIds: [], sessions: [] };

export const SEND_DELAY_MS = 120;
const FIRST_RETRY_MS = 1000;
const LAST_RETRY_MS = 30_000;

/** The document with one mutation applied; the same object when the mutation changes nothing. */
export function applyMutation(document: SessionsDocument, mutation: SessionsMutation): SessionsDocument {
  const sessions = document.sessions;
  switch (mutation.type) {
    case "selectSession":
      if (!sessions.some((session) => session.id === mutation.sessionId) || document.activeSessionId === mutation.sessionId) return document;
      return { ...document, activeSessionId: mutation.sessionId };
    case "createSession":
      if (sessions.some((session) => session.id === mutation.session.id)) return document;
      return { ...document, sessions: [mutation.session, ...sessions], activeSessionId: mutation.session.id };
    case "updateSession": {
      const index = sessions.findIndex((session) => session.id === mutation.session.id);
      if (index < 0) return document;
      return { ...document, sessions: sessions.map((session, k) => (k === index ? mutation.session : session)) };
    }
    case "renameSession": {
      const index = sessions.findIndex((session) => session.id === mutation.sessionId);
      if (index < 0) return document;
      const renamed = { ...sessions[index], title: mutation.title, updatedAt: mutation.updatedAt };
      return { ...document, sessions: sessions.map((session, k) => (k === index ? renamed : session)) };
    }
    case "reorderSessions": {
      const ids = mutation.sessionIds;
      const listed = new Set(ids);
      const byId = new Map(sessions.map((session) => [session.id, session]));
      if (listed.size !== ids.length || !ids.every((id) => byId.has(id))) return document;
      let next = 0;
      return { ...document, sessions: sessions.map((session) => (listed.has(session.id) ? byId.get(ids[next++])! : session)) };
    }
    case "deleteSessions": {
      const removed = new Set(mutation.sessionIds);
      const firstRemoved = sessions.findIndex((session) => removed.has(session.id));
      if (firstRemoved < 0) return document;
      const kept = sessions.filter((session) => !removed.has(session.id));
      let activeSessionId = document.activeSessionId;
      if (activeSessionId !== null && removed.has(activeSessionId)) {
        activeSessionId = kept.length ? kept[Math.min(firstRemoved, kept.length - 1)].id : null;
      }
      return { ...document, sessions: kept, activeSessionId };
    }
  }
}

/** Deep equality of JSON values, where a key holding undefined counts as absent. */
export function sameJson(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) || Array.isArray(b)) {
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((value, k) => sameJson(value, b[k]));
  }
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = (record: Record<string, unknown>) => Object.keys(record).filter((key) => record[key] !== undefined);
  const leftKeys = keys(left);
  return leftKeys.length === keys(right).length && leftKeys.every((key) => right[key] !== undefined && sameJson(left[key], right[key]));
}

/** The incoming document, reusing the current sessions (and the whole current document) where they
 * are equal, so that unchanged notes keep their identity. */
export function mergeDocument(current: SessionsDocument, incoming: SessionsDocument): SessionsDocument {
  const known = new Map(current.sessions.map((session) => [session.id, session]));
  const sessions = incoming.sessions.map((session) => {
    const old = known.get(session.id);
    return old && sameJson(old, session) ? old : session;
  });
  const merged = { ...incoming, sessions };
  return sameJson(current, merged) ? current : merged;
}

function withCreatedAt(mutation: SessionsMutation): SessionsMutation {
  if ((mutation.type === "createSession" || mutation.type === "updateSession") && !mutation.session.createdAt) {
    return { ...mutation, session: { ...mutation.session, createdAt: mutation.session.updatedAt } };
  }
  return mutation;
}

function refersTo(mutation: SessionsMutation, deleted: Set<string>): boolean {
  switch (mutation.type) {
    case "selectSession":
    case "renameSession":
      return deleted.has(mutation.sessionId);
    case "createSession":
    case "updateSession":
      return deleted.has(mutation.session.id);
    default:
      return false;
  }
}

/** The program's events about the sessions document. */
type SessionsEvent = "sessions-changed" | "sessions-mutated" | "sessions-selected";

export interface SessionsState {
  state: SessionsDocument;
  isLoaded: boolean;
  error: string | null;
}

/** What the client reaches outside itself; tests give their own. */
export interface SessionsClientDeps {
  initialize(state: SessionsDocument): Promise<SessionsDocument>;
  apply(mutations: SessionsMutation[], initialState?: SessionsDocument): Promise<SessionsDocument | null>;
  select(sessionId: string): Promise<SessionsDocument | null>;
  listen<E extends SessionsEvent>(event: E, handler: (payload: Events[E]) => void): Promise<UnlistenFn>;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  page: Pick<Window, "addEventListener" | "removeEventListener"> | null;
}

export const programSessions: SessionsClientDeps = {
  initialize: (state) => invokeCommand("initialize_sessions_state", { state }),
  apply: (mutations, initialState) => invokeCommand("apply_sessions_mutations", initialState ? { mutations, initialState } : { mutations }),
  select: (sessionId) => invokeCommand("select_active_session", { sessionId }),
  listen: (event, handler) => listen(event, (record) => handler(record.payload)),
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as number),
  page: typeof window === "undefined" ? null : window,
};

function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

function isDocument(value: unknown): value is SessionsDocument {
  return !!value && typeof value === "object" && Array.isArray((value as SessionsDocument).sessions);
}

export class SessionsClient extends ExternalStore<SessionsState> {
  readonly #deps: SessionsClientDeps;
  #confirmed: SessionsDocument = emptySessionsDocument;
  #displayed: SessionsDocument = emptySessionsDocument;
  #queue: SessionsMutation[] = [];
  #batch: SessionsMutation[] = [];
  #inFlight: Promise<void> | null = null;
  #timer: unknown = null;
  #retry: unknown = null;
  #retryDelay = FIRST_RETRY_MS;
  #initialized = false;
  #loaded = false;
  #error: string | null = null;
  #ended = false;
  #unlisteners: Promise<UnlistenFn | null>[] = [];

  constructor(deps: SessionsClientDeps = programSessions) {
    super({ state: emptySessionsDocument, isLoaded: false, error: null });
    this.#deps = deps;
  }

  getSession = (id: string): StoredSession | undefined => this.#displayed.sessions.find((session) => session.id === id);

  getSessions = (): StoredSession[] => this.#displayed.sessions;

  start(): void {
    this.#ended = false;
    const on = <E extends SessionsEvent>(event: E, handler: (payload: Events[E]) => void) => {
      const registered = this.#deps.listen(event, (payload) => !this.#ended && handler(payload));
      this.#unlisteners.push(
        registered.then(
          (unlisten) => {
            if (this.#ended) void Promise.resolve(unlisten()).catch(() => {});
            return unlisten;
          },
          () => null,
        ),
      );
    };
    on("sessions-changed", (payload) => isDocument(payload) && this.#receive(payload));
    on("sessions-mutated", (payload) => {
      if (!Array.isArray(payload)) return;
      this.#receive(payload.reduce(applyMutation, this.#confirmed));
    });
    on("sessions-selected", (payload) => {
      if (typeof payload === "string") this.#receive(applyMutation(this.#confirmed, { type: "selectSession", sessionId: payload }));
    });
    this.#deps.page?.addEventListener("pagehide", this.#onPageHide);

    this.#deps.initialize(this.#displayed).then(
      (stored) => {
        if (this.#ended) return;
        this.#initialized = true;
        this.#loaded = true;
        if (isDocument(stored)) this.#receive(stored);
        else this.#publish();
      },
      (error) => {
        if (this.#ended) return;
        this.#loaded = true;
        this.#error = failureText(error);
        console.error("Could not load Kestro sessions", error);
        this.#publish();
      },
    );
  }

  /** Ends the client: what is queued goes out once, and no retry follows. */
  end(): void {
    if (this.#ended) return;
    this.#deps.page?.removeEventListener("pagehide", this.#onPageHide);
    this.#ended = true;
    this.#cancel("retry");
    this.flushSessionsMutations().catch(() => {});
    for (const registered of this.#unlisteners) void registered.then((unlisten) => unlisten?.()).catch(() => {});
    this.#unlisteners = [];
  }

  mutateSessions = (mutation: SessionsMutation): void => {
    const change = withCreatedAt(mutation);
    const last = this.#queue[this.#queue.length - 1];
    if (change.type === "updateSession" && last?.type === "updateSession" && last.session.id === change.session.id) {
      this.#queue[this.#queue.length - 1] = change;
    } else {
      this.#queue.push(change);
    }
    this.#displayed = applyMutation(this.#displayed, change);
    this.#publish();
    this.#cancel("timer");
    this.#timer = this.#deps.setTimeout(() => {
      this.#timer = null;
      this.flushSessionsMutations().catch(() => {});
    }, SEND_DELAY_MS);
  };

  flushSessionsMutations = async (): Promise<void> => {
    this.#cancel("timer");
    try {
      while (this.#inFlight || this.#queue.length) {
        if (!this.#inFlight) this.#send();
        await this.#inFlight;
      }
    } catch (error) {
      this.#scheduleRetry();
      throw error;
    }
  };

  /** Deletes at once, as the only request in flight: a pending retry is dropped, and sends wait for it. */
  deleteSessions = async (ids: string[]): Promise<void> => {
    this.#cancel("timer");
    this.#cancel("retry");
    while (this.#inFlight) await this.#inFlight.catch(() => {});
    const deleting = this.#delete(ids);
    const inFlight: Promise<void> = deleting.then(
      () => void (this.#inFlight === inFlight && (this.#inFlight = null)),
      () => void (this.#inFlight === inFlight && (this.#inFlight = null)),
    );
    this.#inFlight = inFlight;
    try {
      await deleting;
    } catch (error) {
      if (this.#queue.length) this.#scheduleRetry();
      throw error;
    }
    if (this.#queue.length) this.flushSessionsMutations().catch(() => {});
  };

  async #delete(ids: string[]): Promise<void> {
    const initialState = this.#initialized ? undefined : this.#displayed;
    const reply = await this.#deps.apply([{ type: "deleteSessions", sessionIds: ids }], initialState);
    const deleted = new Set(ids);
    this.#queue = this.#queue.flatMap((mutation): SessionsMutation[] => {
      if (refersTo(mutation, deleted)) return [];
      if (mutation.type !== "reorderSessions") return [mutation];
      return [{ ...mutation, sessionIds: mutation.sessionIds.filter((id) => !deleted.has(id)) }];
    });
    this.#error = null;
    this.#initialized = true;
    if (isDocument(reply)) this.#receive(reply);
    else this.#receive(applyMutation(this.#confirmed, { type: "deleteSessions", sessionIds: ids }));
  }

  #send(): void {
    const batch = this.#queue;
    this.#queue = [];
    this.#batch = batch;
    const last = batch[batch.length - 1];
    const request =
      this.#initialized && batch.every((mutation) => mutation.type === "selectSession") && last.type === "selectSession"
        ? this.#deps.select(last.sessionId)
        : this.#deps.apply(batch, this.#initialized ? undefined : this.#displayed);
    this.#inFlight = request.then(
      (reply) => {
        this.#batch = [];
        this.#inFlight = null;
        this.#initialized = true;
        this.#retryDelay = FIRST_RETRY_MS;
        this.#error = null;
        if (isDocument(reply)) this.#receive(reply);
        else {
          this.#confirmed = batch.reduce(applyMutation, this.#confirmed);
          this.#publish();
        }
      },
      (error: unknown) => {
        this.#queue = [...batch, ...this.#queue];
        this.#batch = [];
        this.#inFlight = null;
        this.#error = failureText(error);
        console.error("Could not save Kestro sessions", error);
        this.#publish();
        throw error;
      },
    );
  }

  #scheduleRetry(): void {
    if (this.#retry !== null || this.#ended) return;
    const delay = this.#retryDelay;
    this.#retryDelay = Math.min(delay * 2, LAST_RETRY_MS);
    this.#retry = this.#deps.setTimeout(() => {
      this.#retry = null;
      this.flushSessionsMutations().catch(() => {});
    }, delay);
  }

  #onPageHide = (): void => {
    this.flushSessionsMutations().catch(() => {});
  };

  #cancel(which: "timer" | "retry"): void {
    const handle = which === "timer" ? this.#timer : this.#retry;
    if (handle === null) return;
    this.#deps.clearTimeout(handle);
    if (which === "timer") this.#timer = null;
    else this.#retry = null;
  }

  #receive(document: SessionsDocument): void {
    this.#confirmed = document;
    const local = [...this.#batch, ...this.#queue].reduce(applyMutation, document);
    this.#displayed = mergeDocument(this.#displayed, local);
    this.#publish();
  }

  #publish(): void {
    const next = { state: this.#displayed, isLoaded: this.#loaded, error: this.#error };
    const last = this.state;
    if (last.state === next.state && last.isLoaded === next.isLoaded && last.error === next.error) return;
    this.publish(next);
  }
}

/** The workspace's sessions: one client from the component's mount to its unmount. */
export function useSessions(deps?: SessionsClientDeps) {
  const [client] = useState(() => new SessionsClient(deps));
  useEffect(() => {
    client.start();
    return () => client.end();
  }, [client]);
  const snapshot = useSyncExternalStore(client.subscribe, client.getSnapshot);
  return {
    state: snapshot.state,
    isLoaded: snapshot.isLoaded,
    error: snapshot.error,
    mutateSessions: client.mutateSessions,
    flushSessionsMutations: client.flushSessionsMutations,
    deleteSessions: client.deleteSessions,
    getSession: client.getSession,
    getSessions: client.getSessions,
  };
}
