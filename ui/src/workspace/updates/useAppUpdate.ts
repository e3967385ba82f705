// The update flow of one view: checks on its schedule (12 s after mount, then every 4 hours, and
// whenever the network comes back), follows the automatic-download setting, and talks with the
// Settings window's update row through window events.
import { useEffect, useReducer, useRef, useState } from "react";

import { APP_UPDATE_ACTION_REQUESTED, APP_UPDATE_CHECK_REQUESTED, APP_UPDATE_STATUS_CHANGED, APP_UPDATE_STATUS_REQUESTED } from "../../controls/updateEvents";
import { trackEvent } from "../../shared/analytics";
import { Channel, emit, invokeCommand, listen } from "../../shared/ipc";
import { CHECK_INTERVAL_MS, FIRST_CHECK_DELAY_MS, UpdateFlow, type DownloadEvent, type UpdateFlowDeps } from "./updateFlow";

export interface AppUpdateOptions {
  automaticallyDownload: boolean;
  prepareForRestart: () => Promise<void>;
  confirmRestart: () => Promise<boolean>;
}

export interface UpdateScheduler {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const pageScheduler: UpdateScheduler = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as number),
};

type ProgramDeps = Pick<UpdateFlowDeps, "checkForUpdate" | "downloadUpdate" | "restartToUpdate" | "publish" | "track" | "logError">;

const programUpdates: ProgramDeps = {
  checkForUpdate: () => invokeCommand("check_for_update"),
  downloadUpdate: (onEvent) => invokeCommand("download_update", { onEvent: new Channel<DownloadEvent>(onEvent) }),
  restartToUpdate: () => invokeCommand("restart_to_update").then(() => undefined),
  publish: (state) => void emit(APP_UPDATE_STATUS_CHANGED, state).catch((error: unknown) => console.error("Could not publish the Kestro update status", error)),
  track: (event, properties) => trackEvent(event, properties),
  logError: (message, error) => console.error(message, error),
};

export function useAppUpdate(options: AppUpdateOptions, scheduler: UpdateScheduler = pageScheduler) {
  const latest = useRef(options);
  latest.current = options;
  const [flow] = useState(
    () =>
      new UpdateFlow({
        ...programUpdates,
        autoDownload: () => latest.current.automaticallyDownload,
        confirmRestart: () => latest.current.confirmRestart(),
        prepareForRestart: () => latest.current.prepareForRestart(),
      }),
  );
  const [, rerender] = useReducer((count: number) => count + 1, 0);
  useEffect(() => {
    const unsubscribe = flow.subscribe(rerender);
    return () => void unsubscribe();
  }, [flow]);

  useEffect(() => {
    let ended = false;
    let timer: unknown = null;
    const arm = (ms: number) => {
      timer = scheduler.setTimeout(() => {
        if (ended) return;
        void flow.check(false);
        arm(CHECK_INTERVAL_MS);
      }, ms);
    };
    arm(FIRST_CHECK_DELAY_MS);
    const online = () => void flow.check(false);
    window.addEventListener("online", online);
    const stops: Promise<() => Promise<void>>[] = [
      listen(APP_UPDATE_CHECK_REQUESTED, () => void flow.check(true)),
      listen(APP_UPDATE_ACTION_REQUESTED, () => void flow.runUpdateAction()),
      listen(APP_UPDATE_STATUS_REQUESTED, () => flow.republish()),
    ];
    return () => {
      ended = true;
      scheduler.clearTimeout(timer);
      window.removeEventListener("online", online);
      for (const stop of stops) void stop.then((unlisten) => unlisten()).catch(() => {});
    };
  }, [flow, scheduler]);

  useEffect(() => {
    if (options.automaticallyDownload) flow.downloadIfAvailable();
  }, [flow, options.automaticallyDownload]);

  return {
    check: flow.check,
    runUpdateAction: flow.runUpdateAction,
    state: flow.state,
    status: flow.status,
    userStartedDownload: flow.userStartedDownload,
  };
}
