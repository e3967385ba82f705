// A session's text is laid out in sections separated by blank lines; parallel per-section lists
// carry each section's start offset, kind, time, source, duration, questions, quizzes and listen
// recordings. These functions add and change sections (each returns a new record), build the
// question/answer history sent with requests, and keep the current session context id.
import { formatNoteDocument, taskQuestionText, type Quiz, type Task } from "../shared/noteFormat";
import type { SessionHistoryTurn } from "../shared/commands";
import type { AnalysisSourceRecord, SectionKind, StoredSession } from "./sessions";

type SectionList = keyof StoredSession &
  (
    | "captureSessionTimestamps"
    | "captureSessionKinds"
    | "captureSessionSources"
    | "captureSessionDurationsMs"
    | "captureSessionQuestions"
    | "captureSessionQuizzes"
    | "captureSessionResponseTimestamps"
    | "captureSessionRecordingIds"
  );

const NULLABLE_LISTS = [
  "captureSessionSources",
  "captureSessionDurationsMs",
  "captureSessionQuestions",
  "captureSessionQuizzes",
  "captureSessionResponseTimestamps",
  "captureSessionRecordingIds",
] as const;

/** A per-section list padded with `fill` to `count` entries. */
function padded<T>(list: readonly T[] | undefined, count: number, fill: T): T[] {
  const copy = (list ?? []).slice(0, count);
  while (copy.length < count) copy.push(fill);
  return copy;
}

/** A per-section list padded with null to `count` entries. */
function paddedWithNull(list: readonly unknown[] | undefined, count: number): unknown[] {
  return padded(list, count, null);
}

function sectionCount(session: StoredSession): number {
  return session.captureSessionStarts?.length ?? 0;
}

function withEntry<K extends SectionList>(session: StoredSession, key: K, index: number, value: NonNullable<StoredSession[K]>[number]): StoredSession {
  const list = paddedWithNull(session[key], sectionCount(session));
  list[index] = value;
  return { ...session, [key]: list };
}

/** A new last section with `text`, appended after the trimmed old text and a blank line. */
function appendSection(
  session: StoredSession,
  text: string,
  fields: { time: string; kind: SectionKind; source: AnalysisSourceRecord | null; durationMs: number | null; questions: string[] | null; quizzes: Quiz[] | null },
  updatedAt: string,
): StoredSession {
  const count = sectionCount(session);
  const old = session.text.trim();
  const prefix = old ? `${old}\n\n` : "";
  const next: StoredSession = {
    ...session,
    text: prefix + text,
    updatedAt,
    captureSessionStarts: [...(session.captureSessionStarts ?? []), prefix.length],
    captureSessionTimestamps: [...padded(session.captureSessionTimestamps, count, ""), fields.time],
    captureSessionKinds: [...padded<SectionKind>(session.captureSessionKinds, count, "capture"), fields.kind],
  };
  const values: Record<(typeof NULLABLE_LISTS)[number], unknown> = {
    captureSessionSources: fields.source,
    captureSessionDurationsMs: fields.durationMs,
    captureSessionQuestions: fields.questions,
    captureSessionQuizzes: fields.quizzes,
    captureSessionResponseTimestamps: null,
    captureSessionRecordingIds: null,
  };
  for (const key of NULLABLE_LISTS) Object.assign(next, { [key]: [...paddedWithNull(session[key], count), values[key]] });
  return next;
}

export function appendCaptureSection(
  session: StoredSession,
  answer: string,
  time: string,
  source: AnalysisSourceRecord | null,
  kind: SectionKind,
  questions: string[] | null,
  quizzes: Quiz[] | null,
): StoredSession {
  return appendSection(session, answer, { time, kind, source, durationMs: null, questions, quizzes }, time);
}

function msBetween(start: string, end: string): number {
  return Math.max(0, Date.parse(end) - Date.parse(start));
}

export function appendOrExtendListenSection(
  session: StoredSession,
  text: string,
  start: string,
  end: string,
  source: AnalysisSourceRecord | null,
  index: number | null,
): StoredSession {
  const durationMs = msBetween(start, end);
  const starts = session.captureSessionStarts ?? [];
  if (index === null || !Number.isInteger(index) || index < 0 || index >= starts.length) {
    return appendSection(session, text, { time: start, kind: "listen", source, durationMs, questions: null, quizzes: null }, end);
  }
  const from = starts[index];
  const to = index + 1 < starts.length ? starts[index + 1] : session.text.length;
  const own = session.text.slice(from, to);
  const trimmed = own.trimEnd();
  const replacement = trimmed ? `${trimmed}\n\n${text}` : text;
  const rest = session.text.slice(to);
  const gap = rest && !replacement.endsWith("\n\n") ? "\n\n" : "";
  const newOwn = replacement + gap;
  const shift = newOwn.length - own.length;
  const next: StoredSession = {
    ...session,
    text: session.text.slice(0, from) + newOwn + rest,
    updatedAt: end,
    captureSessionStarts: starts.map((offset, k) => (k > index ? offset + shift : offset)),
  };
  return withEntry(next, "captureSessionDurationsMs", index, durationMs);
}

export function setSectionDuration(session: StoredSession, index: number, ms: number): StoredSession {
  const value = Math.max(0, Math.round(ms));
  if (session.captureSessionDurationsMs?.[index] === value) return session;
  return withEntry(session, "captureSessionDurationsMs", index, value);
}

