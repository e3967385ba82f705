// One capture answer on the cloud road, without React: capture and recognize the screen, prepare the
// cloud input, run the cloud operation with its streamed preview, and read the reply into an answer
// batch. Also the recovery of finished results of earlier captures that were never saved.
import { invokeCommand } from "../../shared/ipc";
import type { CaptureBatch, CapturedContent, CaptureWindow, SessionHistoryTurn } from "../../shared/commands";
import { CloudOperation, captureIdOfOperation, captureOperationId, type ActionSnapshot, type RecordStorage } from "./cloudOperation";
import { PreviewFeed, questionPreview, type PreviewTask } from "./preview";

export type { CaptureBatch, CapturedContent } from "../../shared/commands";

export type CaptureMode = "selection" | "screenInstant";

export type CaptureOutcome =
  | { kind: "answered"; batch: CaptureBatch; operation: CloudOperation }
  | { kind: "empty"; reason: "no_task" | "recapture" }
  | { kind: "cancelled" }
  | { kind: "failed"; error: string };

export const NO_CONTENT_TEXT = "No suitable content for analysis was found";
export const RECAPTURE_TEXT = "Part of the question is cut off or unreadable. Show all of it and capture again, or select its area.";

const CANCELLED_FAILURES: ReadonlySet<string> = new Set(["Screen capture was cancelled", "LOGIN_CANCELLED", "ACTION_CANCELLED"]);

export interface CaptureRunHooks {
  /** False once the run is outdated (cancelled, restarted, unmounted): it then ends silently. */
  isCurrent(): boolean;
  onCaptured(content: CapturedContent): void;
  onOperation(operation: CloudOperation): void;
  onWaiting(waiting: boolean): void;
  onPreview(tasks: PreviewTask[], questions: string | null): void;
  now(): number;
  /** The request went out, its first streamed text arrived, its reply came back (for the timings). */
  onRequestStarted?(): void;
  onFirstText?(): void;
  onRequestEnded?(actionId: string | null): void;
}

export interface CaptureRequest {
  storage: RecordStorage;
  owner: string;
  projectId: string;
  sessionHistory: SessionHistoryTurn[];
  captureMode: CaptureMode;
  captureWindow: CaptureWindow;
}

class Outdated {}

function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure && typeof failure === "object" && typeof (failure as { code?: unknown }).code === "string") return (failure as { code: string }).code;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

function settle(operation: CloudOperation, snapshot: ActionSnapshot): void {
  try {
    operation.acknowledge(snapshot);
  } catch (error) {
    console.warn("Could not settle the cloud operation", error);
  }
}

/** Runs one capture on the cloud road after the sign-in check. */
export async function runCloudCapture(request: CaptureRequest, hooks: CaptureRunHooks): Promise<CaptureOutcome | null> {
  const check = () => {
    if (!hooks.isCurrent()) throw new Outdated();
  };
  let feed: PreviewFeed | null = null;
  try {
    const content = await invokeCommand("autopilot_capture_content", {
      captureMode: request.captureMode,
      captureWindow: request.captureWindow,
    });
    check();
    hooks.onCaptured(content);
    if (!content.recognizedText || content.recognizedText.trim() === "") return { kind: "empty", reason: "no_task" };

    const text = await invokeCommand("autopilot_cloud_input", {
      captureId: content.captureId,
      projectId: request.projectId,
      sessionHistory: request.sessionHistory,
    });
    check();
    const operation = new CloudOperation(request.storage, request.owner, captureOperationId(request.projectId, content.captureId));
    hooks.onOperation(operation);
    feed = new PreviewFeed((tasks) => {
      if (hooks.isCurrent()) hooks.onPreview(tasks, questionPreview(tasks));
    });
    const activeFeed = feed;
    const requestStarted = hooks.now();
    hooks.onRequestStarted?.();
    let firstText = true;
    const snapshot = await operation.start({ kind: "screen", session_id: null, text }, (message) => {
      if (!hooks.isCurrent()) return;
      if (message.type === "waiting") {
        hooks.onWaiting(message.waiting);
        return;
      }
      if (firstText) hooks.onFirstText?.();
      firstText = false;
      activeFeed.push(message.text, message.reset);
    });
    check();
    hooks.onRequestEnded?.(snapshot.id);
    if (snapshot.status !== "completed" || snapshot.result === null || snapshot.result === undefined) {
      if (snapshot.status !== "running") settle(operation, snapshot);
      throw snapshot.error_code || (snapshot.status === "running" ? "CLOUD_ACTION_PENDING" : "ACTION_CANCELLED");
    }
    if (!snapshot.source) {
      settle(operation, snapshot);
      throw "ACTION_SOURCE_UNAVAILABLE";
    }
    let batch: CaptureBatch;
    try {
      batch = await invokeCommand("autopilot_cloud_result", {
        captureId: content.captureId,
        generationMs: Math.round(hooks.now() - requestStarted),
        result: snapshot.result,
        source: snapshot.source,
      });
    } catch (failure) {
      settle(operation, snapshot);
      throw failure;
    }
    check();
    batch = {
      ...batch,
      captureKind: request.captureMode === "selection" ? "select" : "screen",
      cloudAction: { id: snapshot.id, owner: request.owner },
    };
    if (batch.status !== "ok") {
      settle(operation, snapshot);
      return batch.status === "needs_recapture" ? { kind: "empty", reason: "recapture" } : { kind: "empty", reason: "no_task" };
    }
    return { kind: "answered", batch, operation };
  } catch (failure) {
    if (failure instanceof Outdated || !hooks.isCurrent()) return null;
    const error = failureText(failure);
    return CANCELLED_FAILURES.has(error) ? { kind: "cancelled" } : { kind: "failed", error };
  } finally {
    feed?.stop();
  }
}

/** Recovers the finished results of this owner's earlier captures of `projectId`; `skip` holds the
 * operation ids in use or already being recovered. */
export async function recoverCloudResults(
  storage: RecordStorage,
  owner: string,
  projectId: string,
  skip: Set<string>,
): Promise<CaptureBatch[]> {
  const recovered: CaptureBatch[] = [];
  for (const operationId of CloudOperation.pendingIds(storage, owner)) {
    const captureId = captureIdOfOperation(operationId, projectId);
    if (captureId === null || skip.has(operationId)) continue;
    skip.add(operationId);
    const operation = new CloudOperation(storage, owner, operationId);
    try {
      const snapshot = await operation.recover();
      if (snapshot.status === "running") continue;
      if (snapshot.status !== "completed" || !snapshot.result || !snapshot.source) {
        operation.acknowledge(snapshot);
        continue;
      }
      let batch: CaptureBatch;
      try {
        batch = await invokeCommand("autopilot_cloud_result", {
          captureId,
          generationMs: null,
          result: snapshot.result,
          source: snapshot.source,
        });
      } catch {
        operation.acknowledge(snapshot);
        console.warn("Settled an earlier cloud result this client cannot convert");
        continue;
      }
      if (batch.status !== "ok") {
        operation.acknowledge(snapshot);
        continue;
      }
      recovered.push({ ...batch, cloudAction: { id: snapshot.id, owner } });
    } catch (error) {
      console.warn("Earlier cloud result remains pending", error);
    }
  }
  return recovered;
}
