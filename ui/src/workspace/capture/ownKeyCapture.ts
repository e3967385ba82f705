// One capture answer with the user's own provider key (a debug build's road, taken when the status
// reports no cloud road but a ready own key), without React: the screen is captured and recognized
// while the project's own-key session is prepared, then the program answers the capture through
// the provider, its streamed text feeding the same preview as a cloud answer's.
import { Channel, invokeCommand } from "../../shared/ipc";
import type { CaptureBatch, CaptureProgress } from "../../shared/commands";
import type { CaptureOutcome, CaptureRequest, CaptureRunHooks } from "./cloudCapture";
import { PreviewFeed, questionPreview } from "./preview";

export type { CaptureProgress } from "../../shared/commands";

export type OwnKeyCaptureRequest = Omit<CaptureRequest, "storage" | "owner">;

/** How an own-key run ends: as a cloud run does, without a cloud operation to settle. */
export type OwnKeyOutcome = Exclude<CaptureOutcome, { kind: "answered" }> | { kind: "answered"; batch: CaptureBatch };

const CANCELLED_FAILURES: ReadonlySet<string> = new Set(["Screen capture was cancelled"]);

class Outdated {}

function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure && typeof failure === "object" && typeof (failure as { code?: unknown }).code === "string") return (failure as { code: string }).code;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

/** Runs one capture on the own-key road. */
export async function runOwnKeyCapture(request: OwnKeyCaptureRequest, hooks: CaptureRunHooks): Promise<OwnKeyOutcome | null> {
  const check = () => {
    if (!hooks.isCurrent()) throw new Outdated();
  };
  let feed: PreviewFeed | null = null;
  // Prepared while the user selects and the text is recognized; its failure is the run's once the
  // capture is done.
  const preparation = invokeCommand("autopilot_prepare", { projectId: request.projectId }).then(
    () => null,
    (failure: unknown) => ({ failure }),
  );
  try {
    const content = await invokeCommand("autopilot_capture_content", {
      captureMode: request.captureMode,
      captureWindow: request.captureWindow,
    });
    check();
    hooks.onCaptured(content);
    const prepared = await preparation;
    check();
    if (prepared) throw prepared.failure;

    feed = new PreviewFeed((tasks) => {
      if (hooks.isCurrent()) hooks.onPreview(tasks, questionPreview(tasks));
    });
    const activeFeed = feed;
    hooks.onRequestStarted?.();
    let firstText = true;
    const progress = new Channel<CaptureProgress>((message) => {
      if (!hooks.isCurrent()) return;
      if (firstText && message.text !== "") {
        firstText = false;
        hooks.onFirstText?.();
      }
      activeFeed.push(message.text, message.reset);
    });
    let batch = await invokeCommand("autopilot_answer_capture", {
      captureId: content.captureId,
      projectId: request.projectId,
      sessionHistory: request.sessionHistory,
      onProgress: progress,
    });
    check();
    hooks.onRequestEnded?.(null);
    batch = { ...batch, captureKind: request.captureMode === "selection" ? "select" : "screen" };
    if (batch.status !== "ok") return { kind: "empty", reason: batch.status === "needs_recapture" ? "recapture" : "no_task" };
    return { kind: "answered", batch };
  } catch (failure) {
    if (failure instanceof Outdated || !hooks.isCurrent()) return null;
    const error = failureText(failure);
    return CANCELLED_FAILURES.has(error) ? { kind: "cancelled" } : { kind: "failed", error };
  } finally {
    feed?.stop();
  }
}
