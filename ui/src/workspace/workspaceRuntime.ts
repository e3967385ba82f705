// The signed-in workspace as a program: one object per signed-in workspace that owns the sessions
// client, the Listen, demo and capture controllers, the session shown in the note area and what the
// workspace remembers of a Listen run and of a capture request. The behaviour that crosses features
// lives here as reactions to the controllers' transitions, each given the previous and the next
// state: a Listen answer arrived (written into its session, then acknowledged), a Listen run ended
// (its end written), the shown session changed while Listen runs (Listen finishes or stops), a
// capture started or ended (its request run, its answer written, its failures shown). The views
// read the snapshots and call the actions below; nothing here renders.
import type { TFunction } from "i18next";

import { SessionsClient, type SessionsClientDeps, type SessionsState, type StoredSession } from "../clients/sessions";
import { sessionHistory } from "../clients/sessionRecords";
import type { SettingsDocument } from "../clients/settingsDocument";
import { modeToast } from "../controls/modeToast";
import { trackEvent } from "../shared/analytics";
import type { SessionHistoryTurn } from "../shared/commands";
import { FieldStore } from "../shared/externalStore";
import type { PermissionKind } from "../shared/failures";
import { invokeCommand, listen as listenToEvent } from "../shared/ipc";
import { requireSignedInOwner } from "./account/signInDialog";
import { BYOK_SETTINGS_CHANGED, CaptureController, NOT_CONFIGURED, type CaptureState } from "./capture/captureController";
import type { CaptureMode } from "./capture/cloudCapture";
import { retryWithBackoff } from "./capture/cloudOperation";
import { runCloudRegeneration, runOwnKeyRegeneration } from "./capture/regeneration";
import { ACCOUNT_CHANGED, saveFreshAnswer, saveRecoveredAnswer, type SaveDecision } from "./capture/saveAnswer";
import { waitForProjectSaves } from "./context/projectContext";
import { ListenDemoController, demoView, type DemoView, type ListenDemoState } from "./demo/listenDemoController";
import { SESSION_TOAST_MS, showWorkspaceError } from "./errors";
import { endRun, lastSectionOfKind, writeAnswer, type LiveBinding, type ListenRun } from "./listen/answerWriting";
import { ListenController, listenEngaged, type ListenState } from "./listen/listenController";
import { ListenNotices } from "./listen/listenNotices";
import type { PermissionGate } from "./onboarding/PermissionGate";
import { showsLauncher, visibleSessions, type FlowState } from "./sessions";
import { deleteSessionsAndContexts, displayedAfterDelete, programContextCommands, startNewSessionContext, type SessionActionDeps } from "./sessions/sessionActions";
import { WorkspaceState, type FactSource, type ListenFacts, type WorkspaceStateOptions } from "./workspaceState";

/** What the view hands the program on every render: the account, the current session context, the
 * settings and the gates a start passes through. */
export interface WorkspaceEnvironment {
  t: TFunction;
  ownerUserId: string;
  sessionContextId: string;
  setSessionContextId: (id: string) => void;
  settings: SettingsDocument;
  updateSettings: (change: (current: SettingsDocument) => SettingsDocument) => void;
  gate?: PermissionGate;
  /** True (and the plans open) when a free account has no credits left for a capture or Listen. */
  creditsGate?: () => boolean;
  isFreeAccount?: boolean;
  /** The demo guard that the recapture action passes through. */
  guard: (action: () => void) => void;
  /** The dialog that asks whether to quit the demo is open: Listen's toggle does nothing. */
  demoExitOpen: boolean;
}

/** A section being answered again. */
export interface Regenerating {
  sessionId: string;
  sectionIndex: number;
  answerIndex: number | null;
}

