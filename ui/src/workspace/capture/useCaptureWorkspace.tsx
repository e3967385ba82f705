// The workspace side of capture answers and answer regeneration: starting a capture from the footer,
// the launcher or a shortcut (context saved, screen permission, the target session remembered), the
// pending capture shown in the note, the answer written into its session and settled once saved,
// recovered answers of earlier captures, the no-content notice and the failures, and answering a
// section of a note again.
import { Crop, Monitor } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import type { SessionsMutation, StoredSession } from "../../clients/sessions";
import { sessionHistory } from "../../clients/sessionRecords";
import { modeToast } from "../../controls/modeToast";
import { trackEvent } from "../../shared/analytics";
import type { SessionHistoryTurn } from "../../shared/commands";
import { requireSignedInOwner } from "../account/signInDialog";
import { waitForProjectSaves } from "../context/projectContext";
import { SESSION_TOAST_MS, showWorkspaceError, useErrorOnce } from "../errors";
import type { NoteViewProps } from "../notes/NoteView";
import type { PermissionGate } from "../onboarding/PermissionGate";
import { PLACEHOLDER_SESSION_ID, type SessionRecord } from "../sessions";
import type { CaptureMode } from "./cloudCapture";
import { NOT_CONFIGURED, type CaptureController, type CaptureState } from "./captureController";
import { retryWithBackoff } from "./cloudOperation";
import { runCloudRegeneration, runOwnKeyRegeneration } from "./regeneration";
import { ACCOUNT_CHANGED, saveFreshAnswer, saveRecoveredAnswer, type SaveDecision } from "./saveAnswer";
import { useWorkspaceStateOf, useWorkspaceStore, type ListenFacts } from "../workspaceState";

export const CONTEXT_SAVE_FAILED = "Could not save the session context before analysis";

/** What the capture flow needs of the workspace's sessions. */
export interface CaptureSessions {
  displayed: StoredSession | null;
  isLoaded: boolean;
  visibleNow: () => StoredSession[];
  mutate: (mutation: SessionsMutation) => void;
  flush: () => Promise<void>;
  display: (id: string) => void;
}

export interface CaptureWorkspaceOptions {
  controller: CaptureController;
  state: CaptureState;
  engaged: boolean;
  setEngaged: (engaged: boolean) => void;
  sessions: CaptureSessions;
  sessionContextId: string;
  gate?: PermissionGate;
  /** The demo guard that the recapture action passes through. */
  guard: (action: () => void) => void;
  /** A free account out of credits gets the upgrade dialog (opened by the quota event), no toast. */
  isFreeAccount?: boolean;
  /** True (and the plans open) when the account has no credits left for a capture. */
  creditsGate?: () => boolean;
}

interface Request {
  mode: CaptureMode;
  projectId: string;
  history: SessionHistoryTurn[];
}

interface Regenerating {
  sessionId: string;
  sectionIndex: number;
  answerIndex: number | null;
}

/** A capture is busy while the controller prepares or a run is in progress. */
export function captureBusy(state: CaptureState): boolean {
  return state.phase === "preparing" || state.captureOperationActive;
}

/** Whether Listen keeps an answer from being answered again: while it answers a question it heard,
 * finishes its last answer or plays a demo; a whole section also while it runs at all. */
export function listenRefusesRegeneration(listen: ListenFacts, wholeSection: boolean): boolean {
  return listen.answering || listen.finishing || listen.demoRunning || (wholeSection && listen.engaged);
}

