// The workspace's capture controller as a hook: one controller per workspace, its state read through
// useSyncExternalStore, and a run still going cancelled when the workspace goes away.
import { useEffect, useState, useSyncExternalStore } from "react";
import { CaptureController, type CaptureState } from "./captureController";

export function useCaptureAnswers(controller?: CaptureController): { state: CaptureState; controller: CaptureController } {
  const [own] = useState(() => controller ?? new CaptureController());
  const state = useSyncExternalStore(own.subscribe, own.getSnapshot);
  useEffect(
    () => () => {
      own.cancelAnalysis().catch((error: unknown) => console.warn("Cloud operation retained for recovery", error));
    },
    [own],
  );
  return { state, controller: own };
}
