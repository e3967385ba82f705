// Where a Listen answer is written. A live answer goes into the session Listen was started from
// (its "live binding"), into the listen section of this listen session, even when the user has
// switched to another session meanwhile; a recovered answer goes back into the session that holds
// its recording; anything else becomes a new read-only listen session. An answer whose cloud action
// a session already lists is never written twice.
import type { SectionKind, SessionsMutation, StoredSession } from "../../clients/sessions";
import { appendOrExtendListenSection, newListenSession, setSectionDuration, setSectionRecordingIds } from "../../clients/sessionRecords";
import { formatNoteDocument, taskQuestionText, type Task } from "../../shared/noteFormat";
import type { VoiceAnswer } from "./listenController";

/** The session a running Listen writes into. */
export interface LiveBinding {
  contextId: string;
  noteId: string;
  /** The program's listen session whose answers the note holds; "pending" until the first answer. */
  sessionId: string;
  sectionIndex: number | null;
}

/** What the workspace remembers of one Listen run, from its start to its end. */
export interface ListenRun {
  binding: LiveBinding | null;
  projectId: string;
  startedAt: string;
  endedAt: string | null;
  demo: boolean;
  /** A listen section received an answer of this run. */
  wroteSection: boolean;
}

export interface AnswerWrite {
  mutation: SessionsMutation | null;
  binding: LiveBinding | null;
  /** The session that now holds the answer. */
  sessionId: string | null;
}

function recordingIdsOf(session: StoredSession, index: number): string[] {
  const ids = session.captureSessionRecordingIds?.[index];
  return ids === null || ids === undefined ? [] : Array.isArray(ids) ? ids : [ids];
}

function sectionWithRecording(session: StoredSession, listenSessionId: string): number | null {
  const count = session.captureSessionStarts?.length ?? 0;
  for (let index = count - 1; index >= 0; index--) if (recordingIdsOf(session, index).includes(listenSessionId)) return index;
  return null;
}

/** The last section of `kind` in a session, if any. */
export function lastSectionOfKind(session: StoredSession | undefined, kind: SectionKind): number | null {
  const kinds = session?.captureSessionKinds ?? [];
  for (let index = (session?.captureSessionStarts?.length ?? 0) - 1; index >= 0; index--) if (kinds[index] === kind) return index;
  return null;
}

function padded<T>(list: readonly T[] | undefined, count: number, fill: T): T[] {
  const copy = (list ?? []).slice(0, count);
  while (copy.length < count) copy.push(fill);
  return copy;
}

/** The answer's questions and quizzes added to the section's lists, and its owner and action. */
function withAnswerRecords(session: StoredSession, index: number, tasks: Task[], answer: VoiceAnswer): StoredSession {
  const count = session.captureSessionStarts?.length ?? 0;
  const questions = padded(session.captureSessionQuestions, count, null);
  const quizzes = padded(session.captureSessionQuizzes, count, null);
  questions[index] = [...(questions[index] ?? []), ...tasks.map(taskQuestionText)];
  quizzes[index] = [...(quizzes[index] ?? []), ...tasks.map((task) => task.quiz ?? null).filter((quiz) => quiz !== null)];
  const next: StoredSession = { ...session, captureSessionQuestions: questions, captureSessionQuizzes: quizzes };
  const action = answer.batch.cloudAction;
  if (!action) return next;
  const ids = session.cloudActionIds ?? [];
  return { ...next, ownerUserId: action.owner, cloudActionIds: ids.includes(action.id) ? ids : [...ids, action.id] };
}

function createdSession(answer: VoiceAnswer, text: string, tasks: Task[], start: string, end: string, contextId: string, demo: boolean): StoredSession {
  const source = answer.batch.analysisSource ?? null;
  let session = newListenSession(text, answer.batch.noteTitle ?? "", source, start, end, contextId);
  session = { ...session, captureSessionKinds: [demo ? "listen_demo" : "listen"], captureSessionRecordingIds: [answer.sessionId] };
  session = withAnswerRecords(session, 0, tasks, answer);
  const action = answer.batch.cloudAction;
  return action ? { ...session, id: action.id, cloudActionIds: [action.id], ownerUserId: action.owner } : session;
}

/** How to write `answer`: `sessions` are the stored sessions the user sees, `now` the time of the
 * write. A live answer of `run` may move the run's binding; the returned binding replaces it. */
