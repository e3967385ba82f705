// The notice of shortcuts that could not be registered: shown once for each new list of failures
// while no other toast shows, hidden when every shortcut registered.
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";

import { modeToast, type ModeToastController } from "../../controls/modeToast";
import { formatAccelerator } from "../../settings/accelerators";
import type { RegistrationFailure } from "../../shared/events";

export const SHORTCUTS_TOAST_MS = 10_000;

export function useShortcutFailureNotice(failures: RegistrationFailure[], openSettings: () => void, toasts: ModeToastController = modeToast): void {
  const { t } = useTranslation();
  const lastShown = useRef("[]");
  const latestOpen = useRef(openSettings);
  latestOpen.current = openSettings;
  const key = JSON.stringify(failures);

  useEffect(() => {
    if (failures.length === 0) {
      lastShown.current = "[]";
      toasts.hide("shortcuts");
      return;
    }
    const shown = toasts.getSnapshot();
    if (key === lastShown.current || (shown && shown.kind !== "shortcuts")) return;
    lastShown.current = key;
    const labels = failures.map((failure) => formatAccelerator(failure.shortcut, "", t("settings.shortcuts.space"))).join(", ");
    toasts.show("shortcuts", {
      content: { type: "message", message: t("settings.shortcuts.notice", { shortcuts: labels }) },
      tone: "error",
      durationMs: SHORTCUTS_TOAST_MS,
      action: {
        label: t("settings.shortcuts.noticeAction"),
        onClick: () => {
          toasts.hide("shortcuts");
          latestOpen.current();
        },
      },
    });
    // The failures are compared by their text; the list itself is a new array every pass.
  }, [key, toasts, t]);
}
