// The capture controller of one workspace: the state of the current capture run, its start and its
// cancellation, as a small store the view reads through useSyncExternalStore.
import { invokeCommand } from "../../shared/ipc";
import type { SessionHistoryTurn } from "../../shared/commands";
import type { CloudOperation, RecordStorage } from "./cloudOperation";
import { runCloudCapture, type CaptureBatch, type CaptureMode } from "./cloudCapture";
import type { PreviewTask } from "./preview";

export type CapturePhase = "off" | "preparing" | "capturing" | "thinking" | "answered" | "ready" | "error";

export interface CaptureState {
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
}

export const initialCaptureState: CaptureState = {
  phase: "ready",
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
};

export class CaptureController {
  #state: CaptureState = initialCaptureState;
  #listeners = new Set<() => void>();
  #generation = 0;
  #operation: CloudOperation | null = null;
  #operations = new Map<string, CloudOperation>();
  readonly #storage: RecordStorage;
  readonly #now: () => number;

  constructor(storage: RecordStorage = localStorage, now: () => number = () => performance.now()) {
    this.#storage = storage;
    this.#now = now;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  getSnapshot = (): CaptureState => this.#state;

  #set(patch: Partial<CaptureState>): void {
    this.#state = { ...this.#state, ...patch };
    for (const listener of this.#listeners) listener();
  }

  /** One capture run on the cloud road for a signed-in `owner`. */
  async capture(owner: string, projectId: string, captureMode: CaptureMode, sessionHistory: SessionHistoryTurn[], captureWindow = "main"): Promise<void> {
    if (this.#state.captureOperationActive) return;
    const generation = ++this.#generation;
    const isCurrent = () => generation === this.#generation;
    this.#operation = null;
    this.#set({ batch: null, captureMode, captureOperationActive: true, error: null, questionPreview: null, previewTasks: [], phase: "capturing" });
    const outcome = await runCloudCapture(
      { storage: this.#storage, owner, projectId, sessionHistory, captureMode, captureWindow },
      {
        isCurrent,
        now: this.#now,
        onCaptured: (content) =>
          this.#set({ captureMs: content.captureMs, phase: "thinking", recognizedText: content.recognizedText, textBlockCount: content.textBlockCount }),
        onOperation: (operation) => {
          this.#operation = operation;
        },
        onWaiting: (waiting) => this.#set({ waitingForSlot: waiting }),
        onPreview: (previewTasks, questionPreview) => this.#set({ previewTasks, questionPreview }),
      },
    );
    if (!isCurrent() || outcome === null) return;
    const state = this.#state;
    if (outcome.kind === "answered") {
      if (outcome.batch.cloudAction) this.#operations.set(outcome.batch.cloudAction.id, outcome.operation);
      this.#set({ phase: "answered", batch: outcome.batch, revision: state.revision + 1 });
    } else if (outcome.kind === "empty") {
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
      this.#set({ phase: "ready", cancellationRevision: state.cancellationRevision + 1 });
    } else {
      this.#set({ phase: "error", error: outcome.error });
    }
    this.#operation = null;
    this.#set({ captureOperationActive: false, waitingForSlot: false });
  }

  /** Escape: a running cloud action is asked to stop (its record stays until it reports its final
   * status); anything else ends the run at once. */
  async cancelAnalysis(): Promise<void> {
    if (!this.#state.captureOperationActive) return;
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
    const state = this.#state;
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

  /** Settles the cloud operation of a result that has been saved. */
  acknowledgeCloudResult(actionId: string): void {
    const operation = this.#operations.get(actionId);
    if (!operation) return;
    operation.acknowledge({ id: actionId, status: "completed" });
    this.#operations.delete(actionId);
  }
}