export function setSectionRecordingIds(
  session: StoredSession,
  index: number,
  listenSessionId: string,
  recordingStart: string | null,
  demoScenarioId: string | null,
): StoredSession {
  const current = session.captureSessionRecordingIds?.[index] ?? null;
  const demo = demoScenarioId !== null || session.captureSessionKinds?.[index] === "listen_demo";
  let next = session;
  let merged = false;
  if (demo && current !== null) {
    const ids = Array.isArray(current) ? current : [current];
    next = withEntry(next, "captureSessionRecordingIds", index, ids.includes(listenSessionId) ? ids : [...ids, listenSessionId]);
    merged = true;
  } else {
    next = withEntry(next, "captureSessionRecordingIds", index, listenSessionId);
  }
  if (demo) next = withEntry(next, "captureSessionKinds", index, "listen_demo");
  if (recordingStart !== null && !merged) {
    next = withEntry(next, "captureSessionTimestamps", index, recordingStart);
    next = withEntry(next, "captureSessionDurationsMs", index, null);
  }
  return next;
}

function freshSession(text: string, title: string, contextId: string, time: string): StoredSession {
  return { id: crypto.randomUUID(), title, text, readOnly: true, contextId, createdAt: time, updatedAt: time };
}

export function newCaptureSession(
  tasks: Task[],
  title: string,
  fallbackText: string,
  source: AnalysisSourceRecord | null,
  kind: SectionKind,
  contextId: string,
  now: string = new Date().toISOString(),
): StoredSession {
  const text = tasks.length ? formatNoteDocument(tasks) : fallbackText.trim();
  const quizzes = tasks.map((task) => task.quiz).filter((quiz): quiz is Quiz => !!quiz);
  return {
    ...freshSession(text, title, contextId, now),
    captureSessionStarts: [0],
    captureSessionTimestamps: [now],
    captureSessionKinds: [kind],
    captureSessionSources: [source],
    captureSessionDurationsMs: [null],
    captureSessionQuestions: [tasks.map(taskQuestionText)],
    captureSessionQuizzes: [quizzes],
    captureSessionResponseTimestamps: [null],
    captureSessionRecordingIds: [null],
  };
}

export function newListenSession(text: string, title: string, source: AnalysisSourceRecord | null, start: string, end: string, contextId: string): StoredSession {
  return {
    ...freshSession(text, title, contextId, end),
    createdAt: start,
    captureSessionStarts: [0],
    captureSessionTimestamps: [start],
    captureSessionKinds: ["listen"],
    captureSessionSources: [source],
    captureSessionDurationsMs: [msBetween(start, end)],
    captureSessionQuestions: [null],
    captureSessionQuizzes: [null],
    captureSessionResponseTimestamps: [null],
    captureSessionRecordingIds: [null],
  };
}

// ---- Session history

const HISTORY_BUDGET = 2400;
const HISTORY_TURNS = 4;
const QUESTION_LIMIT = 500;
const ANSWER_LIMIT = 1000;

/** The text cut to `limit` code points: a cut to 2 or more keeps one less and ends with "…". */
function cut(text: string, limit: number): string {
  const points = Array.from(text);
  if (points.length <= limit) return text;
  if (limit < 2) return points.slice(0, Math.max(0, limit)).join("");
  return `${points.slice(0, limit - 1).join("").trimEnd()}…`;
}

function codePoints(text: string): number {
  return Array.from(text).length;
}

/** The newest question/answer pairs of a note, oldest first, within the history's budget. */
export function sessionHistory(text: string | null | undefined): SessionHistoryTurn[] {
  if (!text) return [];
  const pairs: SessionHistoryTurn[] = [];
  let current: { question: string; lines: string[] } | null = null;
  const close = () => {
    if (!current) return;
    const answer = current.lines.join("\n").trim();
    if (current.question && answer) pairs.push({ question: current.question, answer });
  };
  for (const line of text.split("\n")) {
    const bold = /^\*\*(.*)\*\*$/.exec(line.trim());
    if (bold && line.trim().length >= 4) {
      close();
      current = { question: bold[1], lines: [] };
    } else if (current) {
      current.lines.push(line);
    }
  }
  close();

  const kept: SessionHistoryTurn[] = [];
  let budget = HISTORY_BUDGET;
  for (let k = pairs.length - 1; k >= 0 && kept.length < HISTORY_TURNS && budget >= 2; k--) {
    const question = cut(pairs[k].question.trim(), Math.min(QUESTION_LIMIT, budget - 1));
    const answer = cut(pairs[k].answer.trim(), Math.min(ANSWER_LIMIT, budget - codePoints(question)));
    if (!question || !answer) break;
    budget -= codePoints(question) + codePoints(answer);
    kept.unshift({ question, answer });
  }
  return kept;
}

// ---- The current session context id

const CONTEXT_KEY = "kestro.session-context.v1";

/** The local-storage key of an account's current session context: each account keeps its own, so
 * the launcher never shows or edits the context of an account that signed out of this window. */
export function sessionContextKey(ownerUserId: string): string {
  return `${CONTEXT_KEY}.${ownerUserId}`;
}

export function newSessionContextId(): string {
  return `session-${crypto.randomUUID()}`;
}

type ContextStorage = Pick<Storage, "getItem" | "setItem">;

/** The account's current session context id, created and stored on first read. */
export function readSessionContextId(ownerUserId: string, storage: ContextStorage = localStorage): string {
  const key = sessionContextKey(ownerUserId);
  try {
    const stored = storage.getItem(key);
    if (stored && stored.startsWith("session-")) return stored;
  } catch {
    // Storage refused: the id lives for this page only.
  }
  const created = newSessionContextId();
  writeSessionContextId(ownerUserId, created, storage);
  return created;
}

export function writeSessionContextId(ownerUserId: string, contextId: string, storage: ContextStorage = localStorage): void {
  try {
    storage.setItem(sessionContextKey(ownerUserId), contextId);
  } catch (error) {
    console.warn("Could not store the session context", error);
  }
}
