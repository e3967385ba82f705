// The two session actions that reach beyond the sessions document: deleting sessions (and the
// session contexts nobody uses any more) and starting a new session with a copy of the current
// context.
import type { StoredSession } from "../../clients/sessions";
import { newSessionContextId } from "../../clients/sessionRecords";
import { invokeCommand } from "../../shared/ipc";
import { unusedContexts } from "./selection";

/** What the actions reach outside themselves; tests give their own. */
export interface SessionActionDeps {
  deleteSessions(ids: string[]): Promise<void>;
  /** Every stored session, other accounts' included. */
  getSessions(): readonly StoredSession[];
  discardContexts(projectIds: string[]): Promise<unknown>;
  cloneContext(sourceProjectId: string, targetProjectId: string): Promise<unknown>;
  /** Resolves once the context's pending saves are done (or waiting gave up). */
  waitForContextSaves(projectId: string): Promise<void>;
  currentContextId(): string;
  setCurrentContextId(id: string): void;
  newContextId(): string;
}

export const programContextCommands = {
  discardContexts: (projectIds: string[]) => invokeCommand("project_context_discard", { projectIds }),
  cloneContext: (sourceProjectId: string, targetProjectId: string) => invokeCommand("project_context_clone", { sourceProjectId, targetProjectId }),
  newContextId: newSessionContextId,
};

/**
 * Deletes the sessions, then discards their contexts that no remaining stored session uses (the
 * other accounts' sessions count too) and that are not the current context. A failure of the
 * deletion is the caller's; a failure to discard is only logged.
 */
export async function deleteSessionsAndContexts(deps: SessionActionDeps, ids: string[]): Promise<void> {
  const removing = new Set(ids);
  const removed = deps.getSessions().filter((session) => removing.has(session.id));
  await deps.deleteSessions(ids);
  const remaining = deps.getSessions().filter((session) => !removing.has(session.id));
  const unused = unusedContexts(removed, remaining, deps.currentContextId());
  if (!unused.length) return;
  try {
    await deps.discardContexts(unused);
  } catch (error) {
    console.warn("Could not discard deleted session contexts", error);
  }
}

/** The session to display after deleting `ids`: the one now at the first deleted one's position
 * (or the last), or none; `displayedId` when it survives. */
export function displayedAfterDelete(visibleOrder: readonly string[], ids: readonly string[], displayedId: string | null): string | null {
  const removing = new Set(ids);
  if (displayedId === null || !removing.has(displayedId)) return displayedId;
  const first = visibleOrder.findIndex((id) => removing.has(id));
  const kept = visibleOrder.filter((id) => !removing.has(id));
  if (!kept.length) return null;
  return kept[Math.min(Math.max(first, 0), kept.length - 1)];
}

/**
 * Starts a new session context copied from `oldContextId`. The new id becomes current whatever
 * happens; the old context is discarded when no stored session uses it. A failure to copy is
 * rethrown after the new id is in place.
 */
export async function startNewSessionContext(deps: SessionActionDeps, oldContextId: string): Promise<string> {
  const next = deps.newContextId();
  try {
    // Saves still pending after the wait's limit do not hold the new session back.
    await deps.waitForContextSaves(oldContextId).catch(() => {});
    await deps.cloneContext(oldContextId, next);
  } catch (error) {
    deps.setCurrentContextId(next);
    console.error("Could not preserve the context for a new session", error);
    throw error;
  }
  deps.setCurrentContextId(next);
  if (!deps.getSessions().some((session) => session.contextId === oldContextId)) {
    try {
      await deps.discardContexts([oldContextId]);
    } catch (error) {
      console.warn("Could not discard the replaced session context", error);
    }
  }
  return next;
}
