// Listen in the workspace: the toggle with its disclosure, credits and permission gates; the start
// bound to the session it was started from; every answer written into that session and then
// acknowledged; the end of a run; the live note while listening; the footer button; and the listen
// demo that drives the same controller with a scenario.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import type { SessionsMutation, StoredSession } from "../../clients/sessions";
import { sessionHistory } from "../../clients/sessionRecords";
import type { SettingsDocument } from "../../clients/settingsDocument";
import { ConfirmDialog } from "../../controls/ConfirmDialog";
import { modeToast } from "../../controls/modeToast";
import { errorMessage, type PermissionKind } from "../../shared/failures";
import { invokeCommand } from "../../shared/ipc";
import { formatAccelerator } from "../../settings/accelerators";
import { retryWithBackoff } from "../capture/cloudOperation";
import { waitForProjectSaves } from "../context/projectContext";
import { SESSION_TOAST_MS, showWorkspaceError } from "../errors";
import type { PermissionGate } from "../onboarding/PermissionGate";
import { ListenDemoController, demoView } from "../demo/listenDemoController";
import { DemoNoticeDialog, DemoPanel, DemoPreparing } from "../demo/DemoPanels";
import { endRun, lastSectionOfKind, writeAnswer, type ListenRun } from "./answerWriting";
import { ListenButton } from "./ListenButton";
import { ListenController, listenEngaged } from "./listenController";
import { ListenNotices } from "./listenNotices";
import { liveNote, questionDetected } from "./liveNote";
import { IDLE_LISTEN, useWorkspaceStore } from "../workspaceState";
import "./listen.css";

/** What the workspace's sessions offer Listen. */
export interface ListenSessions {
  isLoaded: boolean;
  displayed: StoredSession | null;
  visibleNow: () => StoredSession[];
  mutate: (mutation: SessionsMutation) => void;
  display: (id: string | null) => void;
  flush: () => Promise<void>;
}

export interface WorkspaceListenOptions {
  sessions: ListenSessions;
  ownerUserId: string;
  sessionContextId: string;
  settings: SettingsDocument;
  updateSettings: (change: (current: SettingsDocument) => SettingsDocument) => void;
  /** A capture or a regeneration is busy: Listen does not start. */
  busy: boolean;
  demoExitOpen?: boolean;
  gate?: PermissionGate;
  /** True when the start must not go on because the plans were opened instead. */
  creditsGate?: () => boolean;
  isFreeAccount?: boolean;
}

/** The Listen and demo controllers with their states: what the workspace reads before its other
 * hooks (whether Listen is engaged, whether a demo runs). */
export function useListenCore(ownerUserId: string, given?: ListenController) {
  const owner = useRef(ownerUserId);
  owner.current = ownerUserId;
  const [controller] = useState(() => given ?? new ListenController({ knownOwner: () => owner.current || null }));
  const state = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  const starter = useRef<(scenarioId: string, continuing: boolean) => Promise<void>>(() => Promise.resolve());
  const [demo] = useState(
    () =>
      new ListenDemoController({
        invoke: invokeCommand,
        startScenario: (id, continuing) => starter.current(id, continuing),
        saveContext: (projectId) => waitForProjectSaves(projectId).then(() => true, () => false),
        stopListen: () => controller.stop(),
        failureText: (failure) => (typeof failure === "string" ? failure : failure instanceof Error ? failure.message : String(failure)),
      }),
  );
  const demoState = useSyncExternalStore(demo.subscribe, demo.getSnapshot);
  const view = demoView(demoState, state);
  const { status } = state;
  const engaged = listenEngaged(status);
  const finishing = !status.active && status.phase === "answering";
  // What the other features read of Listen: the workspace's shared state.
  const store = useWorkspaceStore();
  const budget = status.creditBudget ?? null;
  useLayoutEffect(
    () => store.setListen({ engaged, answering: status.phase === "answering", finishing, demoRunning: view.inProgress, budget }),
    [store, engaged, status.phase, finishing, view.inProgress, budget],
  );
  useEffect(() => () => store.setListen(IDLE_LISTEN), [store]);
  return {
    controller,
    state,
    demo,
    demoState,
    view,
    starter,
    engaged,
    finishing,
    demoRunning: view.inProgress,
  };
}

export type ListenCore = ReturnType<typeof useListenCore>;

