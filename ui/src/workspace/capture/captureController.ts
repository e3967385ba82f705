// The capture controller of one workspace: the state of the current capture run, its start and its
// cancellation, as a small store the view reads through useSyncExternalStore.
import { ExternalStore } from "../../shared/externalStore";
import { invokeCommand } from "../../shared/ipc";
import type { CaptureWindow, SessionHistoryTurn } from "../../shared/commands";
import { trackEvent } from "../../shared/analytics";
import { errorCategory } from "../../shared/failures";
import { reportCaptureFailure } from "../../shared/diagnostics";
import { requireSignedInOwner } from "../account/signInDialog";
import { CloudOperation, type RecordStorage } from "./cloudOperation";
import { recoverCloudResults, runCloudCapture, type CaptureBatch, type CaptureMode, type CaptureRunHooks } from "./cloudCapture";
import { runOwnKeyCapture } from "./ownKeyCapture";
import type { PreviewTask } from "./preview";

export const NOT_CONFIGURED = "AI Assistant API is not configured for this build";
export const BYOK_SETTINGS_CHANGED = "byok-settings-changed";

/** A finished result of an earlier capture, recovered for the project it was asked for. */
export interface RecoveredResult {
  batch: CaptureBatch;
  projectId: string;
}

export type CapturePhase = "off" | "preparing" | "capturing" | "thinking" | "answered" | "ready" | "error";

export interface CaptureState {
  cloudConfigured: boolean;
  apiKeyConfigured: boolean;
  configurationLoaded: boolean;
  supportedOutputLanguages: string[] | null;
  phase: CapturePhase;
  captureMode: CaptureMode | null;
  captureOperationActive: boolean;
  waitingForSlot: boolean;
  captureMs: number | null;
  recognizedText: string | null;
  textBlockCount: number | null;
  questionPreview: string | null;
  previewTasks: PreviewTask[];
  batch: CaptureBatch | null;
  revision: number;
  error: string | null;
  cancellationRevision: number;
  noContentReturnRevision: number;
  noContentReason: "no_task" | "recapture";
  recoveredResults: RecoveredResult[];
}

export const initialCaptureState: CaptureState = {
  cloudConfigured: false,
  apiKeyConfigured: false,
  configurationLoaded: false,
  supportedOutputLanguages: null,
  phase: "off",
  captureMode: null,
  captureOperationActive: false,
  waitingForSlot: false,
  captureMs: null,
  recognizedText: null,
  textBlockCount: null,
  questionPreview: null,
  previewTasks: [],
  batch: null,
  revision: 0,
  error: null,
  cancellationRevision: 0,
  noContentReturnRevision: 0,
  noContentReason: "no_task",
  recoveredResults: [],
};

/** Waits for the signed-in owner; the signal ends the wait with "LOGIN_CANCELLED". */
export type SignedInOwner = (signal: AbortSignal) => Promise<string>;

const sessionOwner: SignedInOwner = (signal) => requireSignedInOwner(signal, "session");

function nextFrame(): Promise<void> {
  if (typeof requestAnimationFrame !== "function") return Promise.resolve();
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure && typeof failure === "object" && typeof (failure as { code?: unknown }).code === "string") return (failure as { code: string }).code;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

const CANCELLED = new Set(["Screen capture was cancelled", "LOGIN_CANCELLED", "ACTION_CANCELLED"]);

/** Which road a run takes: the account's cloud actions, or the own provider key. */
type Backend = "cloud" | "byok";

/** What one run measured, for its analytics; times are readings of the controller's clock. */
interface RunTimings {
  stage: "capture" | "preparation" | "request" | "result";
  captured: number | null;
  postCaptureMs: number;
  ocrMs: number;
  requestStarted: number | null;
  firstText: number | null;
  actionId: string | null;
}

type RunOutcome =
  | { kind: "answered"; batch: CaptureBatch }
  | { kind: "empty"; reason: "no_task" | "recapture" }
  | { kind: "cancelled" }
  | { kind: "failed"; error: string };