/** The workspace's own state, beside its controllers'. */
export interface WorkspaceFlows {
  /** The stored session the user (or Listen, or a capture) shows in the note area. */
  displayedId: string | null;
  /** The session a running Listen writes into. */
  listenBinding: LiveBinding | null;
  /** The running Listen is a demo's. */
  listenRunDemo: boolean;
  /** Counts the answers written into the shown session while Listen runs. */
  answerRevision: number;
  /** The Listen disclosure is open for this target (null: no session), or closed (false). */
  disclosure: string | null | false;
  /** The capture controller is engaged for a request. */
  captureEngaged: boolean;
  /** Where the capture's answer goes. */
  captureTarget: { sessionId: string | null; projectId: string } | null;
  regenerating: Regenerating | null;
}

const INITIAL_FLOWS: WorkspaceFlows = {
  displayedId: null,
  listenBinding: null,
  listenRunDemo: false,
  answerRevision: 0,
  disclosure: false,
  captureEngaged: false,
  captureTarget: null,
  regenerating: null,
};

export const CONTEXT_SAVE_FAILED = "Could not save the session context before analysis";

/** A capture is busy while the controller prepares or a run is in progress. */
export function captureBusy(state: CaptureState): boolean {
  return state.phase === "preparing" || state.captureOperationActive;
}

/** Whether Listen keeps an answer from being answered again: while it answers a question it heard,
 * finishes its last answer or plays a demo; a whole section also while it runs at all. */
export function listenRefusesRegeneration(listen: ListenFacts, wholeSection: boolean): boolean {
  return listen.answering || listen.finishing || listen.demoRunning || (wholeSection && listen.engaged);
}

/** Listen stopped listening and lets the answer being produced finish. */
export function listenFinishing(state: ListenState): boolean {
  return !state.status.active && state.status.phase === "answering";
}

function failureText(failure: unknown): string {
  return typeof failure === "string" ? failure : failure instanceof Error ? failure.message : String(failure);
}

interface CaptureRequest {
  mode: CaptureMode;
  projectId: string;
  history: SessionHistoryTurn[];
}

export interface WorkspaceRuntimeOptions {
  listen?: ListenController;
  capture?: CaptureController;
  sessionsDeps?: SessionsClientDeps;
  state?: Omit<WorkspaceStateOptions, "listen" | "captureRunning">;
  /** The clock of the written records. */
  now?: () => string;
}

const noEnvironment: WorkspaceEnvironment = {
  t: ((key: string) => key) as TFunction,
  ownerUserId: "",
  sessionContextId: "",
  setSessionContextId: () => {},
  settings: undefined as never,
  updateSettings: () => {},
  guard: (action) => action(),
  demoExitOpen: false,
};

export class WorkspaceRuntime {
  readonly sessions: SessionsClient;
  readonly listen: ListenController;
  readonly demo: ListenDemoController;
  readonly capture: CaptureController;
  readonly flows = new FieldStore<WorkspaceFlows>(INITIAL_FLOWS);
  /** What several features read: Listen's and capture's facts come from the controllers above. */
  readonly state: WorkspaceState;

  #env: WorkspaceEnvironment = noEnvironment;
  readonly #now: () => string;
  #followed: { owner: string; contextId: string } | null = null;
  readonly #retries = new Set<() => void>();

  // A Listen run, from its start to its end.
  #run: ListenRun | null = null;
  #switched = false;
  #written = 0;
  #wasEngaged = false;
  #demoSession: string | null = null;
  #shownByListen: string | null = null;
  #lastDisplayed: string | null = null;
  #notices: ListenNotices | null = null;

  // A capture request and the regeneration of a section.
  #pending: CaptureRequest | null = null;
  #savingContext = false;
  #handledRevision = 0;
  readonly #handledRecovered = new Set<string>();
  #errorShown: string | null = null;
  #regeneration: AbortController | null = null;
  #creatingSession = false;

