// Where a capture answer is written: appended to the session the capture was started from, or, for
// a recovered result, to the latest session of its project; a new read-only session otherwise. An
// answer whose cloud action a session already lists is never written twice.
import type { SessionsMutation, StoredSession } from "../../clients/sessions";
import { appendCaptureSection, newCaptureSession } from "../../clients/sessionRecords";
import { formatNoteDocument, taskQuestionText } from "../../shared/noteFormat";
import type { CaptureBatch } from "./cloudCapture";

export const ACCOUNT_CHANGED = "ACCOUNT_CHANGED";

export type SaveDecision = { kind: "none" } | { kind: "mutation"; mutation: SessionsMutation & { session: StoredSession } } | { kind: "accountChanged" };

function holdsAction(sessions: StoredSession[], batch: CaptureBatch): boolean {
  const id = batch.cloudAction?.id;
  return !!id && sessions.some((session) => (session.cloudActionIds ?? []).includes(id));
}

function appended(session: StoredSession, batch: CaptureBatch, kind: "select" | "screen" | "capture", now: string): StoredSession {
  const tasks = batch.tasks ?? [];
  const next = appendCaptureSection(
    session,
    formatNoteDocument(tasks),
    now,
    batch.analysisSource ?? null,
    kind,
    tasks.map(taskQuestionText),
    tasks.map((task) => task.quiz ?? null).filter((quiz) => quiz !== null),
  );
  if (!batch.cloudAction) return next;
  return { ...next, cloudActionIds: [...(session.cloudActionIds ?? []), batch.cloudAction.id], ownerUserId: batch.cloudAction.owner };
}

function created(batch: CaptureBatch, contextId: string, kind: "select" | "screen" | "capture", now: string): StoredSession {
  const tasks = batch.tasks ?? [];
  const session = newCaptureSession(tasks, batch.noteTitle ?? "", "", batch.analysisSource ?? null, kind, contextId, now);
  if (!batch.cloudAction) return session;
  return { ...session, id: batch.cloudAction.id, cloudActionIds: [batch.cloudAction.id], ownerUserId: batch.cloudAction.owner };
}

/** A fresh answer: to the target session when still visible, else a new session. */
export function saveFreshAnswer(sessions: StoredSession[], targetId: string | null, contextId: string, batch: CaptureBatch, now: string): SaveDecision {
  if (holdsAction(sessions, batch)) return { kind: "none" };
  const target = sessions.find((session) => session.id === targetId);
  const kind = batch.captureKind ?? "capture";
  if (target) {
    if (target.ownerUserId && batch.cloudAction && target.ownerUserId !== batch.cloudAction.owner) return { kind: "accountChanged" };
    return { kind: "mutation", mutation: { type: "updateSession", session: appended(target, batch, kind, now) } };
  }
  return { kind: "mutation", mutation: { type: "createSession", session: created(batch, contextId, kind, now) } };
}

function lastChange(session: StoredSession): number {
  const times = [session.updatedAt, session.createdAt, ...(session.captureSessionTimestamps ?? []).slice(-1)].map((time) => Date.parse(time ?? ""));
  return Math.max(...times.filter((time) => !Number.isNaN(time)), 0);
}

/** A recovered answer of `projectId`: to the current target when it fits, else the latest session of
 * that project and owner, else a new session. */
export function saveRecoveredAnswer(sessions: StoredSession[], targetId: string | null, projectId: string, batch: CaptureBatch, now: string): SaveDecision {
  if (holdsAction(sessions, batch)) return { kind: "none" };
  const owner = batch.cloudAction?.owner ?? null;
  const fits = (session: StoredSession) => session.contextId === projectId && (!session.ownerUserId || session.ownerUserId === owner);
  const current = sessions.find((session) => session.id === targetId && fits(session));
  const latest = current ?? sessions.filter((session) => session.contextId === projectId && session.ownerUserId === owner).sort((a, b) => lastChange(b) - lastChange(a))[0];
  if (latest) return { kind: "mutation", mutation: { type: "updateSession", session: appended(latest, batch, "capture", now) } };
  return { kind: "mutation", mutation: { type: "createSession", session: created(batch, projectId, "capture", now) } };
}
