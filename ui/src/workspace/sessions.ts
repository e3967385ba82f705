// The sessions the workspace shows and the note it displays when none is chosen.

/** The members of a stored session the workspace itself reads. */
export interface SessionRecord {
  id: string;
  contextId: string;
  title: string;
  text: string;
  createdAt: string;
  updatedAt: string;
  ownerUserId?: string | null;
  readOnly?: boolean;
}

export const PLACEHOLDER_SESSION_ID = "empty-session";
const PLACEHOLDER_TIME = "2026-08-09T00:00:00.000Z";

/** Sessions of nobody in particular and of the signed-in user; other accounts' stay hidden. */
export function visibleSessions<S extends SessionRecord>(sessions: readonly S[], userId: string): S[] {
  return sessions.filter((session) => !session.ownerUserId || session.ownerUserId === userId);
}

/** The active session id, dropped when it names a session the user does not see. */
export function visibleActiveId(activeId: string | null, visible: readonly SessionRecord[]): string | null {
  return activeId !== null && visible.some((session) => session.id === activeId) ? activeId : null;
}

/** The note shown while no session is displayed. */
export function placeholderSession(contextId: string, texts: { title: string; text: string }, captureEngaged = false): SessionRecord {
  return {
    id: PLACEHOLDER_SESSION_ID,
    contextId,
    createdAt: PLACEHOLDER_TIME,
    updatedAt: PLACEHOLDER_TIME,
    title: texts.title,
    text: captureEngaged ? "" : texts.text,
    readOnly: captureEngaged,
  };
}

/** The flows that decide whether the launcher replaces the note area. */
export interface FlowState {
  demoRunning: boolean;
  listenEngaged: boolean;
  /** The capture controller's phase while engaged, null while not engaged. */
  capturePhase: string | null;
  wholeScreenCaptureStarted: boolean;
}

const LAUNCHER_CAPTURE_PHASES = new Set(["off", "preparing", "ready", "capturing"]);

export function showsLauncher(displayedSessionId: string | null, flows: FlowState): boolean {
  return (
    !flows.demoRunning &&
    !flows.listenEngaged &&
    displayedSessionId === null &&
    !flows.wholeScreenCaptureStarted &&
    (flows.capturePhase === null || LAUNCHER_CAPTURE_PHASES.has(flows.capturePhase))
  );
}
