// What the note area shows while Listen runs: the bound session (or a placeholder note) with, in its
// listen section, the answer waiting to be written, or the question being answered with the answer
// streamed so far, or the live transcript as a bold line.
import type { StoredSession } from "../../clients/sessions";
import { appendOrExtendListenSection } from "../../clients/sessionRecords";
import { formatNoteDocument, formatQuestionMarkdown } from "../../shared/noteFormat";
import type { ListenState } from "./listenController";

export interface LiveNoteTexts {
  listening: string;
  starting: string;
  answering: string;
}

/** A question has been heard and is being answered (and is not the one answered last). */
export function questionDetected(state: ListenState): boolean {
  const { status } = state;
  return status.phase === "answering" && !!status.transcript.trim() && status.transcript !== state.answeredQuestion;
}

function liveText(state: ListenState): string {
  if (state.answer) return formatNoteDocument(state.answer.batch.tasks ?? []);
  const transcript = state.status.transcript.trim();
  if (questionDetected(state)) {
    const progress = state.answerProgress?.text.trim();
    return progress ? `${formatQuestionMarkdown(transcript)}\n\n${progress}` : formatQuestionMarkdown(transcript);
  }
  return transcript ? `**${transcript.replace(/\*/g, "∗")}**` : "";
}

/** The note to show while Listen is engaged. */
export function liveNote(
  bound: StoredSession | null,
  sectionIndex: number | null,
  state: ListenState,
  demo: boolean,
  contextId: string,
  texts: LiveNoteTexts,
  now: string,
): StoredSession {
  const { status } = state;
  const title = status.phase === "connecting" ? texts.starting : questionDetected(state) ? (state.answerProgress?.noteTitle || texts.answering) : texts.listening;
  const base: StoredSession = bound ?? {
    id: `voice-session-${status.sessionId ?? "pending"}`,
    title,
    text: "",
    readOnly: true,
    contextId,
    createdAt: now,
    updatedAt: now,
  };
  const text = liveText(state);
  if (!text) return base;
  const count = base.captureSessionStarts?.length ?? 0;
  const index = sectionIndex !== null && sectionIndex < count ? sectionIndex : null;
  const shown = appendOrExtendListenSection(base, text, now, now, null, index);
  if (!demo) return shown;
  const kinds = [...(shown.captureSessionKinds ?? [])];
  kinds[index ?? count] = "listen_demo";
  return { ...shown, captureSessionKinds: kinds };
}
