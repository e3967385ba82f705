// Listen in the workspace, as the view shows it: the footer button (or the demo's quit button),
// the live note while Listen runs, its status line, the disclosure and demo dialogs. What Listen does
// across the workspace (the start bound to a session, every answer written into it and acknowledged,
// the end of a run, a session switch while it runs) is the workspace program's; this only reads its
// snapshots and renders.
import { useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import type { StoredSession } from "../../clients/sessions";
import { ConfirmDialog } from "../../controls/ConfirmDialog";
import { errorMessage } from "../../shared/failures";
import { formatAccelerator } from "../../settings/accelerators";
import { DemoNoticeDialog, DemoPanel, DemoPreparing } from "../demo/DemoPanels";
import { ListenButton } from "./ListenButton";
import { listenEngaged } from "./listenController";
import { liveNote, questionDetected } from "./liveNote";
import { visibleSessions } from "../sessions";
import { captureBusy, listenFinishing, type WorkspaceRuntime } from "../workspaceRuntime";
import "./listen.css";

export interface WorkspaceListenOptions {
  runtime: WorkspaceRuntime;
  ownerUserId: string;
  sessionContextId: string;
  shortcut: string | null | undefined;
}

export function useWorkspaceListen({ runtime, ownerUserId, sessionContextId, shortcut }: WorkspaceListenOptions) {
  const { t } = useTranslation();
  const state = useSyncExternalStore(runtime.listen.subscribe, runtime.listen.getSnapshot);
  const demoState = useSyncExternalStore(runtime.demo.subscribe, runtime.demo.getSnapshot);
  const flows = useSyncExternalStore(runtime.flows.subscribe, runtime.flows.getSnapshot);
  const sessions = useSyncExternalStore(runtime.sessions.subscribe, runtime.sessions.getSnapshot);
  const capture = useSyncExternalStore(runtime.capture.subscribe, runtime.capture.getSnapshot);
  // A capture or a regeneration is busy: Listen does not start.
  const busy = captureBusy(capture) || flows.regenerating !== null;
  const { demo } = runtime;
  const view = runtime.demoView(state, demoState);
  const { status } = state;
  const engaged = listenEngaged(status);
  const finishing = listenFinishing(state);
  const demoRunning = view.inProgress;
  const binding = flows.listenBinding;

  // ---- Live note
  const displayedLive = engaged || finishing || (demoRunning && !!view.current);
  const bound = binding ? (visibleSessions(sessions.state.sessions, ownerUserId).find((session) => session.id === binding.noteId) ?? null) : null;
  const note: StoredSession | null = displayedLive
    ? liveNote(bound, binding?.sectionIndex ?? null, state, flows.listenRunDemo, sessionContextId, {
        listening: t("rezadovi.voice.listeningTitle"),
        starting: t("rezadovi.voice.starting"),
        answering: t("rezadovi.voice.questionDetected"),
      }, new Date().toISOString())
    : null;
  const statusLine: ReactNode = !engaged
    ? null
    : status.error
      ? errorMessage(status.error, t)
      : questionDetected(state)
        ? `${t("rezadovi.voice.questionDetected")}…`
        : status.phase === "listening" || status.phase === "answering"
          ? `${t("rezadovi.voice.listeningInlineStatus")}…`
          : null;

  const demoExtra: ReactNode = view.current ? (
    <DemoPanel demo={demo} state={demoState} view={view} />
  ) : null;

  const footer: ReactNode = demoRunning ? (
    <button type="button" className="workspace-mode-button workspace-demo-quit" onClick={() => void demo.cancel()}>
      {t("listenDemo.exitConfirm")}
    </button>
  ) : (
    <ListenButton
      engaged={engaged}
      disabled={finishing || busy}
      deadline={status.listenDeadlineAtMs}
      sessionId={status.sessionId}
      errorText={status.error ? errorMessage(status.error, t) : null}
      shortcutLabel={shortcut ? formatAccelerator(shortcut, "", t("settings.shortcuts.space")) : null}
      onToggle={() => runtime.toggleListen()}
    />
  );

  const dialogs: ReactNode = (
    <>
      {flows.disclosure !== false && (
        <ConfirmDialog
          analyticsId="listen_disclosure"
          title={t("rezadovi.voice.disclosureTitle")}
          description={t("rezadovi.voice.disclosureBodyCloud")}
          confirmLabel={t("rezadovi.voice.disclosureConfirm")}
          cancelLabel={t("common.cancel")}
          onConfirm={() => runtime.confirmDisclosure()}
          onCancel={() => runtime.cancelDisclosure()}
        />
      )}
      {demoState.notice && <DemoNoticeDialog notice={demoState.notice} onClose={() => demo.closeNotice()} />}
    </>
  );

  return {
    engaged,
    finishing,
    demoRunning,
    /** The id of the session Listen writes into, while it runs. */
    boundId: binding?.noteId ?? null,
    /** The note to show instead of the displayed one while Listen runs. */
    note,
    noteProps: {
      // While Listen writes into it, the note is shown read-only with the live section; typing into
      // it would store the live text as the user's own.
      ...(note ? { note: { ...note, readOnly: true } } : {}),
      listenStatus: statusLine,
      listenError: !!status.error,
      answerRevision: flows.answerRevision,
      answerStreaming: !!state.answerProgress,
      extra: demoExtra,
    },
    /** The note area while a demo is being prepared. */
    demoPreparing: demoState.started && !view.current ? <DemoPreparing demo={demo} state={demoState} view={view} owner={ownerUserId} projectId={sessionContextId} /> : null,
    footer,
    dialogs,
  };
}
