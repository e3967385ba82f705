// The "Check for updates" row. The workspace runs the update flow; this row shows the status the
// workspace reports and asks it for a check or for the status's action through events.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { AppButton } from "../controls/AppButton";
import { appVersion, downloadPageLabelKey, openDownloadPage } from "../controls/downloadPage";
import { modeToast } from "../controls/modeToast";
import { APP_UPDATE_ACTION_REQUESTED, APP_UPDATE_CHECK_REQUESTED, APP_UPDATE_STATUS_CHANGED, APP_UPDATE_STATUS_REQUESTED } from "../controls/updateEvents";
import { emit, listen } from "../shared/ipc";
import { SettingsRow } from "./SettingsRow";
import { clickRequestsAction, updateButtonDisabled, updateButtonLabel, updateStatusLine, type OwnVersion, type UpdateStatus } from "./updateStatus";

export function UpdateRow() {
  const { t } = useTranslation();
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [version, setVersion] = useState<OwnVersion>(undefined);

  useEffect(() => {
    let ended = false;
    let unlisten: (() => void) | null = null;
    listen(APP_UPDATE_STATUS_CHANGED, ({ payload }) => {
      if (!ended) setStatus(payload);
    })
      .then((stop) => {
        if (ended) {
          void stop().catch(() => {});
          return;
        }
        unlisten = () => void stop().catch(() => {});
        return emit(APP_UPDATE_STATUS_REQUESTED, null);
      })
      .catch((error: unknown) => console.error("Could not follow Kestro updates", error));
    appVersion().then(
      (read) => !ended && setVersion(read),
      (error: unknown) => {
        console.error("Could not read the Kestro version", error);
        if (!ended) setVersion(null);
      },
    );
    return () => {
      ended = true;
      unlisten?.();
    };
  }, []);

  const line = updateStatusLine(status, version, t);
  const shown = useRef("");
  useEffect(() => {
    if (line === shown.current) return;
    shown.current = line;
    if (!line) return;
    const error = status?.status === "error";
    modeToast.show("update", {
      content: { type: "message", message: line },
      tone: error ? "error" : "default",
      action: error
        ? {
            label: t(downloadPageLabelKey),
            onClick: () => {
              modeToast.hide("update");
              void openDownloadPage();
            },
          }
        : undefined,
    });
  }, [line, status, t]);

  const click = () => {
    const action = clickRequestsAction(status);
    if (!action) setStatus({ status: "checking", version: status?.version ?? null, progress: null });
    emit(action ? APP_UPDATE_ACTION_REQUESTED : APP_UPDATE_CHECK_REQUESTED, null).catch((error: unknown) => {
      setStatus({ status: "error", version: null, progress: null });
      console.error(action ? "Could not request a Kestro update action" : "Could not request a Kestro update check", error);
    });
  };

  return (
    <SettingsRow title={t("settings.application.updates.check")} description={line || undefined}>
      <AppButton size="md" onClick={click} disabled={updateButtonDisabled(status)}>
        {updateButtonLabel(status, t)}
      </AppButton>
    </SettingsRow>
  );
}
