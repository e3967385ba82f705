// Stealth in the workspace: turned on at once, turned off only after the confirmation, which the
// menu bar can also ask for (the signed-in shell follows that request on every screen).
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";

import type { SettingsDocument } from "../../clients/settingsDocument";
import { StealthDisableDialog } from "../../controls/ConfirmDialog";
import { modeToast } from "../../controls/modeToast";
import { trackEvent } from "../../shared/analytics";
import { listen } from "../../shared/ipc";

type Update = (change: (current: SettingsDocument) => SettingsDocument) => void;

export interface StealthControl {
  stealth: boolean;
  /** On: turns it on. Off: asks first. */
  toggle: () => void;
  /** The confirmation, while it is asked. */
  dialog: ReactNode;
}

/** With `followsRequests`, the menu bar's request to turn Stealth off asks the same confirmation. */
export function useStealth(settings: SettingsDocument, updateSettings: Update, followsRequests = true): StealthControl {
  const stealth = settings.application.stealthMode;
  const latest = useRef(stealth);
  latest.current = stealth;
  const [confirming, setConfirming] = useState(false);

  const setStealth = useCallback(
    (enabled: boolean) => {
      trackEvent("mode_toggled", { mode: "stealth", enabled });
      modeToast.show(enabled ? "stealth" : "unstealth");
      updateSettings((current) => ({ ...current, application: { ...current.application, stealthMode: enabled } }));
    },
    [updateSettings],
  );

  const toggle = useCallback(() => {
    if (latest.current) setConfirming(true);
    else setStealth(true);
  }, [setStealth]);

  useEffect(() => {
    if (!followsRequests) return;
    const unlisten = listen("workspace-stealth-disable-request", () => setConfirming(true));
    return () => void unlisten.then((stop) => stop()).catch(() => {});
  }, [followsRequests]);

  const dialog = confirming ? (
    <StealthDisableDialog
      onCancel={() => setConfirming(false)}
      onConfirm={() => {
        setConfirming(false);
        if (latest.current) setStealth(false);
      }}
    />
  ) : null;
  return { stealth, toggle, dialog };
}

/** The menu bar's request to turn Stealth off, answered with the confirmation on whatever screen the
 * signed-in window shows. */
export function StealthRequests({ settings, updateSettings }: { settings: SettingsDocument; updateSettings: Update }) {
  return useStealth(settings, updateSettings).dialog;
}
