// The update row's texts: the status line and the button label of an update status record that
// the workspace's update flow reports.
import type { TFunction } from "i18next";

import type { UpdateStatus } from "../shared/events";

export type { UpdateStatus };

/** The application's own version: undefined while it is read, null when it could not be. */
export type OwnVersion = string | null | undefined;

/** The status line; "" for none. */
export function updateStatusLine(status: UpdateStatus | null, ownVersion: OwnVersion, t: TFunction): string {
  switch (status?.status) {
    case "disabled":
      return t("about.update.disabled");
    case "upToDate":
      if (ownVersion === undefined) return "";
      return ownVersion === null ? t("about.update.upToDateUnknown") : t("about.update.upToDate", { version: ownVersion });
    case "error":
      return t("about.update.error");
    case "available":
      return t("about.update.available", { version: status.version });
    case "downloading":
      return t("about.update.downloading", { version: status.version });
    case "ready":
      return t("about.update.ready", { version: status.version });
    default:
      return "";
  }
}

export function updateButtonLabel(status: UpdateStatus | null, t: TFunction): string {
  switch (status?.status) {
    case "available":
      return t("about.update.download", { version: status.version });
    case "ready":
      return t("about.update.restart");
    case "downloading":
      return status.progress === null || status.progress === undefined ? "…" : t("about.update.progress", { progress: status.progress });
    case "error":
      // Without a version the check itself failed, and the action checks again.
      return status.version === null ? t("about.update.retryCheck") : t("about.update.retry");
    case "checking":
      return t("about.update.checking");
    default:
      return t("about.update.checkButton");
  }
}

/** Whether a click asks the workspace for the status's action rather than for a check. */
export function clickRequestsAction(status: UpdateStatus | null): boolean {
  return status?.status === "available" || status?.status === "ready" || status?.status === "error";
}

export function updateButtonDisabled(status: UpdateStatus | null): boolean {
  return status?.status === "checking" || status?.status === "downloading";
}