export class CaptureController extends ExternalStore<CaptureState> {
  #generation = 0;
  #operation: CloudOperation | null = null;
  #operations = new Map<string, CloudOperation>();
  #engaged = false;
  #mounted = true;
  #owner: string | null = null;
  #signIn: AbortController | null = null;
  /** Operation ids being recovered or recovered already, so that none is recovered twice. */
  #recovering = new Set<string>();
  readonly #storage: RecordStorage;
  readonly #now: () => number;
  readonly #signedInOwner: SignedInOwner;

  constructor(storage: RecordStorage = localStorage, now: () => number = () => performance.now(), signedInOwner: SignedInOwner = sessionOwner) {
    super(initialCaptureState);
    this.#storage = storage;
    this.#now = now;
    this.#signedInOwner = signedInOwner;
  }

  #set(patch: Partial<CaptureState>): void {
    this.publish({ ...this.state, ...patch });
  }

  /** Reads which answer paths the account has (at mount and whenever the own-key settings change). */
  async loadConfiguration(): Promise<void> {
    try {
      const status = await invokeCommand("autopilot_status");
      const cloudConfigured = status?.cloudConfigured === true;
      this.#set({
        cloudConfigured,
        apiKeyConfigured: cloudConfigured || status?.apiKeyConfigured === true,
        supportedOutputLanguages: status?.supportedOutputLanguages ?? null,
        configurationLoaded: true,
      });
    } catch (error) {
      console.warn("Could not read the capture configuration", error);
      this.#set({ configurationLoaded: true });
    }
    this.#settlePhase();
  }

  get engaged(): boolean {
    return this.#engaged;
  }

  /** The workspace engages the controller for one request and disengages it once that is done. */
  setEngaged(engaged: boolean): void {
    if (engaged === this.#engaged) return;
    this.#engaged = engaged;
    if (engaged) {
      this.#settlePhase();
      return;
    }
    if (this.state.captureOperationActive) void this.cancelAnalysis();
    this.#set({ phase: "off" });
  }

  #settlePhase(): void {
    const state = this.state;
    if (!this.#engaged || !state.configurationLoaded || state.captureOperationActive) return;
    if (state.apiKeyConfigured) {
      if (state.phase === "off" || state.phase === "preparing") this.#set({ phase: "ready" });
    } else {
      this.#set({ phase: "error", error: NOT_CONFIGURED });
    }
  }

  /** The signed-in user: recovered results of another owner are dropped. */
  setOwner(owner: string | null): void {
    if (owner === this.#owner) return;
    this.#owner = owner;
    const kept = this.state.recoveredResults.filter((result) => result.batch.cloudAction?.owner === owner);
    if (kept.length !== this.state.recoveredResults.length) this.#set({ recoveredResults: kept });
  }

  /** Forgets a recovered result once the workspace has saved it. */
  dropRecoveredResult(actionId: string): void {
    const kept = this.state.recoveredResults.filter((result) => result.batch.cloudAction?.id !== actionId);
    if (kept.length !== this.state.recoveredResults.length) this.#set({ recoveredResults: kept });
  }

  /** One capture run: on the cloud road once a signed-in owner is known, else with the own key
   * the status reports (a debug build's road). */
  async capture(projectId: string, captureMode: CaptureMode, sessionHistory: SessionHistoryTurn[], captureWindow: CaptureWindow = "main"): Promise<void> {
    const refused = this.state;
    if (!this.#engaged || !refused.apiKeyConfigured || refused.captureOperationActive) return;
    const cloud = refused.cloudConfigured;
    const backend: Backend = cloud ? "cloud" : "byok";
    const mode = captureMode === "selection" ? "select" : "screen";
    const started = this.#now();
    trackEvent("mode_operation", { mode, phase: "started" });
    const generation = ++this.#generation;
    const isCurrent = () => generation === this.#generation;
    this.#operation = null;
    this.#set({
      batch: null,
      captureMode,
      captureOperationActive: true,
      error: null,
      questionPreview: null,
      previewTasks: [],
      phase: cloud ? "preparing" : "capturing",
    });

    let owner: string | null = null;
    if (cloud) {
      const signIn = new AbortController();
      this.#signIn = signIn;
      try {
        owner = await this.#signedInOwner(signIn.signal);
      } catch (failure) {
        if (this.#signIn === signIn) this.#signIn = null;
        if (!isCurrent()) return;
        const error = failureText(failure);
        this.#finish(CANCELLED.has(error) ? { kind: "cancelled" } : { kind: "failed", error }, mode, backend, started);
        return;
      }
      if (this.#signIn === signIn) this.#signIn = null;
      if (!isCurrent()) return;
      void this.#recover(owner, projectId);
    }
    const timings: RunTimings = { stage: "capture", captured: null, postCaptureMs: 0, ocrMs: 0, requestStarted: null, firstText: null, actionId: null };

    this.#set({ phase: "capturing" });
    await nextFrame();
    if (!isCurrent()) return;
    const hooks: CaptureRunHooks = {
      isCurrent,
      now: this.#now,
      onCaptured: (content) => {
        Object.assign(timings, { stage: "preparation", captured: this.#now(), postCaptureMs: content.postCaptureMs ?? 0, ocrMs: content.ocrMs ?? 0 });
        this.#set({ captureMs: content.captureMs, phase: "thinking", recognizedText: content.recognizedText, textBlockCount: content.textBlockCount });
      },
      onRequestStarted: () => Object.assign(timings, { stage: "request", requestStarted: this.#now() }),
      onFirstText: () => Object.assign(timings, { firstText: this.#now() }),
      onRequestEnded: (actionId) => Object.assign(timings, { stage: "result", actionId }),
      onOperation: (operation) => {
        this.#operation = operation;
      },
      onWaiting: (waiting) => this.#set({ waitingForSlot: waiting }),
      onPreview: (previewTasks, questionPreview) => this.#set({ previewTasks, questionPreview }),
    };
    if (owner === null) {
      const outcome = await runOwnKeyCapture({ projectId, sessionHistory, captureMode, captureWindow }, hooks);
      if (isCurrent() && outcome !== null) this.#finish(outcome, mode, backend, started, timings);
      return;
    }
    const outcome = await runCloudCapture({ storage: this.#storage, owner, projectId, sessionHistory, captureMode, captureWindow }, hooks);
    if (!isCurrent() || outcome === null) return;
    if (outcome.kind === "answered" && outcome.batch.cloudAction) this.#operations.set(outcome.batch.cloudAction.id, outcome.operation);
    this.#finish(outcome, mode, backend, started, timings);
  }

  /** The analytics of a run whose capture completed, and the report of a failure nobody expects. */
  #recordAnalysis(outcome: RunOutcome, mode: "select" | "screen", backend: Backend, timings: RunTimings | null): void {
    const phase = { answered: "succeeded", empty: "empty", cancelled: "cancelled", failed: "failed" }[outcome.kind];
    const category = outcome.kind === "failed" ? errorCategory(outcome.error) : null;
    if (outcome.kind === "failed" && category === "other") {
      reportCaptureFailure(outcome.error, outcome.error, { stage: timings?.stage ?? "capture", mode, backend, actionId: timings?.actionId ?? null });
    }
    if (!timings || timings.captured === null) return;
    const end = this.#now();
    const moment = timings.captured - timings.postCaptureMs;
    const properties: Record<string, string | number> = {
      mode,
      backend,
      phase,
      post_capture_ms: Math.round(end - moment),
      capture_processing_ms: timings.postCaptureMs,
      ocr_ms: timings.ocrMs,
    };
    if (timings.requestStarted !== null) {
      properties.preparation_ms = Math.round(timings.requestStarted - timings.captured);
      properties.request_ms = Math.round(end - timings.requestStarted);
    }
    if (timings.firstText !== null && timings.requestStarted !== null) {
      properties.first_text_ms = Math.round(timings.firstText - moment);
      properties.request_first_text_ms = Math.round(timings.firstText - timings.requestStarted);
    }
    if (timings.actionId) properties.action_id = timings.actionId;
    if (category) properties.category = category;
    trackEvent("capture_analysis", properties);
  }

  #finish(outcome: RunOutcome, mode: "select" | "screen", backend: Backend, started: number, timings: RunTimings | null = null): void {
    this.#recordAnalysis(outcome, mode, backend, timings);
    const state = this.state;
    const duration_ms = Math.round(this.#now() - started);
    if (outcome.kind === "answered") {
      trackEvent("mode_operation", { mode, phase: "succeeded", duration_ms });
      this.#set({ phase: "answered", batch: outcome.batch, revision: state.revision + 1 });
    } else if (outcome.kind === "empty") {
      trackEvent("mode_operation", { mode, phase: "empty", duration_ms });
      this.#set({
        phase: "ready",
        batch: null,
        captureMode: null,
        error: null,
        questionPreview: null,
        previewTasks: [],
        recognizedText: null,
        cancellationRevision: state.cancellationRevision + 1,
        noContentReturnRevision: state.noContentReturnRevision + 1,
        noContentReason: outcome.reason,
      });
    } else if (outcome.kind === "cancelled") {
      trackEvent("mode_operation", { mode, phase: "cancelled", duration_ms });
      this.#set({ phase: "ready", cancellationRevision: state.cancellationRevision + 1 });
    } else {
      trackEvent("mode_operation", { mode, phase: "failed", duration_ms, category: errorCategory(outcome.error) });
      this.#set({ phase: "error", error: outcome.error });
    }
    this.#operation = null;
    this.#set({ captureOperationActive: false, waitingForSlot: false });
  }

  async #recover(owner: string, projectId: string): Promise<void> {
    const batches = await recoverCloudResults(this.#storage, owner, projectId, this.#recovering);
    if (!this.#mounted || this.#owner !== owner || batches.length === 0) return;
    this.#set({ recoveredResults: [...this.state.recoveredResults, ...batches.map((batch) => ({ batch, projectId }))] });
  }

  /** Escape: a running cloud action is asked to stop (its record stays until it reports its final
   * status); anything else ends the run at once. */
  async cancelAnalysis(): Promise<void> {
    if (!this.state.captureOperationActive) return;
    const mode = this.state.captureMode === "selection" ? "select" : "screen";
    trackEvent("mode_operation", { mode, phase: "stop_requested" });
    this.#signIn?.abort();
    this.#signIn = null;
    const operation = this.#operation;
    if (operation) {
      try {
        await operation.cancel();
      } catch (error) {
        console.warn("Cloud cancellation is not confirmed; retain the operation for recovery", error);
      }
      return;
    }
    this.#generation += 1;
    const state = this.state;
    this.#set({
      phase: state.batch ? "answered" : "ready",
      captureOperationActive: false,
      waitingForSlot: false,
      cancellationRevision: state.cancellationRevision + 1,
    });
    try {
      await invokeCommand("autopilot_cancel_analysis");
    } catch (error) {
      console.warn("Could not cancel analysis", error);
    }
  }

  retryPreparation(): void {
    this.#set({ phase: "ready", error: null });
  }

  /** Settles the cloud operation of a result that has been saved: the operation of a fresh run, or
   * the record of the signed-in owner's recovered action. */
  acknowledgeCloudResult(actionId: string): void {
    let operation = this.#operations.get(actionId);
    if (!operation && this.#owner) {
      for (const operationId of CloudOperation.pendingIds(this.#storage, this.#owner)) {
        const candidate = new CloudOperation(this.#storage, this.#owner, operationId);
        if (candidate.pending()?.actionId === actionId) operation = candidate;
      }
    }
    if (!operation) return;
    operation.acknowledge({ id: actionId, status: "completed" });
    this.#operations.delete(actionId);
  }

  /** The workspace (again) shows the controller's results. */
  attach(): void {
    this.#mounted = true;
  }

  /** The workspace went away: a run still going is cancelled (its cloud record stays). */
  async dispose(): Promise<void> {
    this.#mounted = false;
    await this.cancelAnalysis();
  }
}