  constructor(options: WorkspaceRuntimeOptions = {}) {
    this.#now = options.now ?? (() => new Date().toISOString());
    this.sessions = new SessionsClient(options.sessionsDeps);
    this.listen = options.listen ?? new ListenController({ knownOwner: () => this.#env.ownerUserId || null });
    this.capture = options.capture ?? new CaptureController();
    this.demo = new ListenDemoController({
      invoke: invokeCommand,
      startScenario: (id, continuing) => this.#startListen(continuing ? this.#demoSession : null, id),
      saveContext: (projectId) => waitForProjectSaves(projectId).then(
        () => true,
        () => false,
      ),
      stopListen: () => this.listen.stop(),
      failureText,
    });
    const listenFacts: FactSource<ListenFacts> = {
      read: () => this.listenFacts(),
      subscribe: (changed) => {
        const stops = [this.listen.subscribe(changed), this.demo.subscribe(changed)];
        return () => stops.forEach((stop) => stop());
      },
    };
    const captureRunning: FactSource<boolean> = {
      read: () => this.captureRunning(),
      subscribe: (changed) => {
        const stops = [this.capture.subscribe(changed), this.flows.subscribe(changed)];
        return () => stops.forEach((stop) => stop());
      },
    };
    this.state = new WorkspaceState({ ...options.state, listen: listenFacts, captureRunning });

    this.listen.onTransition((previous, next) => this.#listenChanged(previous, next));
    this.demo.onTransition((previous, next) => this.#demoChanged(previous, next));
    this.capture.onTransition((previous, next) => this.#captureChanged(previous, next));
    this.sessions.onTransition((previous, next) => this.#sessionsChanged(previous, next));
    this.flows.onTransition(() => {
      this.#checkDisplayed();
      this.#showCaptureErrorOnce();
    });
  }

  // ---- Life

  /** The view's current options; the view hands them on every render. */
  configure(environment: WorkspaceEnvironment): void {
    this.#env = environment;
  }

  /** Starts the clients and controllers; the returned function ends them. */
  mount(): () => void {
    this.sessions.start();
    const unmountListen = this.listen.mount();
    this.demo.listenChanged(this.listen.getSnapshot());
    this.#listenNotices().update(this.listen.getSnapshot().status, this.demoRunning());
    this.capture.attach();
    let ended = false;
    void this.capture.loadConfiguration();
    const unlisten = listenToEvent(BYOK_SETTINGS_CHANGED, () => {
      if (!ended) void this.capture.loadConfiguration();
    });
    return () => {
      ended = true;
      this.demo.reset();
      this.#notices?.dispose();
      this.#notices = null;
      for (const stop of this.#retries) stop();
      this.#retries.clear();
      this.#regeneration?.abort();
      unmountListen();
      void unlisten.then((stop) => stop()).catch(() => {});
      this.capture.dispose().catch((error: unknown) => console.warn("Cloud operation retained for recovery", error));
      this.sessions.end();
    };
  }

  /** The signed-in account and the current session context: a demo of another ends. */
  follow(owner: string, contextId: string): void {
    this.capture.setOwner(owner || null);
    const previous = this.#followed;
    this.#followed = { owner, contextId };
    if (previous && (previous.owner !== owner || previous.contextId !== contextId)) this.demo.reset();
  }

  // ---- What the views read

  /** What the other features read of Listen. */
  listenFacts(): ListenFacts {
    const state = this.listen.getSnapshot();
    const { status } = state;
    return {
      engaged: listenEngaged(status),
      answering: status.phase === "answering",
      finishing: listenFinishing(state),
      demoRunning: this.demoRunning(),
      budget: status.creditBudget ?? null,
    };
  }

  demoView(listen: ListenState = this.listen.getSnapshot(), demo: ListenDemoState = this.demo.getSnapshot()): DemoView {
    return demoView(demo, listen);
  }

  demoRunning(): boolean {
    return this.demoView().inProgress;
  }

  /** A capture is engaged past its idle phase, or busy. */
  captureRunning(): boolean {
    const state = this.capture.getSnapshot();
    return (this.flows.getSnapshot().captureEngaged && state.phase !== "off") || captureBusy(state);
  }

  /** What the launcher and the updates read of the running flows. */
  flowState(): FlowState {
    const capture = this.capture.getSnapshot();
    const engaged = this.flows.getSnapshot().captureEngaged;
    return {
      listenEngaged: listenEngaged(this.listen.getSnapshot().status),
      demoRunning: this.demoRunning(),
      capturePhase: engaged ? capture.phase : null,
      // A whole-screen capture hides the launcher from its capturing phase, a selection (whose
      // region the user drags over the launcher) from its thinking phase.
      wholeScreenCaptureStarted: engaged && capture.captureMode === "screenInstant" && (capture.phase === "capturing" || capture.phase === "thinking"),
    };
  }

  /** The sessions the signed-in user sees, as stored now. */
  visibleSessions(): StoredSession[] {
    return visibleSessions(this.sessions.getSessions(), this.#env.ownerUserId);
  }

  /** The stored session shown in the note area, if it is still there. */
  displayedSession(): StoredSession | null {
    const id = this.flows.getSnapshot().displayedId;
    return id === null ? null : (visibleSessions(this.sessions.getSnapshot().state.sessions, this.#env.ownerUserId).find((session) => session.id === id) ?? null);
  }

  /** Listen shows its live note in the note area. */
  listenNoteShown(): boolean {
    const listen = this.listen.getSnapshot();
    const view = this.demoView(listen);
    return listenEngaged(listen.status) || listenFinishing(listen) || (view.inProgress && !!view.current);
  }

  /** The launcher of a new session shows in place of a note. */
  launcherShows(): boolean {
    const shownId = this.listenNoteShown() ? "listen" : (this.displayedSession()?.id ?? null);
    return showsLauncher(shownId, this.flowState());
  }

  // ---- Sessions

  /** Shows a session in the note area. */
  display(id: string | null): void {
    this.flows.patch({ displayedId: id });
  }

  selectSession(id: string): void {
    trackEvent("workspace_action", { action: "select_session" });
    this.sessions.mutateSessions({ type: "selectSession", sessionId: id });
    this.display(id);
  }

  #sessionActions(): SessionActionDeps {
    return {
      ...programContextCommands,
      deleteSessions: this.sessions.deleteSessions,
      getSessions: this.sessions.getSessions,
      waitForContextSaves: waitForProjectSaves,
      currentContextId: () => this.#env.sessionContextId,
      setCurrentContextId: (id) => this.#env.setSessionContextId(id),
    };
  }

  async removeSessions(ids: string[]): Promise<void> {
    const order = this.visibleSessions().map((session) => session.id);
    try {
      await deleteSessionsAndContexts(this.#sessionActions(), ids);
    } catch (error) {
      showWorkspaceError(error, { t: this.#env.t });
      throw error;
    }
    this.display(displayedAfterDelete(order, ids, this.flows.getSnapshot().displayedId));
  }

  get creatingSession(): boolean {
    return this.#creatingSession;
  }

  /** "New session": the flows bound to the shown session let go, and a new context starts. */
  newSession(): void {
    if (this.#creatingSession) return;
    this.#creatingSession = true;
    trackEvent("workspace_action", { action: "new_session" });
    this.state.setSelection(null);
    this.#leaveListenForNewSession();
    this.#leaveCaptureForNewSession();
    const oldContext = this.displayedSession()?.contextId || this.#env.sessionContextId;
    this.display(null);
    startNewSessionContext(this.#sessionActions(), oldContext)
      .catch((error) => showWorkspaceError(error, { t: this.#env.t }))
      .finally(() => {
        this.#creatingSession = false;
      });
  }

  #sessionsChanged(previous: SessionsState, next: SessionsState): void {
    if (next.isLoaded && !previous.isLoaded) {
      this.#writeListenAnswer();
      this.#writeRecoveredCaptures();
    }
    this.#checkDisplayed();
  }

  // ---- Listen

  #listenNotices(): ListenNotices {
    this.#notices ??= new ListenNotices({
      t: ((...args: Parameters<TFunction>) => this.#env.t(...args)) as TFunction,
      showError: (error) =>
        showWorkspaceError(error, {
          t: this.#env.t,
          isFreeAccount: this.#env.isFreeAccount,
          openPermissionPrompt: (kind: PermissionKind) => this.#env.gate?.offer(kind),
        }),
    });
    return this.#notices;
  }

  /** A capture or a regeneration is busy: Listen does not start. */
  #listenBlocked(): boolean {
    return captureBusy(this.capture.getSnapshot()) || this.flows.getSnapshot().regenerating !== null;
  }

  toggleListen(): void {
    const env = this.#env;
    if (env.demoExitOpen) return;
    if (this.demoRunning()) return void this.demo.cancel();
    const listen = this.listen.getSnapshot();
    if (listenEngaged(listen.status)) return void this.stopListen();
    if (this.#listenBlocked() || listenFinishing(listen)) return;
    if (env.creditsGate?.()) return;
    const target = this.displayedSession()?.id ?? null;
    if (!env.settings.application.voiceCloudDisclosureAccepted) return this.flows.patch({ disclosure: target });
    void this.#startListen(target);
  }

  confirmDisclosure(): void {
    const { disclosure } = this.flows.getSnapshot();
    const target = disclosure === false ? null : disclosure;
    this.flows.patch({ disclosure: false });
    this.#env.updateSettings((current) => ({ ...current, application: { ...current.application, voiceCloudDisclosureAccepted: true } }));
    void this.#startListen(target);
  }

  cancelDisclosure(): void {
    this.flows.patch({ disclosure: false });
  }

  stopListen(): Promise<void> {
    this.#notices?.hideListenToast();
    return this.listen.stop();
  }

  startDemo(): void {
    void this.demo.start(this.#env.ownerUserId || null, this.#env.sessionContextId);
  }

  async #startListen(targetId: string | null, demoScenarioId: string | null = null): Promise<void> {
    const { gate, creditsGate, sessionContextId } = this.#env;
    if (this.#listenBlocked() || listenFinishing(this.listen.getSnapshot())) return;
    if (demoScenarioId === null) {
      if (creditsGate?.()) return;
      if (gate && !gate.allowed("systemAudio")) {
        gate.check("systemAudio", () => void this.#startListen(targetId));
        return;
      }
    }
    const target = targetId ? (this.visibleSessions().find((session) => session.id === targetId) ?? null) : null;
    const projectId = target?.contextId ?? sessionContextId;
    try {
      await waitForProjectSaves(projectId);
    } catch {
      return;
    }
    this.#showSession(target?.id ?? null);
    const binding = target ? { contextId: target.contextId, noteId: target.id, sessionId: "pending", sectionIndex: demoScenarioId ? lastSectionOfKind(target, "listen_demo") : null } : null;
    this.#run = { binding, projectId, startedAt: this.#now(), endedAt: null, demo: demoScenarioId !== null, wroteSection: false };
    this.flows.patch({ listenBinding: binding, listenRunDemo: demoScenarioId !== null });
    this.#switched = false;
    await this.listen.start(projectId, sessionHistory(target?.text).map((turn) => ({ ...turn })), demoScenarioId);
  }

  /** Listen shows a session itself: that is no switch by the user. */
  #showSession(id: string | null): void {
    this.#shownByListen = id;
    this.display(id);
  }

  /** "New session": Listen stops, and its run is forgotten with its target and binding, so that its
   * end writes nothing and the new session stays shown. */
  #leaveListenForNewSession(): void {
    this.#run = null;
    this.flows.patch({ listenBinding: null, listenRunDemo: false });
    this.#shownByListen = null;
    if (listenEngaged(this.listen.getSnapshot().status)) void this.stopListen();
  }

  #listenChanged(previous: ListenState, next: ListenState): void {
    this.demo.listenChanged(next);
    if (next.status !== previous.status) this.#listenNotices().update(next.status, this.demoRunning());
    this.#writeListenAnswer();
    this.#checkRunEnd();
  }

  #demoChanged(previous: ListenDemoState, next: ListenDemoState): void {
    const listen = this.listen.getSnapshot();
    const running = demoView(next, listen).inProgress;
    if (running === demoView(previous, listen).inProgress) return;
    this.#listenNotices().update(listen.status, running);
    this.#checkRunEnd();
  }

  /** A Listen answer arrived: it is written into the session it belongs to, then acknowledged once
   * the sessions have reached the program. */
  #writeListenAnswer(): void {
    const state = this.listen.getSnapshot();
    const answer = state.answer;
    if (!answer || !this.sessions.getSnapshot().isLoaded || this.#written === state.revision) return;
    this.#written = state.revision;
    const live = !answer.recovered;
    const run = live ? this.#run : null;
    const result = writeAnswer(this.visibleSessions(), run, answer, this.#now());
    if (result.mutation) this.sessions.mutateSessions(result.mutation);
    if (run) {
      this.#run = { ...run, binding: result.binding, wroteSection: run.wroteSection || result.mutation !== null };
      this.flows.patch({ listenBinding: result.binding });
    }
    if (answer.demoScenarioId && result.sessionId) this.#demoSession = result.sessionId;
    if (result.sessionId && (listenEngaged(this.listen.getSnapshot().status) || answer.demoScenarioId)) {
      const displayed = this.displayedSession();
      if (!displayed || displayed.id === result.sessionId) this.#showSession(result.sessionId);
      this.flows.patch({ answerRevision: this.flows.getSnapshot().answerRevision + 1 });
    }
    const id = answer.batch.captureId;
    const stop = retryWithBackoff(
      () => this.sessions.flushSessionsMutations().then(() => this.listen.acknowledgeAnswer(id)),
      (failure) => showWorkspaceError(failure, { t: this.#env.t }),
    );
    this.#retries.add(stop);
  }

  /** A Listen run ended (no longer engaged, nothing finishing, every answer written): its end is
   * written into its session. */
  #checkRunEnd(): void {
    const state = this.listen.getSnapshot();
    if (listenEngaged(state.status)) {
      this.#wasEngaged = true;
      return;
    }
    if (!this.#wasEngaged || listenFinishing(state) || state.answer) return;
    this.#wasEngaged = false;
    const current = this.#run;
    this.#run = null;
    this.flows.patch({ listenBinding: null, listenRunDemo: false });
    if (current) {
      const endedAt = this.#now();
      const { t } = this.#env;
      const result = endRun(this.visibleSessions(), { ...current, endedAt }, endedAt, {
        noQuestions: t("rezadovi.voice.noQuestionsDetected"),
        emptyTitle: t("rezadovi.voice.emptySessionTitle"),
      });
      if (result.mutation) this.sessions.mutateSessions(result.mutation);
      if (result.mutation?.type === "createSession" && !this.#switched) this.#showSession(result.sessionId);
    }
    this.#listenNotices().ended(state.status, this.#switched || !!current?.demo || this.demoRunning());
  }

  /** The shown session changed: when the user (not Listen) showed another one while Listen runs,
   * Listen finishes its answer or stops. */
  #checkDisplayed(): void {
    const id = this.displayedSession()?.id ?? null;
    if (id === this.#lastDisplayed) return;
    this.#lastDisplayed = id;
    if (id === this.#shownByListen) return;
    const state = this.listen.getSnapshot();
    if (!listenEngaged(state.status) || this.demoRunning()) return;
    this.#switched = true;
    modeToast.show("session", { content: { type: "message", message: this.#env.t("rezadovi.voice.stoppedOnSwitch") }, durationMs: SESSION_TOAST_MS });
    if (state.status.phase === "answering") void this.listen.finishCurrentAnswer();
    else void this.stopListen();
  }

  // ---- Capture

  #showCaptureError = (error: unknown): void => {
    showWorkspaceError(error, {
      t: this.#env.t,
      openPermissionPrompt: (kind: "screen" | "systemAudio") => this.#env.gate?.offer(kind),
      isFreeAccount: this.#env.isFreeAccount,
      openUpgrade: () => {},
    });
  };

  #setCaptureEngaged(engaged: boolean): void {
    this.flows.patch({ captureEngaged: engaged });
    this.capture.setEngaged(engaged);
  }

  startSelection(): void {
    void this.#startCapture("selection");
  }

  startScreen(): void {
    void this.#startCapture("screenInstant");
  }

  async #startCapture(mode: CaptureMode): Promise<void> {
    if (captureBusy(this.capture.getSnapshot()) || this.#savingContext) return;
    if (this.#env.creditsGate?.()) return;
    const projectId = this.displayedSession()?.contextId || this.#env.sessionContextId;
    this.#savingContext = true;
    try {
      await waitForProjectSaves(projectId);
    } catch (error) {
      console.warn(CONTEXT_SAVE_FAILED, error);
      this.#showCaptureError(error);
      return;
    } finally {
      this.#savingContext = false;
    }
    const gate = this.#env.gate;
    if (!gate || gate.allowed("screen")) this.#proceed(mode);
    else gate.check("screen", () => this.#proceed(mode));
  }

  /** The permission is there: the target is remembered, and the capture runs now or once the
   * controller is ready. */
  #proceed(mode: CaptureMode): void {
    const displayed = this.displayedSession();
    const projectId = displayed?.contextId || this.#env.sessionContextId;
    this.flows.patch({ captureTarget: { sessionId: displayed?.id ?? null, projectId } });
    this.#pending = { mode, projectId, history: sessionHistory(displayed?.text) };
    const engaged = this.flows.getSnapshot().captureEngaged;
    const { phase } = this.capture.getSnapshot();
    if (engaged && (phase === "ready" || phase === "answered")) this.#runPending();
    else if (engaged && phase === "error") this.capture.retryPreparation();
    else this.#setCaptureEngaged(true);
  }

  #runPending(): void {
    const request = this.#pending;
    if (!request) return;
    this.#pending = null;
    void this.capture.capture(request.projectId, request.mode, request.history, "main");
  }

  cancelCapture(): void {
    this.#pending = null;
    void this.capture.cancelAnalysis();
  }

  /** "New session": the capture controller lets go, and its target is forgotten. */
  #leaveCaptureForNewSession(): void {
    this.#pending = null;
    this.flows.patch({ captureTarget: null });
    void this.capture.cancelAnalysis();
    this.#setCaptureEngaged(false);
  }

  #endCaptureRequest(): void {
    this.#pending = null;
    this.flows.patch({ captureTarget: null });
    this.#setCaptureEngaged(false);
  }

  #captureChanged(previous: CaptureState, next: CaptureState): void {
    const engaged = this.flows.getSnapshot().captureEngaged;
    // A pending request runs as soon as the engaged controller is ready.
    if (engaged && next.phase === "ready" && !next.captureOperationActive && this.#pending) this.#runPending();
    this.#showCaptureErrorOnce();
    // A cancellation, a no-content ending or a failure ends the request.
    if (next.cancellationRevision !== previous.cancellationRevision && next.cancellationRevision !== 0) this.#endCaptureRequest();
    if (next.phase === "error" && this.flows.getSnapshot().captureEngaged) this.#endCaptureRequest();
    if (next.noContentReturnRevision !== previous.noContentReturnRevision && next.noContentReturnRevision !== 0) this.#noContentNotice(next);
    this.#writeCaptureAnswer();
    if (next.recoveredResults !== previous.recoveredResults) this.#writeRecoveredCaptures();
  }

  /** A failure is shown once while it lasts; the missing configuration too. */
  #showCaptureErrorOnce(): void {
    const state = this.capture.getSnapshot();
    const error = this.flows.getSnapshot().captureEngaged && state.phase === "error" ? state.error || NOT_CONFIGURED : null;
    if (!error) {
      this.#errorShown = null;
      return;
    }
    if (this.#errorShown === error) return;
    this.#errorShown = error;
    this.#showCaptureError(error);
  }

  #noContentNotice(state: CaptureState): void {
    const { t } = this.#env;
    if (state.noContentReason === "recapture") {
      modeToast.show("session", {
        content: { type: "message", message: t("notes.recapture") },
        durationMs: SESSION_TOAST_MS,
        action: { label: t("notes.selectArea"), onClick: () => this.#env.guard(() => void this.#startCapture("selection")) },
      });
    } else {
      modeToast.show("session", { content: { type: "message", message: t("notes.noContent") }, durationMs: SESSION_TOAST_MS });
    }
  }

  /** Settles a saved cloud answer once the sessions have reached the program; retried until then. */
  #settleAfterSave(actionId: string): void {
    const stop = retryWithBackoff(async () => {
      await this.sessions.flushSessionsMutations();
      this.capture.acknowledgeCloudResult(actionId);
      this.#retries.delete(stop);
    }, this.#showCaptureError);
    this.#retries.add(stop);
  }

  #writeDecision(decision: SaveDecision): void {
    if (decision.kind !== "mutation") return;
    this.sessions.mutateSessions(decision.mutation);
    this.display(decision.mutation.session.id);
  }

  /** A fresh answer: written into its session, then settled once saved. */
  #writeCaptureAnswer(): void {
    const state = this.capture.getSnapshot();
    const batch = state.batch;
    if (state.phase !== "answered" || !batch || state.revision === this.#handledRevision) return;
    this.#handledRevision = state.revision;
    const remembered = this.flows.getSnapshot().captureTarget;
    const visible = this.visibleSessions();
    const targetId = remembered?.sessionId && visible.some((session) => session.id === remembered.sessionId) ? remembered.sessionId : null;
    const decision = saveFreshAnswer(visible, targetId, remembered?.projectId ?? this.#env.sessionContextId, batch, this.#now());
    this.flows.patch({ captureTarget: null });
    if (decision.kind === "accountChanged") {
      this.#showCaptureError(ACCOUNT_CHANGED);
      this.#setCaptureEngaged(false);
      return;
    }
    this.#writeDecision(decision);
    if (batch.cloudAction) this.#settleAfterSave(batch.cloudAction.id);
    this.#setCaptureEngaged(false);
  }

  /** Recovered answers of earlier captures, once the sessions are known. */
  #writeRecoveredCaptures(): void {
    if (!this.sessions.getSnapshot().isLoaded) return;
    for (const { batch, projectId } of this.capture.getSnapshot().recoveredResults) {
      const actionId = batch.cloudAction?.id;
      if (!actionId || this.#handledRecovered.has(actionId)) continue;
      this.#handledRecovered.add(actionId);
      const remembered = this.flows.getSnapshot().captureTarget;
      this.#writeDecision(saveRecoveredAnswer(this.visibleSessions(), remembered?.sessionId ?? null, projectId, batch, this.#now()));
      this.#settleAfterSave(actionId);
      this.capture.dropRecoveredResult(actionId);
    }
  }

  /** Answers a section of a note (or one answer of it) again. */
  async regenerate(sessionId: string, sectionIndex: number, answerIndex: number | null): Promise<void> {
    if (this.#regeneration || captureBusy(this.capture.getSnapshot())) return;
    if (listenRefusesRegeneration(this.state.getSnapshot().listen, answerIndex === null)) return;
    const stored = this.visibleSessions().find((session) => session.id === sessionId);
    if (!stored) return;
    trackEvent("workspace_action", { action: "regenerate" });
    const abort = new AbortController();
    this.#regeneration = abort;
    this.flows.patch({ regenerating: { sessionId, sectionIndex, answerIndex } });
    try {
      await waitForProjectSaves(stored.contextId);
      const roads = this.capture.getSnapshot();
      if (!roads.apiKeyConfigured) throw NOT_CONFIGURED;
      const run = {
        session: stored,
        index: sectionIndex,
        answerIndex,
        signal: abort.signal,
        reread: () => this.visibleSessions().find((session) => session.id === sessionId) ?? null,
        save: async (next: StoredSession) => {
          this.sessions.mutateSessions({ type: "updateSession", session: next });
          await this.sessions.flushSessionsMutations();
        },
        now: this.#now,
      };
      if (roads.cloudConfigured) {
        const owner = await requireSignedInOwner(abort.signal, "profile");
        await runCloudRegeneration({ ...run, storage: localStorage, owner });
      } else {
        await runOwnKeyRegeneration(run);
      }
    } catch (failure) {
      if (!abort.signal.aborted) this.#showCaptureError(failure);
    } finally {
      if (this.#regeneration === abort) this.#regeneration = null;
      this.flows.patch({ regenerating: null });
    }
  }

  /** Ends a running regeneration (the restart preparation). */
  abortRegeneration(): void {
    this.#regeneration?.abort();
  }
}
