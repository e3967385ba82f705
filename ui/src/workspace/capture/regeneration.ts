// Answering a section again: which text of the note is replaced, which questions are asked, the cloud
// run (which resumes the same action when the same regeneration is repeated), and the session update.
import type { StoredSession } from "../../clients/sessions";
import { sessionHistory } from "../../clients/sessionRecords";
import { Channel, invokeCommand } from "../../shared/ipc";
import type { CaptureBatch, CaptureProgress } from "../../shared/commands";
import { formatNoteDocument, formatQuestionMarkdown, recognizeLetteredQuestion, splitAnswerBlocks, type Task } from "../../shared/noteFormat";
import { CloudOperation, regenerationOperationId, type ActionSnapshot, type RecordStorage } from "./cloudOperation";

export const INVALID_REGENERATION_QUESTIONS = "INVALID_REGENERATION_QUESTIONS";
export const INVALID_AI_RESULT = "INVALID_AI_RESULT";

export interface RegenerationTarget {
  start: number;
  end: number;
  oldText: string;
  questions: string[];
}

function sectionBounds(session: StoredSession, index: number): { start: number; end: number } | null {
  const starts = session.captureSessionStarts ?? [];
  if (index < 0 || index >= starts.length) return null;
  return { start: starts[index], end: index + 1 < starts.length ? starts[index + 1] : session.text.length };
}

function bareQuestion(bold: string, known: string[] | null): string {
  const match = known?.find((question) => formatQuestionMarkdown(question) === bold || `**${question.trim()}**` === bold);
  if (match !== undefined) return match;
  return bold
    .split("\n")
    .map((line) => line.replace(/^\*\*(.*)\*\*$/, "$1"))
    .join("\n")
    .trim();
}

/** The range of section `index` (or of one answer inside it) and the questions to ask again. */
export function regenerationTarget(session: StoredSession, index: number, answerIndex: number | null): RegenerationTarget {
  const bounds = sectionBounds(session, index);
  if (!bounds) throw INVALID_REGENERATION_QUESTIONS;
  const text = session.text.slice(bounds.start, bounds.end);
  const stored = session.captureSessionQuestions?.[index] ?? null;
  const known = stored && stored.length > 0 ? stored : null;
  if (answerIndex === null) {
    const questions = known ?? splitAnswerBlocks(text).map((block) => bareQuestion(block.question, null));
    if (questions.length === 0) throw INVALID_REGENERATION_QUESTIONS;
    return { ...bounds, oldText: text.trim(), questions };
  }
  const block = splitAnswerBlocks(text, known)[answerIndex];
  if (!block || block.answer === "") throw INVALID_REGENERATION_QUESTIONS;
  const question = bareQuestion(block.question, known);
  if (!question) throw INVALID_REGENERATION_QUESTIONS;
  return { start: bounds.start + block.start, end: bounds.start + block.end, oldText: block.text, questions: [question] };
}

/** The new tasks, each with the question that was asked; fails when the reply does not fit. */
export function regeneratedTasks(batch: Pick<CaptureBatch, "status" | "tasks">, questions: string[]): Task[] {
  if (batch.status !== "ok" || !Array.isArray(batch.tasks) || batch.tasks.length !== questions.length) throw INVALID_AI_RESULT;
  return batch.tasks.map((task, k) => {
    let question = questions[k];
    if (task.quiz) question = recognizeLetteredQuestion(question)?.stem ?? task.question;
    return { ...task, question };
  });
}

const isQuizQuestion = (question: string) => recognizeLetteredQuestion(question) !== null;

/** The session with the range replaced by `newText` and the section's lists updated. */
export function applyRegeneration(
  session: StoredSession,
  index: number,
  answerIndex: number | null,
  target: RegenerationTarget,
  newText: string,
  tasks: Task[],
  batch: Pick<CaptureBatch, "analysisSource" | "cloudAction">,
  now: string,
): StoredSession {
  const reachesEnd = target.end >= session.text.length;
  const replacement = newText.trim() + (reachesEnd ? "" : "\n\n");
  const text = session.text.slice(0, target.start) + replacement + session.text.slice(target.end);
  const shift = replacement.length - (target.end - target.start);
  const starts = (session.captureSessionStarts ?? []).map((start, k) => (k > index ? start + shift : start));
  const count = starts.length;
  const pad = <T,>(list: readonly T[] | undefined, fill: T): T[] => {
    const copy = (list ?? []).slice(0, count);
    while (copy.length < count) copy.push(fill);
    return copy;
  };
  const questions = pad(session.captureSessionQuestions, null);
  const quizzes = pad(session.captureSessionQuizzes, null);
  const newQuizzes = tasks.flatMap((task) => (task.quiz ? [task.quiz] : []));
  if (answerIndex === null) {
    questions[index] = tasks.map((task) => task.question);
    quizzes[index] = newQuizzes;
  } else {
    const asked = target.questions[0];
    const askedIsQuiz = isQuizQuestion(asked);
    if (askedIsQuiz || tasks[0]?.quiz) {
      const sectionQuestions = questions[index] ?? [];
      const position = sectionQuestions.slice(0, answerIndex).filter(isQuizQuestion).length;
      const list = [...(quizzes[index] ?? [])];
      if (askedIsQuiz) list.splice(position, 1);
      list.splice(position, 0, ...newQuizzes);
      quizzes[index] = list;
    }
  }
  const responseTimes = pad(session.captureSessionResponseTimestamps, null);
  responseTimes[index] = now;
  const sources = pad(session.captureSessionSources, null);
  sources[index] = batch.analysisSource ?? null;
  const next: StoredSession = {
    ...session,
    text,
    updatedAt: now,
    captureSessionStarts: starts,
    captureSessionQuestions: questions,
    captureSessionQuizzes: quizzes,
    captureSessionResponseTimestamps: responseTimes,
    captureSessionSources: sources,
  };
  if (batch.cloudAction) next.cloudActionIds = [...(session.cloudActionIds ?? []), batch.cloudAction.id];
  return next;
}

