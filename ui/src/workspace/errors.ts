// How a failure that reaches the workspace is shown: one "session" toast with a short, translated
// text, persistent for a Listen stopped by sleep; a missing screen or system-audio permission opens
// the permission prompt instead; a free account out of credits gets the upgrade dialog, not a toast.
import { useEffect, useRef } from "react";
import type { TFunction } from "i18next";

import { modeToast, toastMessageFromError, type ModeToastController } from "../controls/modeToast";
import { errorMessage, permissionKind, type PermissionKind } from "../shared/failures";

export const SESSION_TOAST_MS = 6000;
export const LISTEN_SYSTEM_SLEEP = "LISTEN_SYSTEM_SLEEP";
export const CREDITS_EXHAUSTED = "CREDITS_EXHAUSTED";
export const LISTEN_CREDIT_BALANCE_TOO_LOW = "LISTEN_CREDIT_BALANCE_TOO_LOW";

export interface ErrorDisplayOptions {
  t: TFunction;
  /** The text for an empty failure, and for a failure whose translation is empty. */
  fallback?: string;
  isFreeAccount?: boolean;
  /** Opens the upgrade dialog for a free account out of credits. */
  openUpgrade?: () => void;
  openPermissionPrompt?: (kind: PermissionKind) => void;
  controller?: ModeToastController;
}

/** Shows `error` as the workspace shows failures; returns what it did. */
export function showWorkspaceError(error: unknown, options: ErrorDisplayOptions): "toast" | "permission" | "upgrade" {
  const { t, controller = modeToast } = options;
  const fallback = options.fallback ?? t("prompter.autopilot.errorBody");
  const short = toastMessageFromError(error, fallback);
  if (options.isFreeAccount && (short === CREDITS_EXHAUSTED || short === LISTEN_CREDIT_BALANCE_TOO_LOW)) {
    options.openUpgrade?.();
    return "upgrade";
  }
  const permission = permissionKind(short);
  if (permission && options.openPermissionPrompt) {
    options.openPermissionPrompt(permission);
    return "permission";
  }
  const message = errorMessage(short, t) || fallback;
  if (short === LISTEN_SYSTEM_SLEEP) {
    controller.show("session", {
      content: { type: "message", message },
      tone: "error",
      persistent: true,
      action: { label: t("pro.close"), onClick: () => controller.hide("session") },
    });
  } else {
    controller.show("session", { content: { type: "message", message }, tone: "error", durationMs: SESSION_TOAST_MS });
  }
  return "toast";
}

/** Shows a source's error once while it lasts: the same text again only after the source has left
 * its error state. */
export function useErrorOnce(error: string | null | undefined, show: (error: string) => void): void {
  const shown = useRef<string | null>(null);
  const showRef = useRef(show);
  showRef.current = show;
  useEffect(() => {
    if (!error) {
      shown.current = null;
      return;
    }
    if (shown.current === error) return;
    shown.current = error;
    showRef.current(error);
  }, [error]);
}
