// The workspace's part of the update flow: the toolbar's update button, the toast of a failed
// update action, and the question before a restart would stop Listen or an answer in progress.
import { Loader2, RefreshCw } from "lucide-react";
import { useCallback, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { ConfirmDialog } from "../../controls/ConfirmDialog";
import { downloadPageLabelKey, openDownloadPage } from "../../controls/downloadPage";
import { modeToast, type ModeToastController } from "../../controls/modeToast";
import { Tooltip } from "../../controls/Tooltip";
import { invokeCommand } from "../../shared/ipc";
import type { FlowState } from "../sessions";
import { useAppUpdate, type UpdateScheduler } from "./useAppUpdate";
import type { FailureSource, RestartBlocker, UpdateState } from "./updateFlow";

/** What a restart into an update stops or waits for; each piece is there once its feature is. */
export interface RestartPreparation {
  regenerating?: boolean;
  stopListen?: () => Promise<void>;
  cancelAnalysis?: () => Promise<void>;
  flushSessions?: () => Promise<void>;
  flushContexts?: () => Promise<void>;
  flushSettings?: () => Promise<void>;
}

export function restartBlocker(flows: FlowState, regenerating: boolean): RestartBlocker {
  if (flows.listenEngaged || flows.demoRunning) return "listen";
  if (flows.capturePhase !== null || regenerating) return "analysis";
  return null;
}

/** Whether the toolbar shows its update button for `state`. */
export function showsUpdateButton(state: UpdateState | null, autoDownload: boolean, userStartedDownload: boolean): boolean {
  if (!state || state.status === "hidden") return false;
  if (state.status === "error" && state.version === null) return false;
  if (autoDownload && !userStartedDownload && (state.status === "available" || state.status === "downloading")) return false;
  return true;
}

const FAILURE_KEYS: Record<FailureSource, string> = {
  install: "updates.installFailed",
  check: "updates.checkFailed",
  download: "updates.downloadFailed",
};

export function useWorkspaceUpdates(props: {
  automaticallyDownload: boolean;
  flows: FlowState;
  preparation?: RestartPreparation;
  focusMode: boolean;
  toasts?: ModeToastController;
  scheduler?: UpdateScheduler;
}): { button: ReactNode; dialog: ReactNode } {
  const { t } = useTranslation();
  const toasts = props.toasts ?? modeToast;
  const current = useRef(props);
  current.current = props;
  const [asking, setAsking] = useState<{ blocker: Exclude<RestartBlocker, null>; answer: (restart: boolean) => void } | null>(null);

  const confirmRestart = useCallback((): Promise<boolean> => {
    const { flows, preparation } = current.current;
    const blocker = restartBlocker(flows, !!preparation?.regenerating);
    if (!blocker) return Promise.resolve(true);
    // The toggle hides an exposed window, so it is only asked while the page cannot be seen: a
    // hidden or minimized window hides its document.
    if (document.visibilityState === "hidden") {
      invokeCommand("toggle_workspace_window").catch((error: unknown) => console.error("Could not show the workspace window", error));
    }
    return new Promise((resolve) =>
      setAsking({
        blocker,
        answer: (restart) => {
          setAsking(null);
          resolve(restart);
        },
      }),
    );
  }, []);

  const prepareForRestart = useCallback(async (): Promise<void> => {
    const { flows, preparation = {} } = current.current;
    const blocker = restartBlocker(flows, !!preparation.regenerating);
    if (blocker === "listen") await preparation.stopListen?.();
    if (blocker === "analysis") await preparation.cancelAnalysis?.();
    await Promise.all([preparation.flushSessions?.(), preparation.flushContexts?.(), preparation.flushSettings?.()]);
  }, []);

  const update = useAppUpdate({ automaticallyDownload: props.automaticallyDownload, confirmRestart, prepareForRestart }, props.scheduler);
  const { state } = update;

  const press = async () => {
    const result = await update.runUpdateAction();
    if (result.state?.status !== "error") return;
    toasts.show("update", {
      content: { type: "message", message: t(FAILURE_KEYS[result.failure ?? "download"]) },
      tone: "error",
      action: {
        label: t(downloadPageLabelKey),
        onClick: () => {
          toasts.hide("update");
          void openDownloadPage();
        },
      },
    });
  };

  let button: ReactNode = null;
  if (!props.focusMode && state && showsUpdateButton(state, props.automaticallyDownload, update.userStartedDownload)) {
    const label =
      state.status === "error"
        ? t("updates.retry")
        : state.status === "ready"
          ? t("updates.restartVersion", { version: state.version })
          : state.status === "downloading"
            ? t("updates.downloadingLabel")
            : t("updates.downloadVersion", { version: state.version });
    const text =
      state.status === "downloading"
        ? state.progress === null
          ? "…"
          : t("about.update.progress", { progress: state.progress })
        : state.status === "ready"
          ? t("about.update.restart")
          : t("updates.update");
    button = (
      <Tooltip
        label={label}
        trigger={
          <button type="button" className="workspace-update-button" aria-label={label} disabled={state.status === "downloading"} onClick={() => void press()}>
            {state.status === "downloading" ? <Loader2 size={14} aria-hidden="true" /> : <RefreshCw size={14} aria-hidden="true" />}
            <span>{text}</span>
          </button>
        }
      />
    );
  }

  const dialog = asking && (
    <ConfirmDialog
      analyticsId="update_restart"
      title={t("updates.confirmTitle")}
      description={t(asking.blocker === "listen" ? "updates.confirmListen" : "updates.confirmAnalysis")}
      cancelLabel={t("updates.notNow")}
      confirmLabel={t("updates.restart")}
      onConfirm={() => asking.answer(true)}
      onCancel={() => asking.answer(false)}
    />
  );
  return { button, dialog };
}