export interface RegenerationRun {
  storage: RecordStorage;
  owner: string;
  session: StoredSession;
  index: number;
  answerIndex: number | null;
  signal: AbortSignal;
  /** The session as stored now, or null when it is gone. */
  reread(): StoredSession | null;
  /** Writes the session and flushes the queued session changes to the program. */
  save(session: StoredSession): Promise<void>;
  now(): string;
}

function settle(operation: CloudOperation, snapshot: ActionSnapshot, warning?: string): void {
  try {
    operation.acknowledge(snapshot);
  } catch (error) {
    console.warn(warning ?? "Could not settle the cloud operation", error);
  }
}

/** Regenerates on the cloud road. Resolves once the session is written (or the result dropped
 * because the note changed meanwhile); fails with an error code otherwise. */
export async function runCloudRegeneration(run: RegenerationRun): Promise<void> {
  const { session, index, answerIndex, signal } = run;
  if (session.ownerUserId && session.ownerUserId !== run.owner) throw "AUTH_REQUIRED";
  const target = regenerationTarget(session, index, answerIndex);
  const payload = {
    projectId: session.contextId,
    questions: target.questions,
    sessionHistory: sessionHistory(session.text.slice(0, target.start)),
  };
  const text = await invokeCommand("autopilot_regeneration_input", payload);
  if (signal.aborted) throw "ACTION_CANCELLED";
  const operation = new CloudOperation(run.storage, run.owner, regenerationOperationId(session.id, index, answerIndex));
  const onAbort = () => {
    operation.cancel().catch((error: unknown) => console.warn("Cloud regeneration retained for recovery", error));
  };
  signal.addEventListener("abort", onAbort);
  let snapshot: ActionSnapshot;
  try {
    snapshot = await operation.start({ kind: "screen", session_id: null, text }, () => {});
  } finally {
    signal.removeEventListener("abort", onAbort);
  }
  if (snapshot.status !== "completed" || !snapshot.result || !snapshot.source) {
    if (snapshot.status !== "running") settle(operation, snapshot);
    throw snapshot.error_code || (snapshot.status === "running" ? "CLOUD_ACTION_PENDING" : INVALID_AI_RESULT);
  }
  let batch: CaptureBatch;
  try {
    batch = await invokeCommand("autopilot_cloud_result", {
      captureId: snapshot.id,
      generationMs: null,
      result: snapshot.result,
      source: snapshot.source,
    });
  } catch (failure) {
    settle(operation, snapshot, "Could not settle the unusable cloud result");
    throw failure;
  }
  batch = { ...batch, cloudAction: { id: snapshot.id, owner: run.owner } };
  if (signal.aborted) throw "ACTION_CANCELLED";
  let tasks: Task[];
  try {
    tasks = regeneratedTasks(batch, target.questions);
  } catch (failure) {
    settle(operation, snapshot);
    throw failure;
  }
  const current = run.reread();
  if (!current || current.text.slice(target.start, target.end).trim() !== target.oldText) {
    settle(operation, snapshot);
    return;
  }
  if (!(current.cloudActionIds ?? []).includes(snapshot.id)) {
    await run.save(applyRegeneration(current, index, answerIndex, target, formatNoteDocument(tasks), tasks, batch, run.now()));
  }
  operation.acknowledge(snapshot);
}

/** Regenerates with the own provider key (a debug build's road): the program answers the questions
 * again through the provider; its streamed text is not shown. Resolves once the session is written
 * (or the result dropped because the note changed meanwhile). */
export async function runOwnKeyRegeneration(run: Omit<RegenerationRun, "storage" | "owner">): Promise<void> {
  const { session, index, answerIndex, signal } = run;
  const target = regenerationTarget(session, index, answerIndex);
  const batch = await invokeCommand("autopilot_regenerate_answer", {
    projectId: session.contextId,
    questions: target.questions,
    sessionHistory: sessionHistory(session.text.slice(0, target.start)),
    onProgress: new Channel<CaptureProgress>(() => {}),
  });
  if (signal.aborted) throw "ACTION_CANCELLED";
  const tasks = regeneratedTasks(batch, target.questions);
  const current = run.reread();
  if (!current || current.text.slice(target.start, target.end).trim() !== target.oldText) return;
  await run.save(applyRegeneration(current, index, answerIndex, target, formatNoteDocument(tasks), tasks, batch, run.now()));
}
