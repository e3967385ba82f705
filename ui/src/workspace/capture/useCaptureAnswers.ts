// The workspace's capture controller as a hook: one controller per workspace, its state read through
// useSyncExternalStore, its configuration read at mount and whenever the own-key settings change,
// engaged while the workspace has a request for it, and a run still going cancelled when the
// workspace goes away.
import { useEffect, useState, useSyncExternalStore } from "react";
import { listen } from "../../shared/ipc";
import { BYOK_SETTINGS_CHANGED, CaptureController, type CaptureState } from "./captureController";

export function useCaptureAnswers(engaged: boolean, ownerUserId: string, controller?: CaptureController): { state: CaptureState; controller: CaptureController } {
  const [own] = useState(() => controller ?? new CaptureController());
  const state = useSyncExternalStore(own.subscribe, own.getSnapshot);

  useEffect(() => {
    own.setOwner(ownerUserId || null);
  }, [own, ownerUserId]);

  useEffect(() => {
    let ended = false;
    void own.loadConfiguration();
    const unlisten = listen(BYOK_SETTINGS_CHANGED, () => {
      if (!ended) void own.loadConfiguration();
    });
    return () => {
      ended = true;
      void unlisten.then((stop) => stop()).catch(() => {});
    };
  }, [own]);

  useEffect(() => {
    own.setEngaged(engaged);
  }, [own, engaged]);

  useEffect(() => {
    own.attach();
    return () => {
      own.dispose().catch((error: unknown) => console.warn("Cloud operation retained for recovery", error));
    };
  }, [own]);
  return { state, controller: own };
}
