// Capture in the workspace, as the view shows it: the footer's Select and Capture buttons, the
// pending capture in the note of its target session, and answering a section again. Starting a
// capture, writing its answer into its session and settling it, the recovered answers, the
// no-content notice and the failures are the workspace program's; this only reads its snapshots and
// renders.
import { Crop, Monitor } from "lucide-react";
import { useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import type { NoteViewProps } from "../notes/NoteView";
import { PLACEHOLDER_SESSION_ID, type SessionRecord } from "../sessions";
import { useWorkspaceStateOf } from "../workspaceState";
import { captureBusy, listenRefusesRegeneration, type WorkspaceRuntime } from "../workspaceRuntime";

export { captureBusy, CONTEXT_SAVE_FAILED, listenRefusesRegeneration } from "../workspaceRuntime";

export interface CaptureWorkspaceOptions {
  runtime: WorkspaceRuntime;
  /** The demo guard that the capture buttons pass through. */
  guard: (action: () => void) => void;
}

export function useCaptureWorkspace({ runtime, guard }: CaptureWorkspaceOptions) {
  const { t } = useTranslation();
  const state = useSyncExternalStore(runtime.capture.subscribe, runtime.capture.getSnapshot);
  const flows = useSyncExternalStore(runtime.flows.subscribe, runtime.flows.getSnapshot);
  const listenHoldsAnswers = useWorkspaceStateOf(runtime.state, (facts) => listenRefusesRegeneration(facts.listen, false));
  const busy = captureBusy(state);
  const { regenerating } = flows;

  /** What the note view of `session` shows of the capture and regeneration flows. */
  const noteProps = (session: SessionRecord): Partial<NoteViewProps> => {
    const remembered = flows.captureTarget;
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
      onRegenerate: stored ? (sectionIndex, answerIndex) => void runtime.regenerate(session.id, sectionIndex, answerIndex ?? null) : undefined,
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
        onClick={() => guard(() => runtime.startSelection())}
      >
        <Crop size={14} aria-hidden="true" />
        {t("notes.modes.select")}
      </button>
      <button
        type="button"
        className={busy && state.captureMode === "screenInstant" ? "workspace-mode-button is-active" : "workspace-mode-button"}
        aria-pressed={busy && state.captureMode === "screenInstant"}
        disabled={busy || regenerating !== null}
        onClick={() => guard(() => runtime.startScreen())}
      >
        <Monitor size={14} aria-hidden="true" />
        {t("notes.modes.capture")}
      </button>
    </div>
  );

  return {
    busy,
    regenerating: regenerating !== null,
    noteProps,
    footerButtons,
  };
}