export function useWorkspaceListen(options: WorkspaceListenOptions & { core: ListenCore }) {
  const { t } = useTranslation();
  const { controller, state, demo, demoState, view, engaged, finishing, demoRunning } = options.core;
  const { status } = state;
  const latest = useRef(options);
  latest.current = options;
  const run = useRef<ListenRun | null>(null);
  const [binding, setBinding] = useState<ListenRun["binding"]>(null);
  const [disclosure, setDisclosure] = useState<string | null | false>(false);
  const [answerRevision, setAnswerRevision] = useState(0);
  const switched = useRef(false);
  const written = useRef(0);
  const demoSession = useRef<string | null>(null);
  const retries = useRef(new Set<() => void>());
  const notices = useRef<ListenNotices | null>(null);
  notices.current ??= new ListenNotices({
    t,
    showError: (error) =>
      showWorkspaceError(error, {
        t,
        isFreeAccount: latest.current.isFreeAccount,
        openPermissionPrompt: (kind: PermissionKind) => latest.current.gate?.offer(kind),
      }),
  });
  options.core.starter.current = (id, continuing) => startFromWorkspace(continuing ? demoSession.current : null, id);

  useEffect(() => demo.listenChanged(state), [demo, state]);
  useEffect(() => () => demo.reset(), [demo, options.ownerUserId, options.sessionContextId]);

  useEffect(() => controller.mount(), [controller]);
  useEffect(() => notices.current?.update(status, demoRunning), [status, demoRunning]);
  useEffect(() => () => notices.current?.dispose(), []);

  // ---- Start
  async function startFromWorkspace(targetId: string | null, demoScenarioId: string | null = null): Promise<void> {
    const { sessions, busy, gate, creditsGate, sessionContextId } = latest.current;
    if (busy || finishingNow()) return;
    if (demoScenarioId === null) {
      if (creditsGate?.()) return;
      if (gate && !gate.allowed("systemAudio")) {
        gate.check("systemAudio", () => void startFromWorkspace(targetId));
        return;
      }
    }
    const target = targetId ? (sessions.visibleNow().find((session) => session.id === targetId) ?? null) : null;
    const projectId = target?.contextId ?? sessionContextId;
    try {
      await waitForProjectSaves(projectId);
    } catch {
      return;
    }
    showSession(target?.id ?? null);
    const nextBinding = target ? { contextId: target.contextId, noteId: target.id, sessionId: "pending", sectionIndex: demoScenarioId ? lastSectionOfKind(target, "listen_demo") : null } : null;
    run.current = { binding: nextBinding, projectId, startedAt: new Date().toISOString(), endedAt: null, demo: demoScenarioId !== null, wroteSection: false };
    setBinding(nextBinding);
    switched.current = false;
    await controller.start(projectId, sessionHistory(target?.text).map((turn) => ({ ...turn })), demoScenarioId);
  }

  /** Listen shows a session itself: that is no switch by the user. */
  function showSession(id: string | null): void {
    shownByListen.current = id;
    latest.current.sessions.display(id);
  }

  function finishingNow(): boolean {
    const current = controller.getSnapshot().status;
    return !current.active && current.phase === "answering";
  }

  const stop = () => {
    notices.current?.hideListenToast();
    return controller.stop();
  };

  const toggle = () => {
    if (latest.current.demoExitOpen) return;
    if (demoRunning) return void demo.cancel();
    if (listenEngaged(controller.getSnapshot().status)) return void stop();
    if (latest.current.busy || finishingNow()) return;
    if (latest.current.creditsGate?.()) return;
    const target = latest.current.sessions.displayed?.id ?? null;
    if (!latest.current.settings.application.voiceCloudDisclosureAccepted) return setDisclosure(target);
    void startFromWorkspace(target);
  };

  const confirmDisclosure = () => {
    const target = disclosure === false ? null : disclosure;
    setDisclosure(false);
    latest.current.updateSettings((current) => ({ ...current, application: { ...current.application, voiceCloudDisclosureAccepted: true } }));
    void startFromWorkspace(target);
  };

  /** "New session": Listen stops, and its run is forgotten with its target and binding, so that its
   * end writes nothing and the new session stays shown. */
  const leaveForNewSession = () => {
    run.current = null;
    setBinding(null);
    shownByListen.current = null;
    if (listenEngaged(controller.getSnapshot().status)) void stop();
  };

  /** The user switched sessions while Listen runs (not during a demo). */
  const sessionSwitched = () => {
    if (!engaged || demoRunning) return;
    switched.current = true;
    modeToast.show("session", { content: { type: "message", message: t("rezadovi.voice.stoppedOnSwitch") }, durationMs: SESSION_TOAST_MS });
    if (status.phase === "answering") void controller.finishCurrentAnswer();
    else void stop();
  };

  // ---- Writing answers
  const { isLoaded } = options.sessions;
  useEffect(() => {
    const answer = state.answer;
    if (!answer || !isLoaded || written.current === state.revision) return;
    written.current = state.revision;
    const { sessions } = latest.current;
    const live = !answer.recovered;
    const result = writeAnswer(sessions.visibleNow(), live ? run.current : null, answer, new Date().toISOString());
    if (result.mutation) sessions.mutate(result.mutation);
    if (live && run.current) {
      run.current = { ...run.current, binding: result.binding, wroteSection: run.current.wroteSection || result.mutation !== null };
      setBinding(result.binding);
    }
    if (answer.demoScenarioId && result.sessionId) demoSession.current = result.sessionId;
    if (result.sessionId && (listenEngaged(controller.getSnapshot().status) || answer.demoScenarioId)) {
      if (!sessions.displayed || sessions.displayed.id === result.sessionId) showSession(result.sessionId);
      setAnswerRevision((count) => count + 1);
    }
    const id = answer.batch.captureId;
    retries.current.add(
      retryWithBackoff(
        () => sessions.flush().then(() => controller.acknowledgeAnswer(id)),
        (failure) => showWorkspaceError(failure, { t }),
      ),
    );
  }, [state.answer, state.revision, isLoaded, controller, t]);
  useEffect(() => () => retries.current.forEach((stopRetry) => stopRetry()), []);

  // ---- Session switches: the user displayed another session while Listen runs
  const displayedId = options.sessions.displayed?.id ?? null;
  const shownByListen = useRef<string | null>(null);
  const lastDisplayed = useRef(displayedId);
  useEffect(() => {
    if (displayedId === lastDisplayed.current) return;
    lastDisplayed.current = displayedId;
    if (displayedId !== shownByListen.current) sessionSwitched();
  });

  // ---- End of a run
  const wasEngaged = useRef(false);
  useEffect(() => {
    if (engaged) {
      wasEngaged.current = true;
      return;
    }
    if (!wasEngaged.current || finishing || state.answer) return;
    wasEngaged.current = false;
    const current = run.current;
    run.current = null;
    setBinding(null);
    if (current) {
      const endedAt = new Date().toISOString();
      const { sessions } = latest.current;
      const result = endRun(sessions.visibleNow(), { ...current, endedAt }, endedAt, {
        noQuestions: t("rezadovi.voice.noQuestionsDetected"),
        emptyTitle: t("rezadovi.voice.emptySessionTitle"),
      });
      if (result.mutation) sessions.mutate(result.mutation);
      if (result.mutation?.type === "createSession" && !switched.current) showSession(result.sessionId);
    }
    notices.current?.ended(status, switched.current || !!current?.demo || demoRunning);
  }, [engaged, finishing, state.answer, status, demoRunning, t]);

  // ---- Live note
  const displayedLive = engaged || finishing || (demoRunning && !!view.current);
  const bound = binding ? (options.sessions.visibleNow().find((session) => session.id === binding.noteId) ?? null) : null;
  const note: StoredSession | null = displayedLive
    ? liveNote(bound, binding?.sectionIndex ?? null, state, !!run.current?.demo, options.sessionContextId, {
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

  const shortcut = options.settings.shortcuts.voiceAssistant;
  const footer: ReactNode = demoRunning ? (
    <button type="button" className="workspace-mode-button workspace-demo-quit" onClick={() => void demo.cancel()}>
      {t("listenDemo.exitConfirm")}
    </button>
  ) : (
    <ListenButton
      engaged={engaged}
      disabled={finishing || options.busy}
      deadline={status.listenDeadlineAtMs}
      sessionId={status.sessionId}
      errorText={status.error ? errorMessage(status.error, t) : null}
      shortcutLabel={shortcut ? formatAccelerator(shortcut, "", t("settings.shortcuts.space")) : null}
      onToggle={toggle}
    />
  );

  const dialogs: ReactNode = (
    <>
      {disclosure !== false && (
        <ConfirmDialog
          analyticsId="listen_disclosure"
          title={t("rezadovi.voice.disclosureTitle")}
          description={t("rezadovi.voice.disclosureBodyCloud")}
          confirmLabel={t("rezadovi.voice.disclosureConfirm")}
          cancelLabel={t("common.cancel")}
          onConfirm={confirmDisclosure}
          onCancel={() => setDisclosure(false)}
        />
      )}
      {demoState.notice && <DemoNoticeDialog notice={demoState.notice} onClose={() => demo.closeNotice()} />}
    </>
  );

  return {
    state,
    controller,
    engaged,
    finishing,
    demoRunning,
    toggle,
    stop,
    sessionSwitched,
    leaveForNewSession,
    startDemo: () => void demo.start(options.ownerUserId || null, options.sessionContextId),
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
      answerRevision,
      answerStreaming: !!state.answerProgress,
      extra: demoExtra,
    },
    /** The note area while a demo is being prepared. */
    demoPreparing: demoState.started && !view.current ? <DemoPreparing demo={demo} state={demoState} view={view} owner={options.ownerUserId} projectId={options.sessionContextId} /> : null,
    footer,
    dialogs,
  };
}