export function useCaptureWorkspace(options: CaptureWorkspaceOptions) {
  const { t } = useTranslation();
  const { controller, state, engaged, setEngaged, sessions } = options;
  const latest = useRef(options);
  latest.current = options;
  const pending = useRef<Request | null>(null);
  const target = useRef<{ sessionId: string | null; projectId: string } | null>(null);
  const savingContext = useRef(false);
  const handledRevision = useRef(0);
  const handledRecovered = useRef(new Set<string>());
  const retries = useRef(new Set<() => void>());
  const [regenerating, setRegenerating] = useState<Regenerating | null>(null);
  const regeneration = useRef<AbortController | null>(null);
  const busy = captureBusy(state);
  const store = useWorkspaceStore();
  const listenHoldsAnswers = useWorkspaceStateOf(store, (facts) => listenRefusesRegeneration(facts.listen, false));

  useEffect(() => {
    const running = retries.current;
    return () => {
      for (const stop of running) stop();
      regeneration.current?.abort();
    };
  }, []);

  const openPermissionPrompt = useCallback((kind: "screen" | "systemAudio") => latest.current.gate?.offer(kind), []);
  const showError = useCallback(
    (error: unknown) => showWorkspaceError(error, { t, openPermissionPrompt, isFreeAccount: latest.current.isFreeAccount, openUpgrade: () => {} }),
    [t, openPermissionPrompt],
  );

  /** Settles a saved cloud answer once the sessions have reached the program; retried until then. */
  const settleAfterSave = useCallback(
    (actionId: string) => {
      const stop = retryWithBackoff(async () => {
        await latest.current.sessions.flush();
        latest.current.controller.acknowledgeCloudResult(actionId);
        retries.current.delete(stop);
      }, showError);
      retries.current.add(stop);
    },
    [showError],
  );

  const write = useCallback((decision: SaveDecision): string | null => {
    if (decision.kind !== "mutation") return null;
    latest.current.sessions.mutate(decision.mutation);
    latest.current.sessions.display(decision.mutation.session.id);
    return decision.mutation.session.id;
  }, []);

  const runPending = useCallback(() => {
    const request = pending.current;
    if (!request) return;
    pending.current = null;
    void latest.current.controller.capture(request.projectId, request.mode, request.history, "main");
  }, []);

  // Steps 3 to 5 of a start: the permission, the target, then the capture now or once the
  // controller is ready.
  const proceed = useCallback(
    (mode: CaptureMode) => {
      const { sessions: current, sessionContextId } = latest.current;
      const displayed = current.displayed;
      const projectId = displayed?.contextId || sessionContextId;
      target.current = { sessionId: displayed?.id ?? null, projectId };
      pending.current = { mode, projectId, history: sessionHistory(displayed?.text) };
      const snapshot = latest.current.controller.getSnapshot();
      if (latest.current.engaged && (snapshot.phase === "ready" || snapshot.phase === "answered")) {
        runPending();
      } else if (latest.current.engaged && snapshot.phase === "error") {
        latest.current.controller.retryPreparation();
      } else {
        latest.current.setEngaged(true);
      }
    },
    [runPending],
  );

  const start = useCallback(
    async (mode: CaptureMode) => {
      const { controller: current, sessions: currentSessions, sessionContextId } = latest.current;
      if (captureBusy(current.getSnapshot()) || savingContext.current) return;
      if (latest.current.creditsGate?.()) return;
      const projectId = currentSessions.displayed?.contextId || sessionContextId;
      savingContext.current = true;
      try {
        await waitForProjectSaves(projectId);
      } catch (error) {
        console.warn(CONTEXT_SAVE_FAILED, error);
        showError(error);
        return;
      } finally {
        savingContext.current = false;
      }
      const gate = latest.current.gate;
      if (!gate || gate.allowed("screen")) proceed(mode);
      else gate.check("screen", () => proceed(mode));
    },
    [proceed, showError],
  );

  const startSelection = useCallback(() => void start("selection"), [start]);
  const startScreen = useCallback(() => void start("screenInstant"), [start]);

  // A pending request runs as soon as the engaged controller is ready.
  useEffect(() => {
    if (engaged && state.phase === "ready" && !state.captureOperationActive && pending.current) runPending();
  }, [engaged, state.phase, state.captureOperationActive, runPending]);

  // A failure is shown once; the missing-configuration error too.
  useErrorOnce(engaged && state.phase === "error" ? state.error || NOT_CONFIGURED : null, showError);

  // A cancellation, a no-content ending or a failure ends the request.
  useEffect(() => {
    if (state.cancellationRevision === 0) return;
    pending.current = null;
    target.current = null;
    setEngaged(false);
  }, [state.cancellationRevision, setEngaged]);
  useEffect(() => {
    if (state.phase !== "error" || !engaged) return;
    pending.current = null;
    target.current = null;
    setEngaged(false);
  }, [state.phase, engaged, setEngaged]);

  // The no-content notice.
  useEffect(() => {
    if (state.noContentReturnRevision === 0) return;
    if (state.noContentReason === "recapture") {
      modeToast.show("session", {
        content: { type: "message", message: t("notes.recapture") },
        durationMs: SESSION_TOAST_MS,
        action: { label: t("notes.selectArea"), onClick: () => latest.current.guard(() => void start("selection")) },
      });
    } else {
      modeToast.show("session", { content: { type: "message", message: t("notes.noContent") }, durationMs: SESSION_TOAST_MS });
    }
    // Only a new no-content ending shows the notice.
  }, [state.noContentReturnRevision]);

  // A fresh answer: written into its session, then settled once saved.
  useEffect(() => {
    const batch = state.batch;
    if (state.phase !== "answered" || !batch || state.revision === handledRevision.current) return;
    handledRevision.current = state.revision;
    const remembered = target.current;
    const visible = latest.current.sessions.visibleNow();
    const targetId = remembered?.sessionId && visible.some((session) => session.id === remembered.sessionId) ? remembered.sessionId : null;
    const decision = saveFreshAnswer(visible, targetId, remembered?.projectId ?? latest.current.sessionContextId, batch, new Date().toISOString());
    target.current = null;
    if (decision.kind === "accountChanged") {
      showError(ACCOUNT_CHANGED);
      setEngaged(false);
      return;
    }
    write(decision);
    if (batch.cloudAction) settleAfterSave(batch.cloudAction.id);
    setEngaged(false);
  }, [state.phase, state.batch, state.revision, write, settleAfterSave, showError, setEngaged]);

  // Recovered answers of earlier captures, once the sessions are known.
  useEffect(() => {
    if (!sessions.isLoaded) return;
    for (const { batch, projectId } of state.recoveredResults) {
      const actionId = batch.cloudAction?.id;
      if (!actionId || handledRecovered.current.has(actionId)) continue;
      handledRecovered.current.add(actionId);
      const remembered = target.current;
      write(saveRecoveredAnswer(latest.current.sessions.visibleNow(), remembered?.sessionId ?? null, projectId, batch, new Date().toISOString()));
      settleAfterSave(actionId);
      controller.dropRecoveredResult(actionId);
    }
  }, [sessions.isLoaded, state.recoveredResults, controller, write, settleAfterSave]);

  const regenerate = useCallback(
    async (sessionId: string, sectionIndex: number, answerIndex: number | null) => {
      const current = latest.current;
      if (regeneration.current || captureBusy(current.controller.getSnapshot())) return;
      if (listenRefusesRegeneration(store.getSnapshot().listen, answerIndex === null)) return;
      const stored = current.sessions.visibleNow().find((session) => session.id === sessionId);
      if (!stored) return;
      trackEvent("workspace_action", { action: "regenerate" });
      const abort = new AbortController();
      regeneration.current = abort;
      setRegenerating({ sessionId, sectionIndex, answerIndex });
      try {
        await waitForProjectSaves(stored.contextId);
        const roads = current.controller.getSnapshot();
        if (!roads.apiKeyConfigured) throw NOT_CONFIGURED;
        const run = {
          session: stored,
          index: sectionIndex,
          answerIndex,
          signal: abort.signal,
          reread: () => latest.current.sessions.visibleNow().find((session) => session.id === sessionId) ?? null,
          save: async (next: StoredSession) => {
            latest.current.sessions.mutate({ type: "updateSession", session: next });
            await latest.current.sessions.flush();
          },
          now: () => new Date().toISOString(),
        };
        if (roads.cloudConfigured) {
          const owner = await requireSignedInOwner(abort.signal, "profile");
          await runCloudRegeneration({ ...run, storage: localStorage, owner });
        } else {
          await runOwnKeyRegeneration(run);
        }
      } catch (failure) {
        if (!abort.signal.aborted) showError(failure);
      } finally {
        if (regeneration.current === abort) regeneration.current = null;
        setRegenerating(null);
      }
    },
    [showError, store],
  );

  /** What the note view of `session` shows of the capture and regeneration flows. */
  const noteProps = (session: SessionRecord): Partial<NoteViewProps> => {
    const remembered = target.current;
    const isTarget = remembered ? (remembered.sessionId ?? PLACEHOLDER_SESSION_ID) === session.id : session.id === PLACEHOLDER_SESSION_ID;
    const running = state.captureOperationActive && state.captureMode !== null && state.phase !== "preparing" && isTarget;
    const kind = state.captureMode === "selection" ? "select" : "screen";
    const stored = session.id !== PLACEHOLDER_SESSION_ID;
    return {
      pendingCapture: running ? { kind, previewText: state.questionPreview ?? state.recognizedText ?? "", previewTasks: state.previewTasks.map((task) => ({ title: "", ...task })) } : null,
      analysisStatus: running ? (state.waitingForSlot ? "waiting" : state.phase === "thinking" ? "analyzing" : kind) : null,
      // Offered for every stored session; the buttons are disabled while anything is busy, and the
      // one answering again shows it.
      canRegenerate: stored,
      regenerating: regenerating?.sessionId === session.id ? { sectionIndex: regenerating.sectionIndex, answerIndex: regenerating.answerIndex } : null,
      onRegenerate: stored ? (sectionIndex, answerIndex) => void regenerate(session.id, sectionIndex, answerIndex ?? null) : undefined,
      busy: busy || regenerating !== null || listenHoldsAnswers,
    };
  };

  const footerButtons: ReactNode = (
    <div className="workspace-capture-buttons">
      <button
        type="button"
        className={busy && state.captureMode === "selection" ? "workspace-mode-button is-active" : "workspace-mode-button"}
        aria-pressed={busy && state.captureMode === "selection"}
        disabled={busy || regenerating !== null}
        onClick={() => options.guard(startSelection)}
      >
        <Crop size={14} aria-hidden="true" />
        {t("notes.modes.select")}
      </button>
      <button
        type="button"
        className={busy && state.captureMode === "screenInstant" ? "workspace-mode-button is-active" : "workspace-mode-button"}
        aria-pressed={busy && state.captureMode === "screenInstant"}
        disabled={busy || regenerating !== null}
        onClick={() => options.guard(startScreen)}
      >
        <Monitor size={14} aria-hidden="true" />
        {t("notes.modes.capture")}
      </button>
    </div>
  );

  return {
    busy,
    regenerating: regenerating !== null,
    startSelection,
    startScreen,
    cancel: () => {
      pending.current = null;
      void controller.cancelAnalysis();
    },
    /** "New session": the capture controller lets go, and its target is forgotten. */
    leaveForNewSession: () => {
      pending.current = null;
      target.current = null;
      void controller.cancelAnalysis();
      setEngaged(false);
    },
    /** Ends a running regeneration (the restart preparation). */
    abortRegeneration: () => regeneration.current?.abort(),
    noteProps,
    footerButtons,
  };
}
