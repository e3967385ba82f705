// While a listen demo is in progress, a menu action first asks whether to quit the demo; confirming
// cancels the demo and then runs the action.
import { useCallback, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { ConfirmDialog } from "../controls/ConfirmDialog";
import { toastMessageFromError } from "../controls/modeToast";
import { errorMessage } from "../shared/failures";

export interface DemoState {
  inProgress: boolean;
  cancel: () => Promise<void>;
}

export function useDemoExitGuard(demo: DemoState): { guard: (action: () => void) => void; dialog: ReactNode } {
  const { t } = useTranslation();
  const [pending, setPending] = useState<(() => void) | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const guard = useCallback(
    (action: () => void) => {
      if (!demo.inProgress) return action();
      setError(null);
      setPending(() => action);
    },
    [demo.inProgress],
  );

  const confirm = () => {
    const action = pending;
    if (!action) return;
    setBusy(true);
    demo.cancel().then(
      () => {
        setBusy(false);
        setPending(null);
        action();
      },
      (failure: unknown) => {
        setBusy(false);
        setError(errorMessage(toastMessageFromError(failure, t("prompter.autopilot.errorBody")), t));
      },
    );
  };

  const dialog = pending ? (
    <ConfirmDialog
      analyticsId="demo_exit"
      title={t("listenDemo.exitTitle")}
      description={t("listenDemo.exitText")}
      confirmLabel={t("listenDemo.exitConfirm")}
      cancelLabel={t("listenDemo.exitCancel")}
      isBusy={busy}
      error={error}
      onConfirm={confirm}
      onCancel={() => setPending(null)}
    />
  ) : null;
  return { guard, dialog };
}