export function writeAnswer(sessions: StoredSession[], run: ListenRun | null, answer: VoiceAnswer, now: string): AnswerWrite {
  const binding = run?.binding ?? null;
  const tasks = answer.batch.tasks ?? [];
  const text = formatNoteDocument(tasks);
  const none: AnswerWrite = { mutation: null, binding, sessionId: null };
  if (!text) return none;
  const actionId = answer.batch.cloudAction?.id;
  const holder = actionId ? sessions.find((session) => (session.cloudActionIds ?? []).includes(actionId)) : undefined;
  if (holder) {
    if (answer.recovered || !run) return { ...none, sessionId: holder.id };
    return {
      mutation: null,
      binding: { contextId: holder.contextId, noteId: holder.id, sessionId: answer.sessionId, sectionIndex: sectionWithRecording(holder, answer.sessionId) },
      sessionId: holder.id,
    };
  }
  const source = answer.batch.analysisSource ?? null;
  if (answer.recovered) {
    const start = answer.recordingStartedAt ?? run?.startedAt ?? now;
    const end = answer.recordingStartedAt ?? run?.endedAt ?? now;
    for (const session of sessions) {
      const index = sectionWithRecording(session, answer.sessionId);
      if (index === null) continue;
      const duration = session.captureSessionDurationsMs?.[index] ?? null;
      let next = appendOrExtendListenSection(session, text, start, end, source, index);
      next = { ...next, captureSessionDurationsMs: padded(next.captureSessionDurationsMs, next.captureSessionStarts?.length ?? 0, null).map((ms, k) => (k === index ? duration : ms)) };
      return { mutation: { type: "updateSession", session: withAnswerRecords(next, index, tasks, answer) }, binding, sessionId: session.id };
    }
    const created = createdSession(answer, text, tasks, start, end, answer.projectId, !!answer.demoScenarioId);
    return { mutation: { type: "createSession", session: created }, binding, sessionId: created.id };
  }
  const demo = run?.demo ?? !!answer.demoScenarioId;
  const start = run?.startedAt ?? now;
  const end = run?.endedAt ?? now;
  const target = binding && (binding.sessionId === "pending" || binding.sessionId === answer.sessionId) ? sessions.find((session) => session.id === binding.noteId) : undefined;
  if (target && binding) {
    const count = target.captureSessionStarts?.length ?? 0;
    const known = binding.sectionIndex !== null && binding.sectionIndex < count;
    const extend = known && (demo || binding.sessionId === answer.sessionId);
    const sectionStart = extend && demo ? (target.captureSessionTimestamps?.[binding.sectionIndex!] || start) : start;
    let next = appendOrExtendListenSection(target, text, sectionStart, end, source, extend ? binding.sectionIndex : null);
    const index = extend ? binding.sectionIndex! : count;
    next = setSectionRecordingIds(next, index, answer.sessionId, null, demo ? (answer.demoScenarioId ?? "demo") : null);
    next = withAnswerRecords(next, index, tasks, answer);
    return {
      mutation: { type: "updateSession", session: next },
      binding: { ...binding, sessionId: answer.sessionId, sectionIndex: index },
      sessionId: target.id,
    };
  }
  const created = createdSession(answer, text, tasks, start, end, run?.projectId ?? answer.projectId, demo);
  return {
    mutation: { type: "createSession", session: created },
    binding: { contextId: created.contextId, noteId: created.id, sessionId: answer.sessionId, sectionIndex: 0 },
    sessionId: created.id,
  };
}

/** The end of a run: without any answer (and not a demo), a listen section saying no question was
 * detected, in the bound session or a new one; otherwise the listen section's duration. */
export function endRun(
  sessions: StoredSession[],
  run: ListenRun,
  endedAt: string,
  texts: { noQuestions: string; emptyTitle: string },
): { mutation: SessionsMutation | null; sessionId: string | null } {
  const target = run.binding ? sessions.find((session) => session.id === run.binding!.noteId) : undefined;
  if (!run.wroteSection && !run.demo) {
    if (target) {
      const next = appendOrExtendListenSection(target, texts.noQuestions, run.startedAt, endedAt, null, null);
      return { mutation: { type: "updateSession", session: next }, sessionId: target.id };
    }
    const created = newListenSession(texts.noQuestions, texts.emptyTitle, null, run.startedAt, endedAt, run.projectId);
    return { mutation: { type: "createSession", session: created }, sessionId: created.id };
  }
  const index = run.binding?.sectionIndex ?? null;
  if (!target || index === null) return { mutation: null, sessionId: target?.id ?? null };
  const from = run.demo ? target.captureSessionTimestamps?.[index] || run.startedAt : run.startedAt;
  const next = setSectionDuration(target, index, Date.parse(endedAt) - Date.parse(from));
  return { mutation: next === target ? null : { type: "updateSession", session: next }, sessionId: target.id };
}
